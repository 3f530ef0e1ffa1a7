// The topological sync and display sync routes on a scratch station served on loopback, with the
// process's sync managers behind them and a coordination service whose transport records what it
// sends.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/display/display_sync_manager.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/topological/topological_sync_manager.h"
#include "qelt/device/device_group_config.h"
#include "qelt/http/topological_sync_request.h"

namespace {

using nlohmann::json;
using qelt::coordination::StationCoordinationService;
using qelt::coordination::SyncDataTypeE;
using qelt::coordination::TopologicalGroupSyncManager;

class TopologicalSyncEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void SetUp() override
    {
        HttpEndpointTest::SetUp();
        StationCoordinationService& service = StationCoordinationService::instance();
        ASSERT_TRUE(service.authenticator().loadKeyFromString(qelt::test::str(qelt::test::groupKey(51).privatePem)));
        service.setTransport(&transport);
        service.setStationId("SN-1");
        TopologicalGroupSyncManager& sync = TopologicalGroupSyncManager::instance();
        sync.setCoordinationService(&service);
        sync.setStationId("SN-1");
        sync.setTopologicalGroupId(4);
    }
    void TearDown() override
    {
        StationCoordinationService::instance().stop();
        StationCoordinationService::instance().setTransport(nullptr);
        HttpEndpointTest::TearDown();
    }

    std::vector<json> sent(std::string const& type)
    {
        std::vector<json> messages;
        for (auto const& entry : transport.sent()) {
            if (entry.message.is_object() && entry.message.value("type", "") == type) {
                messages.push_back(entry.message);
            }
        }
        return messages;
    }

    qelt::test::RecordingTransport transport;
};

std::string const kMissingTypes = "Missing 'data_types' field (must be a non-empty array of strings)";

} // namespace

// Before coordination start there is no session manager: no "active_session" in the status.
TEST_F(TopologicalSyncEndpoints, Status)
{
    auto const status = get("/topological-sync/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json["station_id"], "SN-1");
    EXPECT_EQ(status.json["topological_group_id"], 4);
    EXPECT_EQ(status.json["sync_status"].size(), 5u);
    EXPECT_FALSE(status.json.contains("active_session"));
}

// The broadcast's body checks come first; a good body then meets the missing session manager.
TEST_F(TopologicalSyncEndpoints, BroadcastBodies)
{
    struct Case {
        std::string body;
        int status;
        std::string error;
    };
    std::string const noManager = "Sync session manager not available \u2014 start coordination service first";
    for (Case const& c : {Case{R"({"data_types": []})", 400, "No valid data types specified"},
                          Case{R"({"data_types": [3, "none", "bogus"]})", 400, "No valid data types specified"},
                          Case{R"({"data_types": "rfid_cards"})", 400, kMissingTypes},
                          Case{R"({})", 400, kMissingTypes},
                          Case{R"([1])", 400, kMissingTypes},
                          Case{R"({"data_types": ["timers"], "include_files": "no"})", 503, noManager},
                          Case{R"({"data_types": ["all"], "timeout_per_station_sec": -4})", 503, noManager}}) {
        auto const answer = postText("/topological-sync/broadcast", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.json, json({{"success", false}, {"error", c.error}})) << c.body;
    }
    EXPECT_TRUE(transport.sent().empty());
}

// Every POST route that reads a body answers 400 with the parser's text for an empty body.
TEST_F(TopologicalSyncEndpoints, EmptyBodies)
{
    for (std::string path : {"/topological-sync/broadcast", "/topological-sync/request", "/topological-sync/enable",
                             "/display-sync/enable"}) {
        auto const answer = postText(path, "");
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(answer.json["success"], false) << path;
        std::string const text = answer.json.contains("error") ? answer.json["error"].get<std::string>()
                                                               : answer.json["message"].get<std::string>();
        EXPECT_NE(text.find("parse error"), std::string::npos) << path << ": " << answer.body;
    }
}

TEST_F(TopologicalSyncEndpoints, BroadcastAll)
{
    TopologicalGroupSyncManager::instance().registerTimersProvider([] { return std::vector<qelt::coordination::SyncTimer>(2); });
    auto const answer = postText("/topological-sync/broadcast-all", "not read");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.json, json({{"success", true}, {"message", "Broadcast all data initiated"}}));
    std::vector<json> const data = sent("TOPOLOGICAL_SYNC_DATA");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0]["data_type"], "timers");
    EXPECT_EQ(data[0]["timers"].size(), 2u);
}

// No valid type: a full request ("full_sync" plays no part); otherwise the listed types with the
// flag (default true, a non-boolean ignored).
TEST_F(TopologicalSyncEndpoints, Requests)
{
    struct Case {
        std::string body;
        std::string message;
        json types;
        bool full;
    };
    json const all = {"rfid_cards", "led_colors", "timers", "device_config", "display_content"};
    for (Case const& c : {Case{"{}", "Full sync request sent", all, true},
                          Case{R"({"data_types": [], "full_sync": false})", "Full sync request sent", all, true},
                          Case{R"({"data_types": "timers"})", "Full sync request sent", all, true},
                          Case{R"({"data_types": ["timers"], "full_sync": false})", "Sync request sent", {"timers"}, false},
                          Case{R"({"data_types": [7, "bogus", "all", "led_colors"], "full_sync": "no"})",
                               "Sync request sent", {"all", "led_colors"}, true}}) {
        transport.clear();
        auto const answer = postText("/topological-sync/request", c.body);
        EXPECT_EQ(answer.status, 200) << c.body;
        EXPECT_EQ(answer.json, json({{"success", true}, {"message", c.message}})) << c.body;
        std::vector<json> const requests = sent("TOPOLOGICAL_SYNC_REQUEST");
        ASSERT_EQ(requests.size(), 1u) << c.body;
        EXPECT_EQ(requests[0]["requested_types"], c.types) << c.body;
        EXPECT_EQ(requests[0]["request_full_sync"], c.full) << c.body;
    }
}

TEST_F(TopologicalSyncEndpoints, Enable)
{
    struct Case {
        std::string body;
        int status;
        json answer;
    };
    json const missing = {{"success", false}, {"message", "Missing 'data_type' or 'enabled' field"}};
    json const invalid = {{"success", false}, {"message", "Invalid data type"}};
    for (Case const& c : {Case{R"({"data_type": "none", "enabled": true})", 400, invalid},
                          Case{R"({"data_type": "bogus", "enabled": true})", 400, invalid},
                          Case{R"({"data_type": "timers", "enabled": "true"})", 400, missing},
                          Case{R"({"data_type": 3, "enabled": true})", 400, missing},
                          Case{R"({"enabled": true})", 400, missing},
                          Case{R"({"data_type": "all", "enabled": false})", 200,
                               {{"success", true}, {"data_type", "all"}, {"enabled", false}}},
                          Case{R"({"data_type": "timers", "enabled": false})", 200,
                               {{"success", true}, {"data_type", "timers"}, {"enabled", false}}}}) {
        auto const answer = postText("/topological-sync/enable", c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
        EXPECT_EQ(answer.json, c.answer) << c.body;
    }
    // "all" switched every type off, and made no entry of its own.
    json const status = get("/topological-sync/status").json;
    ASSERT_EQ(status["sync_status"].size(), 5u);
    for (json const& entry : status["sync_status"]) {
        EXPECT_EQ(entry["enabled"], false) << entry.dump();
    }
    auto const on = postText("/topological-sync/enable", R"({"data_type": "rfid_cards", "enabled": true})");
    EXPECT_EQ(on.status, 200);
    EXPECT_TRUE(TopologicalGroupSyncManager::instance().isSyncEnabled(SyncDataTypeE::RFID_CARDS));
    EXPECT_FALSE(TopologicalGroupSyncManager::instance().isSyncEnabled(SyncDataTypeE::TIMERS));
}

TEST_F(TopologicalSyncEndpoints, DisplaySyncStatusAndEnable)
{
    auto const status = get("/display-sync/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json["sync_enabled"], true);
    EXPECT_EQ(status.json["known_station_count"], 0);

    auto const bad = postText("/display-sync/enable", R"({"enabled": 0})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json, json({{"success", false}, {"message", "Missing 'enabled' field"}}));
    auto const off = postText("/display-sync/enable", R"({"enabled": false})");
    EXPECT_EQ(off.status, 200);
    EXPECT_EQ(off.json, json({{"success", true}, {"enabled", false}}));
    EXPECT_EQ(get("/display-sync/status").json["sync_enabled"], false);
    EXPECT_EQ(get("/coordination/status").json["display_sync"]["sync_enabled"], false);
}

// The trigger needs the running coordination worker; it then sends the manager's state to the
// group (the enable flag is not consulted) and records the time.
TEST_F(TopologicalSyncEndpoints, DisplaySyncTrigger)
{
    auto const stopped = postText("/display-sync/trigger", "");
    EXPECT_EQ(stopped.status, 400);
    EXPECT_EQ(stopped.json, json({{"success", false}, {"message", "Coordination service not running"}}));

    StationCoordinationService& service = StationCoordinationService::instance();
    qelt::DeviceGroupConfig group;
    group.topological_group_id.set(4);
    service.initialize(group);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.running());
    qelt::coordination::DisplaySyncManager::instance().setStationId("SN-1");
    qelt::coordination::DisplaySyncManager::instance().setTopologicalGroupId(4);
    qelt::coordination::DisplaySyncManager::instance().setSyncEnabled(false);
    auto const triggered = postText("/display-sync/trigger", "");
    EXPECT_EQ(triggered.status, 200);
    EXPECT_EQ(triggered.json, json({{"success", true}, {"message", "Display sync triggered"}}));
    std::vector<json> const updates = sent("DISPLAY_STATE_UPDATE");
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0]["station_id"], "SN-1");
    EXPECT_EQ(updates[0]["topological_group_id"], 4);
    EXPECT_EQ(updates[0]["energy_group_id"], 0);
    EXPECT_TRUE(updates[0].contains("signature"));
    EXPECT_EQ(get("/display-sync/status").json["last_sync_timestamp"], updates[0]["timestamp"]);
}

// The data-type list of a request body.
TEST(TopologicalSyncRequestReading, DataTypes)
{
    using qelt::http::readSyncDataTypes;
    EXPECT_TRUE(readSyncDataTypes(json("timers")).empty());
    EXPECT_TRUE(readSyncDataTypes(json::object()).empty());
    EXPECT_EQ(readSyncDataTypes(json({"timers", 1, "none", "TIMERS", nullptr, "all", "rfid_cards"})),
              (std::vector<SyncDataTypeE>{SyncDataTypeE::TIMERS, SyncDataTypeE::ALL, SyncDataTypeE::RFID_CARDS}));
}

// The per-station time-out: whole 32-bit seconds, the product in 64 bits, clamped to 32 bits of
// milliseconds.
TEST(TopologicalSyncRequestReading, TimeoutPerStation)
{
    struct Case {
        json value;
        uint32_t ms;
    };
    for (Case const& c : {Case{json(), 60000}, Case{json(30), 30000}, Case{json(2.9), 2000}, Case{json(-5), 0},
                          Case{json(0), 0}, Case{json("10"), 60000}, Case{json(true), 60000},
                          Case{json(4294967), 4294967000u}, Case{json(4294968), 4294967295u},
                          Case{json(uint64_t{1} << 40), 4294967295u}, Case{json(1e30), 4294967295u},
                          Case{json(-1e30), 0}}) {
        json body = json::object();
        if (!c.value.is_null()) {
            body["timeout_per_station_sec"] = c.value;
        }
        EXPECT_EQ(qelt::http::syncTimeoutPerStationMs(body), c.ms) << c.value.dump();
    }
}
