// Sync versions and deletion markers: the reserved mark in the configuration file, versions that
// never repeat or go back across a killed process, the wrap, marker lists and their purges, and
// markers that come back from the station database after a restart.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "device_manager_fixture.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"

namespace {

using qelt::ConfigManager;
using qelt::DeviceManager;
using qelt::TombstoneList;
using qelt::cp::InternalId;
using qelt::test::ScratchStation;

constexpr uint64_t kReserve = DeviceManager::kSyncVersionReserve;

uint64_t storedSyncVersion(ScratchStation const& station)
{
    return qelt::test::deviceSectionOnDisk(station).at("sync_version").get<uint64_t>();
}

// The file holds a mark a reserve ahead of the last value; values below it cost no write, and
// reaching it writes the next mark.
TEST(SyncVersionTest, FileHoldsReservedMark)
{
    ScratchStation station;
    station.initConfig();
    DeviceManager& manager = DeviceManager::instance();
    EXPECT_EQ(manager.nextSyncVersion(), 1u); // a fresh station hands out 1 first
    EXPECT_EQ(storedSyncVersion(station), 1 + kReserve);
    std::string const afterFirst = qelt::test::readFile(station.path("config.json"));
    for (uint64_t expected = 2; expected <= 1 + kReserve; ++expected) {
        ASSERT_EQ(manager.nextSyncVersion(), expected);
    }
    // nothing was written for the values inside the reserve
    EXPECT_EQ(qelt::test::readFile(station.path("config.json")), afterFirst);
    EXPECT_EQ(manager.nextSyncVersion(), 2 + kReserve);
    EXPECT_EQ(storedSyncVersion(station), 2 + 2 * kReserve);
}

// Before the configuration is loaded the counter lives in memory only.
TEST(SyncVersionTest, MemoryOnlyBeforeConfiguration)
{
    ScratchStation station;
    EXPECT_EQ(DeviceManager::instance().nextSyncVersion(), 1u);
    EXPECT_FALSE(qelt::test::fileExists(station.path("config.json")));
    EXPECT_TRUE(DeviceManager::instance().localChangePending());
}

// After the largest 32-bit value the counter starts again at 1, with the warning, and the file's
// mark follows it down so a restart continues from the new values.
TEST(SyncVersionTest, WrapsAfterLargest32BitValue)
{
    ScratchStation station;
    station.initConfig();
    ConfigManager::instance().setSection("device", {{"custom_name", "x"}, {"sync_version", 4294967294u}});
    ASSERT_EQ(DeviceManager::instance().configLoad(), stl::ErrorE::Ok);
    qelt::test::LogCapture log;
    EXPECT_EQ(DeviceManager::instance().nextSyncVersion(), 4294967295u);
    EXPECT_EQ(DeviceManager::instance().nextSyncVersion(), 1u);
    EXPECT_TRUE(log.hasMessage("[SyncVersion] Counter overflow, resetting to 1"));
    EXPECT_EQ(storedSyncVersion(station), 1 + kReserve);
}

// A station killed while handing out versions continues, after its restart, above every value it
// handed out before; none repeats.
TEST(SyncVersionRestartTest, NeverRepeatsAcrossKill)
{
    ScratchStation station(false);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t const child = fork();
    if (child == 0) {
        close(fds[0]);
        station.initConfig();
        DeviceManager& manager = DeviceManager::instance();
        manager.configLoad();
        for (;;) {
            uint64_t const version = manager.nextSyncVersion();
            if (write(fds[1], &version, sizeof version) != static_cast<ssize_t>(sizeof version)) {
                _exit(1);
            }
        }
    }
    close(fds[1]);
    // let it hand out more than two reserves, then kill it mid-run
    uint64_t highest = 0;
    uint64_t version = 0;
    while (highest < 2 * kReserve + 500 && read(fds[0], &version, sizeof version) == static_cast<ssize_t>(sizeof version)) {
        ASSERT_GT(version, highest);
        highest = version;
    }
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // every value the pipe still holds was handed out as well
    while (read(fds[0], &version, sizeof version) == static_cast<ssize_t>(sizeof version)) {
        highest = std::max(highest, version);
    }
    close(fds[0]);

    int const restarted = qelt::test::runInChild([&station, highest] {
        station.initConfig();
        DeviceManager& manager = DeviceManager::instance();
        if (manager.configLoad() != stl::ErrorE::Ok) {
            return 3;
        }
        return manager.nextSyncVersion() > highest ? 0 : 4;
    });
    EXPECT_EQ(restarted, 0);
}

// Marker lists: add keeps order, purgeUpTo drops up to a version, the list's own version stays,
// and the JSON form shows whole seconds.
TEST(TombstoneListTest, AddPurgeAndSerialize)
{
    TombstoneList list;
    list.sync_version = 9;
    list.add(InternalId(5), 1773043503999, 3);
    list.add(InternalId(6), 1773043504000, 7);
    nlohmann::json const json = list.serialize("internal_id");
    EXPECT_EQ(json.at("sync_version"), 9);
    ASSERT_EQ(json.at("list").size(), 2u);
    EXPECT_EQ(json.at("list")[0].at("internal_id"), 5);
    EXPECT_EQ(json.at("list")[0].at("deleted_at_utc"), 1773043503); // fraction cut off

    struct Case {
        uint64_t upTo;
        std::size_t left;
    } const cases[] = {{0, 2}, {3, 1}, {100, 0}};
    for (Case const& c : cases) {
        TombstoneList copy = list;
        copy.purgeUpTo(c.upTo);
        EXPECT_EQ(copy.list.size(), c.left) << c.upTo;
        EXPECT_EQ(copy.sync_version, 9u);
    }
}

// A deletion takes a fresh version, lands in its list and in the table; the purges empty both.
TEST(TombstoneTest, DeletionsAndPurges)
{
    qelt::test::TestClock clock;
    ScratchStation station;
    station.initConfig();
    DeviceManager& manager = DeviceManager::instance();
    EXPECT_EQ(manager.tombstoneHighWaterMark(), 0u);
    qelt::addTimerTombstone(InternalId(11));
    qelt::addRfidCardTombstone(InternalId(12));
    qelt::addRfidCardTombstone(InternalId(13));
    TombstoneList const cards = manager.rfidCardTombstones();
    ASSERT_EQ(cards.list.size(), 2u);
    EXPECT_EQ(cards.sync_version, 3u);
    EXPECT_EQ(cards.list[0].deleted_at_utc, qelt::test::TestClock::kDefaultUtcSec * 1000);
    EXPECT_EQ(manager.tombstoneHighWaterMark(), 3u);
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM tombstones")[0][0], "3");

    manager.purgeTombstonesUpTo(2);
    EXPECT_TRUE(manager.timerTombstones().list.empty());
    EXPECT_EQ(manager.rfidCardTombstones().list.size(), 1u);
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM tombstones")[0][0], "1");

    manager.purgeTombstones();
    EXPECT_EQ(manager.tombstoneHighWaterMark(), 0u);
    EXPECT_EQ(manager.rfidCardTombstones().sync_version, 3u);
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM tombstones")[0][0], "0");
}

// After a restart the lists hold exactly the rows of the table (unknown types skipped but counted)
// and each list's version is the highest of its rows.
TEST(TombstoneRestartTest, MarkersSurviveRestart)
{
    ScratchStation station(false);
    int const first = qelt::test::runInChild([&station] {
        station.initConfig();
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            return 3;
        }
        qelt::addEvseTombstone(InternalId(1));
        qelt::addEnergymeterTombstone(InternalId(2));
        qelt::addEvseTombstone(InternalId(3));
        ScratchStation::exec("INSERT INTO tombstones (entity_type, internal_id, deleted_at_utc, sync_version) "
                             "VALUES ('EVSE', 9, 1000, 99)");
        return 0;
    });
    ASSERT_EQ(first, 0);
    int const second = qelt::test::runInChild([&station] {
        station.initConfig();
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            return 3;
        }
        qelt::test::LogCapture log;
        DeviceManager& manager = DeviceManager::instance();
        manager.loadTombstonesFromDB();
        TombstoneList const evse = manager.evseTombstones();
        bool const ok = evse.list.size() == 2 && evse.list[0].internal_id.value() == 1 &&
                        evse.list[1].internal_id.value() == 3 && evse.sync_version == 3 &&
                        manager.energymeterTombstones().list.size() == 1 &&
                        log.hasMessage("[SyncVersion] Unknown tombstone entity_type \"EVSE\" — skipping") &&
                        log.hasMessage("[SyncVersion] Restored 4 tombstones from DB");
        return ok ? 0 : 4;
    });
    EXPECT_EQ(second, 0);
}

} // namespace
