// The display sync manager: its status, the freshness window of known stations (exactly
// 60000 ms old is not fresh), the enable flag, and the DISPLAY_STATE_UPDATE form.

#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qelt/coordination/display/display_sync_manager.h"
#include "test_clock.h"

namespace {

using nlohmann::json;
using qelt::coordination::DisplayStateUpdateMessage;
using qelt::coordination::DisplaySyncManager;

DisplayStateUpdateMessage update(std::string const& station, uint64_t timestamp, std::string const& screen)
{
    DisplayStateUpdateMessage message;
    message.station_id = station.c_str();
    message.topological_group_id = 3;
    message.timestamp = timestamp;
    message.display_state.screen_id = screen.c_str();
    message.display_state.content_type = "image";
    message.display_state.metadata = json{{"secret", "not shown"}};
    return message;
}

uint64_t nowMs()
{
    return static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
}

} // namespace

TEST(DisplaySync, FreshManagerStatus)
{
    DisplaySyncManager manager;
    EXPECT_EQ(manager.getStatus(),
              json({{"topological_group_id", 0},
                    {"sync_enabled", true},
                    {"station_id", ""},
                    {"last_sync_timestamp", 0},
                    {"known_station_count", 0},
                    {"local_display_state",
                     {{"screen_id", ""}, {"content_type", ""}, {"content_data", ""}, {"duration_ms", 0}}},
                    {"known_stations", json::array()}}));
}

// Fresh while the age is below 60000 ms; a timestamp ahead of the clock is not fresh.
TEST(DisplaySync, Freshness)
{
    uint64_t const now = 1773043503000;
    EXPECT_TRUE(DisplaySyncManager::isFresh(now, now));
    EXPECT_TRUE(DisplaySyncManager::isFresh(now - 59999, now));
    EXPECT_FALSE(DisplaySyncManager::isFresh(now - 60000, now));
    EXPECT_FALSE(DisplaySyncManager::isFresh(now + 1, now));
}

// Known stations in key order; a stale one stays in the table but leaves the count and the list,
// and comes back with its next update. Metadata never shows.
TEST(DisplaySync, KnownStations)
{
    qelt::test::TestClock clock;
    DisplaySyncManager manager;
    uint64_t const start = nowMs();
    manager.handleDisplayStateUpdate(update("ST-C", start, "queue"));
    manager.handleDisplayStateUpdate(update("ST-B", start - 30000, "welcome"));
    json status = manager.getStatus();
    EXPECT_EQ(status["known_station_count"], 2);
    EXPECT_EQ(status["known_stations"],
              json({{{"station_id", "ST-B"}, {"last_update_timestamp", start - 30000}, {"screen_id", "welcome"},
                     {"content_type", "image"}},
                    {{"station_id", "ST-C"}, {"last_update_timestamp", start}, {"screen_id", "queue"},
                     {"content_type", "image"}}}));
    EXPECT_EQ(status.dump().find("not shown"), std::string::npos);

    clock.advance(stl::time::Sec(30)); // ST-B exactly 60000 ms old
    status = manager.getStatus();
    EXPECT_EQ(status["known_station_count"], 1);
    EXPECT_EQ(status["known_stations"][0]["station_id"], "ST-C");

    manager.handleDisplayStateUpdate(update("ST-B", nowMs(), "tariff"));
    status = manager.getStatus();
    EXPECT_EQ(status["known_station_count"], 2);
    EXPECT_EQ(status["known_stations"][0]["screen_id"], "tariff");
}

// The table holds at most 256 stations: a new one takes a stale one's place, else is not kept.
TEST(DisplaySync, TableIsBounded)
{
    qelt::test::TestClock clock;
    DisplaySyncManager manager;
    uint64_t const old = nowMs() - 60000;
    manager.handleDisplayStateUpdate(update("ST-000", old, "stale"));
    for (std::size_t i = 1; i < DisplaySyncManager::kMaxKnownStations; ++i) {
        manager.handleDisplayStateUpdate(update("ST-" + std::to_string(1000 + i), nowMs(), "s"));
    }
    EXPECT_EQ(manager.getStatus()["known_station_count"], DisplaySyncManager::kMaxKnownStations - 1);
    manager.handleDisplayStateUpdate(update("ST-NEW", nowMs(), "s"));
    EXPECT_EQ(manager.getStatus()["known_station_count"], DisplaySyncManager::kMaxKnownStations);
    qelt::test::LogCapture log;
    manager.handleDisplayStateUpdate(update("ST-NEWER", nowMs(), "s"));
    EXPECT_EQ(manager.getStatus()["known_station_count"], DisplaySyncManager::kMaxKnownStations);
    EXPECT_TRUE(log.has("update of another one not kept"));
    // A known station is always updated.
    manager.handleDisplayStateUpdate(update("ST-NEW", nowMs(), "changed"));
    EXPECT_NE(manager.getStatus().dump().find("changed"), std::string::npos);
}

TEST(DisplaySync, EnableFlagIsLogged)
{
    DisplaySyncManager manager;
    qelt::test::LogCapture log;
    manager.setSyncEnabled(false);
    EXPECT_EQ(manager.getStatus()["sync_enabled"], false);
    manager.setSyncEnabled(true);
    EXPECT_EQ(manager.getStatus()["sync_enabled"], true);
    EXPECT_EQ(log.indexOfMessage("DisplaySyncManager: Sync disabled") + 1,
              log.indexOfMessage("DisplaySyncManager: Sync enabled"));
}

// The snapshot carries the identity and the local state; the trigger marks the sync time.
TEST(DisplaySync, SnapshotAndSyncTime)
{
    DisplaySyncManager manager;
    manager.setStationId("ST-A");
    manager.setTopologicalGroupId(9);
    DisplaySyncManager::Snapshot const snapshot = manager.snapshot();
    EXPECT_STREQ(snapshot.stationId.c_str(), "ST-A");
    EXPECT_EQ(snapshot.topologicalGroupId, 9u);
    EXPECT_TRUE(snapshot.localState.metadata.is_null());
    manager.markSynced(1234);
    EXPECT_EQ(manager.getStatus()["last_sync_timestamp"], 1234);
}

// The update's reading: no "display_state" reads as an empty state; a duration that is a string
// does not read; metadata of any kind survives a write and a read.
TEST(DisplaySync, UpdateMessageForm)
{
    DisplayStateUpdateMessage base = update("ST-B", 1000, "x");
    json without = base.serialize();
    without.erase("display_state");
    DisplayStateUpdateMessage read;
    ASSERT_TRUE(read.deserialize(without));
    EXPECT_TRUE(read.display_state.screen_id.empty());

    json bad = base.serialize();
    bad["display_state"]["duration_ms"] = "5000";
    EXPECT_FALSE(DisplayStateUpdateMessage().deserialize(bad));

    for (json const& metadata : {json{{"a", {1, 2}}}, json::array({"x", 3}), json(42), json(nullptr)}) {
        base.display_state.metadata = metadata;
        DisplayStateUpdateMessage back;
        ASSERT_TRUE(back.deserialize(base.serialize()));
        EXPECT_EQ(back.display_state.metadata, metadata);
    }
}
