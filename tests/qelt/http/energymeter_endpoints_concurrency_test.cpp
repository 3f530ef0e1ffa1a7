// Overlapping changes of the energy-meter list over loopback sockets, on the real meter manager.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/qelt_energymeter_manager.h"
#include "served_api.h"

namespace {

using nlohmann::json;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::ServedApi;

class EnergymeterEndpointsConcurrency : public ::testing::Test {
protected:
    void SetUp() override { api.start(); }
    void TearDown() override { qelt::EnergymeterManager::instance().stop(); }

    static stl::String nameOf(uint32_t id)
    {
        for (qelt::EnergymeterGet const& m : qelt::EnergymeterManager::instance().get()) {
            if (m.internal_id.get().value() == id) {
                return m.name.get();
            }
        }
        return stl::String("(none)");
    }
    CurlResponse change(json const& element) const
    {
        return api.post("/energymeter/config", json{{"energymeter", json::array({element})}});
    }

    ServedApi api;
};

// Overlapping changes of different meters all survive: none takes another's back.
TEST_F(EnergymeterEndpointsConcurrency, ChangesOfDifferentMetersAllSurvive)
{
    constexpr int kMeters = 6;
    constexpr int kRounds = 15;
    std::vector<uint32_t> ids;
    for (int i = 0; i < kMeters; ++i) {
        CurlResponse const added = api.post("/energymeter/add", R"({"usage":"evse_monitor"})");
        ASSERT_EQ(added.status, 200);
        ids.push_back(bodyOf(added).at("internal_id").get<uint32_t>());
    }
    auto rename = [this](uint32_t id) {
        for (int i = 0; i < kRounds; ++i) {
            std::string const name = std::to_string(id) + "-" + std::to_string(i);
            EXPECT_EQ(change({{"internal_id", id}, {"name", name}}).status, 200);
            // Nothing else renames this meter: a change of another one must not take this back.
            EXPECT_EQ(nameOf(id), stl::String(name.c_str()));
        }
    };
    std::vector<std::thread> threads;
    for (uint32_t id : ids) {
        threads.emplace_back(rename, id);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (uint32_t id : ids) {
        EXPECT_EQ(nameOf(id), stl::String((std::to_string(id) + "-" + std::to_string(kRounds - 1)).c_str()));
    }
}

} // namespace
