// Requests that change charging points or card readers, sent at the same time over loopback: each
// is applied whole, none undoes another, and a connector number goes to one charging point only.

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/rfid/rfid_manager.h"

namespace {

using nlohmann::json;
using qelt::test::JsonAnswer;

class CpChangesConcurrency : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        qelt::cp::simulator::SimulatorManager::instance().stop();
        HttpEndpointTest::TearDown();
    }

    // `count` requests at once, each made by `send` with its index; their answers by index.
    std::vector<JsonAnswer> atOnce(int count, std::function<JsonAnswer(int)> const& send)
    {
        std::vector<JsonAnswer> answers(static_cast<std::size_t>(count));
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < count) {
                    std::this_thread::yield();
                }
                answers[static_cast<std::size_t>(i)] = send(i);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        return answers;
    }

    static int pointsOnConnector(uint32_t connector)
    {
        int count = 0;
        for (qelt::cp::InternalId const id : core().getIds()) {
            count += core().getConnectorId(id) == connector ? 1 : 0;
        }
        return count;
    }
};

// Creations asking for the same connector at once: one is made, every other is refused with 409,
// for the simulator route and the general add alike.
TEST_F(CpChangesConcurrency, OneConnectorGoesToOnePoint)
{
    struct Case {
        char const* path;
        json body;
        int requests;
        uint32_t connector;
    };
    Case const cases[] = {
        {"/simulator/add", {{"connector_id", 9}}, 6, 9},
        {"/cp/add", {{"manufacturer", "vector"}, {"connector_id", 10}}, 4, 10},
    };
    for (Case const& c : cases) {
        std::vector<JsonAnswer> const answers = atOnce(c.requests, [&](int) { return post(c.path, c.body); });
        int made = 0;
        for (JsonAnswer const& r : answers) {
            EXPECT_TRUE(r.status == 200 || r.status == 409) << c.path << " " << r.body;
            made += r.status == 200 ? 1 : 0;
        }
        EXPECT_EQ(made, 1) << c.path;
        EXPECT_EQ(pointsOnConnector(c.connector), 1) << c.path;
    }
}

// Developer writes of different keys of one point at once: every one of them is kept.
TEST_F(CpChangesConcurrency, DeveloperWritesAtOnceKeepEveryChange)
{
    JsonAnswer const added = post("/simulator/add", json::object());
    ASSERT_EQ(added.status, 200) << added.body;
    uint32_t const id = added.json["internal_id"].get<uint32_t>();
    for (uint32_t round = 1; round <= 10; ++round) {
        std::vector<json> const writes = {
            {{"bus_address", round}},
            {{"priority", round}},
            {{"serial_number", "SN-" + std::to_string(round)}},
            {{"charging_power_limit", 3000 + round}},
        };
        std::vector<JsonAnswer> const answers = atOnce(static_cast<int>(writes.size()), [&](int i) {
            json body = writes[static_cast<std::size_t>(i)];
            body["internal_id"] = id;
            return post("/general/developer/cp/config/set", body);
        });
        for (JsonAnswer const& r : answers) {
            ASSERT_EQ(r.status, 200) << r.body;
        }
        qelt::cp::general::DeveloperConfig settings;
        ASSERT_EQ(core().developerGetConfig(qelt::cp::InternalId(id), settings), stl::ErrorE::Ok);
        EXPECT_EQ(settings.bus_address.get(), round);
        EXPECT_EQ(settings.priority.get(), round);
        EXPECT_EQ(settings.serial_number.get(), stl::String(("SN-" + std::to_string(round)).c_str()));
        EXPECT_EQ(settings.charging_power_limit.get(), 3000 + round);
    }
}

// Readers added at once are all configured, each with its own id.
TEST_F(CpChangesConcurrency, ReadersAddedAtOnceAreAllKept)
{
    qelt::rfid::RFIDManager& readers = qelt::rfid::RFIDManager::instance();
    ASSERT_TRUE(readers.start());
    std::vector<JsonAnswer> const answers = atOnce(8, [&](int) {
        return post("/rfid/reader/add", {{"manufacturer", "qelt_tech"}, {"model", "simulator"}});
    });
    std::vector<uint32_t> ids;
    for (JsonAnswer const& r : answers) {
        ASSERT_EQ(r.status, 200) << r.body;
        ids.push_back(r.json["internal_id"].get<uint32_t>());
    }
    std::vector<qelt::rfid::RFIDConfig> const configured = readers.config().readers_config;
    EXPECT_EQ(configured.size(), 8u);
    for (uint32_t const id : ids) {
        int found = 0;
        for (qelt::rfid::RFIDConfig const& reader : configured) {
            found += reader.internal_id.get().value() == id ? 1 : 0;
        }
        EXPECT_EQ(found, 1) << id;
    }
    readers.stop();
}

} // namespace
