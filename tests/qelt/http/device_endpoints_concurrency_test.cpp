// Overlapping changes of the station settings over loopback sockets, on the real device manager,
// meter manager and configuration file: changes of different fields, and the grid-meter
// write-through beside edits of the meter list, never lose one another. Under ThreadSanitizer
// these runs also guard the lock order of a settings change with write-through: the HTTP
// meter-list lock, then the device manager's, then the meter manager's.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "served_api.h"

namespace {

using nlohmann::json;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::ServedApi;

class DeviceEndpointsConcurrency : public ::testing::Test {
protected:
    void SetUp() override { api.start(); }
    void TearDown() override { qelt::EnergymeterManager::instance().stop(); }

    static qelt::DeviceConfig settings() { return qelt::DeviceManager::instance().deviceGet().config; }

    ServedApi api;
};

constexpr int kRounds = 20;

// Two clients change different fields at the same time: each one's last value stays.
TEST_F(DeviceEndpointsConcurrency, ChangesOfDifferentFieldsAllSurvive)
{
    auto writer = [this](char const* group, char const* key) {
        for (int i = 0; i < kRounds; ++i) {
            std::string const value = std::string(key) + "-" + std::to_string(i);
            EXPECT_EQ(api.post("/device/config", json{{group, {{key, value}}}}).status, 200);
        }
    };
    std::thread city(writer, "location", "city");
    std::thread phone(writer, "station_operator", "phone");
    city.join();
    phone.join();
    std::string const lastCity = "city-" + std::to_string(kRounds - 1);
    std::string const lastPhone = "phone-" + std::to_string(kRounds - 1);
    EXPECT_STREQ(settings().location.city.get().c_str(), lastCity.c_str());
    EXPECT_STREQ(settings().station_operator.phone.get().c_str(), lastPhone.c_str());
    json const file = json::parse(qelt::test::readFile(api.station().path("config.json")));
    EXPECT_EQ(file["device"]["location"]["city"], lastCity);
    EXPECT_EQ(file["device"]["station_operator"]["phone"], lastPhone);
}

// Renaming the grid meter while the station's breaker is changed (and written through to that
// meter): the meter ends with the last name and the last breaker.
TEST_F(DeviceEndpointsConcurrency, WriteThroughBesideMeterEdits)
{
    CurlResponse const added = api.post("/energymeter/add", R"({"name":"grid"})");
    ASSERT_EQ(added.status, 200);
    uint32_t const id = bodyOf(added).at("internal_id").get<uint32_t>();
    std::thread rename([this, id] {
        for (int i = 0; i < kRounds; ++i) {
            json const element = {{"internal_id", id}, {"name", "grid-" + std::to_string(i)}};
            EXPECT_EQ(api.post("/energymeter/config", json{{"energymeter", json::array({element})}}).status, 200);
            // Nothing else renames the meter: a write-through must not take the name back.
            std::vector<qelt::EnergymeterGet> const meters = qelt::EnergymeterManager::instance().get();
            ASSERT_EQ(meters.size(), 1u);
            EXPECT_STREQ(meters[0].name.get().c_str(), element["name"].get<std::string>().c_str());
        }
    });
    std::thread breaker([this] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(api.post("/device/config", json{{"main_circuit_breaker_current_max", 20 + i}}).status, 200);
        }
    });
    rename.join();
    breaker.join();
    auto const meters = qelt::EnergymeterManager::instance().get();
    ASSERT_EQ(meters.size(), 1u);
    EXPECT_STREQ(meters[0].name.get().c_str(), ("grid-" + std::to_string(kRounds - 1)).c_str());
    EXPECT_EQ(meters[0].circuit_breaker_current_max_a.get(), 20u + kRounds - 1);
    EXPECT_EQ(settings().main_circuit_breaker_current_max.get(), 20u + kRounds - 1);
}

} // namespace
