// The group current limiting routes on a scratch station served on loopback, with the process's
// group current limit manager behind them.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/coordination/group_limit/group_current_limit_manager.h"
#include "qelt/coordination/station_coordination_service.h"

namespace {

using nlohmann::json;
using qelt::coordination::GroupCurrentLimitManager;
using qelt::coordination::StationCoordinationService;

class GroupLimitEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        GroupCurrentLimitManager::instance().disable();
        GroupCurrentLimitManager::instance().stop();
        HttpEndpointTest::TearDown();
    }
    static void wire() { GroupCurrentLimitManager::instance().initialize("SN-1", &StationCoordinationService::instance(), nullptr); }
};

// A station never enabled: only the eight keys that are always there, and a telemetry with the own
// station alone.
TEST_F(GroupLimitEndpoints, NeverEnabledDocuments)
{
    wire();
    auto const status = get("/coordination/group-limit/status");
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json.size(), 8u) << status.body;
    EXPECT_EQ(status.json.value("enabled", true), false);
    EXPECT_EQ(status.json.value("election_state", ""), "DISABLED");
    EXPECT_FALSE(status.json.contains("slave_stations"));
    EXPECT_FALSE(status.json.contains("current_allocation"));

    auto const telemetry = get("/coordination/group/telemetry");
    ASSERT_EQ(telemetry.status, 200);
    EXPECT_EQ(telemetry.json.value("allocation_sequence", 1), 0);
    EXPECT_EQ(telemetry.json.value("age_ms", 1), 0);
    ASSERT_EQ(telemetry.json["stations"].size(), 1u);
    EXPECT_EQ(telemetry.json["stations"][0].value("station_id", ""), "SN-1");
    EXPECT_TRUE(telemetry.json["stations"][0].value("is_master", false));
    EXPECT_FALSE(telemetry.json["stations"][0].contains("upstream_meter_id"));

    auto const election = get("/coordination/group-limit/election");
    EXPECT_EQ(election.status, 200);
    EXPECT_TRUE(election.json.is_object());
}

// Without the coordination service the manager cannot send: enabling fails.
TEST_F(GroupLimitEndpoints, EnableWithoutCoordinationFails)
{
    auto const r = post("/coordination/group-limit/enable", json::object());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, (json{{"success", false}, {"message", "Failed to enable group current limit"}}));
    EXPECT_FALSE(GroupCurrentLimitManager::instance().isEnabled());
}

// The priority of an enable request: a non-negative integer, else 100.
TEST_F(GroupLimitEndpoints, EnablePriorityAndDisable)
{
    wire();
    struct Case {
        char const* body;
        int status;
        uint32_t priority;
    };
    std::vector<Case> const cases = {
        {"{}", 200, 100},
        {R"({"priority": 50})", 200, 50},
        {R"({"priority": -1})", 200, 100},
        {R"({"priority": "50"})", 200, 100},
        {R"({"priority": 2.5})", 200, 100},
        {"[1, 2]", 200, 100},
        {"", 400, 0},
        {"{", 400, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const r = postText("/coordination/group-limit/enable", c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_EQ(r.json.value("success", c.status != 200), c.status == 200);
        if (c.status == 200) {
            EXPECT_EQ(r.json.value("priority", 0u), c.priority);
            EXPECT_EQ(r.json.value("message", ""), "Group current limit enabled");
            auto const status = get("/coordination/group-limit/status");
            EXPECT_TRUE(status.json.value("enabled", false));
            EXPECT_EQ(status.json.value("priority", 0u), c.priority);
        } else {
            EXPECT_TRUE(r.json.contains("error"));
        }
        auto const off = postText("/coordination/group-limit/disable", "");
        EXPECT_EQ(off.status, 200);
        EXPECT_EQ(off.json, (json{{"success", true}, {"message", "Group current limit disabled"}}));
        EXPECT_FALSE(get("/coordination/group-limit/status").json.value("enabled", true));
    }
}

} // namespace
