// Restart after a crash: a station process is killed with SIGKILL in the middle of a session, and the
// next process restores the session or closes its row with reason reboot, and turns orphaned metric
// spools into their rows' blobs. The station that dies is a forked child running the real core on
// the same working directory and database file.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/metrics/session_metric_sampler.h"
#include "qelt/qelt_database.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::test::ScratchStation;
using qelt::test::TestBackend;
namespace common = qelt::cp::common;

constexpr uint32_t kCpId = 424242;
constexpr int64_t kStartUtcSec = qelt::test::TestClock::kDefaultUtcSec;

std::string spool(uint64_t row)
{
    return std::string(qelt::metrics::SessionMetricSampler::spoolPathFor(row).c_str());
}

std::string column(uint64_t row, std::string const& name)
{
    qelt::test::Rows const rows = ScratchStation::rows("SELECT " + name + " FROM charging_reports WHERE id = " + std::to_string(row));
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

void writeStationConfig(ScratchStation& station)
{
    station.initConfig();
    qelt::ConfigManager& config = qelt::ConfigManager::instance();
    config.setSection("charging_points", nlohmann::json::array({nlohmann::json{
                                             {"internal_id", kCpId}, {"manufacturer", "simulator"}, {"connector_id", 1}}}));
    ASSERT_EQ(config.save(), stl::ErrorE::Ok);
}

// The start-up of the core: factories, the configured charging points, the back-end.
void bootCore(TestBackend& backend)
{
    backend.install();
    GeneralCPManager& manager = GeneralCPManager::instance();
    {
        GeneralCPManager::MainLock lock(manager);
        manager.configLoad();
    }
    ASSERT_EQ(manager.bootstrapFromConfig(), stl::ErrorE::Ok);
}

// Runs a station in a child that opens a session with `updates` charging updates one second
// apart (power steps of 300 W, so each is a sample), reports its row id, and is then SIGKILLed.
uint64_t crashStationMidSession(ScratchStation& station, int updates)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        return 0;
    }
    pid_t const child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        qelt::test::TestClock clock;
        qelt::QELTDatabase::instance().open();
        qelt::ConfigManager::instance().init(station.path("config.json"));
        TestBackend backend;
        bootCore(backend);
        InternalId const id(kCpId);
        backend.send(CPEventE::VehicleConnected, id);
        CPEventData started = TestBackend::event(CPEventE::ChargingStarted, id);
        started.session.token = "04A1B2C3";
        started.session.authorizedBy = common::AuthorizedByE::RFID;
        started.session.startEnergy = 5000.0f;
        backend.send(started);
        for (int i = 1; i <= updates; ++i) {
            clock.advance(stl::time::Sec(1));
            CPEventData update = TestBackend::event(CPEventE::ChargingUpdate, id);
            update.session.energy = 5000.0f + 100.0f * static_cast<float>(i);
            update.session.activePower = 3000.0f + 300.0f * static_cast<float>(i);
            backend.send(update);
        }
        uint64_t row = 0;
        qelt::test::withRecord(id, [&row](RegisteredCP& r) { row = r.historyRecordId; });
        if (::write(channel[1], &row, sizeof(row)) != static_cast<ssize_t>(sizeof(row))) {
            ::_exit(2);
        }
        for (;;) {
            ::pause();
        }
    }
    ::close(channel[1]);
    uint64_t row = 0;
    if (::read(channel[0], &row, sizeof(row)) != static_cast<ssize_t>(sizeof(row))) {
        row = 0;
    }
    ::close(channel[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return row;
}

class CPRestoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Prepared before any singleton of this process is used, so the child starts like a fresh station.
        ScratchStation::closeDatabase();
        writeStationConfig(station);
    }

    ScratchStation station{false};
};

// A session killed mid-way is restored at the next start: same row, accounting from the row, the
// spool kept for the live session and appended to by later samples; its stop stores the blob.
TEST_F(CPRestoreTest, KilledSessionIsRestored)
{
    uint64_t const row = crashStationMidSession(station, 3);
    ASSERT_NE(row, 0u);
    ASSERT_EQ(qelt::test::lineCount(station.path(spool(row))), 3u);

    qelt::test::TestClock clock(stl::time::Sec(1000), stl::time::Sec(kStartUtcSec + 63));
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    TestBackend backend;
    bootCore(backend);
    GeneralCPManager& manager = GeneralCPManager::instance();
    manager.restoreInterruptedSessions(true, 3600);
    manager.refreshLastSessionsFromDb();
    manager.recoverMetricsSpools();

    InternalId const id(kCpId);
    RegisteredCP restored;
    qelt::test::withRecord(id, [&restored](RegisteredCP& r) { restored = r; });
    ASSERT_TRUE(restored.sessionActive);
    EXPECT_EQ(restored.historyRecordId, row);
    EXPECT_TRUE(restored.status.charging.get());
    EXPECT_TRUE(restored.status.authorized.get());
    EXPECT_EQ(restored.status.charging_state.get(), "not_charging");
    // Three updates of 100 Wh each.
    EXPECT_FLOAT_EQ(restored.status.session_energy.get(), 300.0f);
    EXPECT_FLOAT_EQ(restored.session.energy, 5300.0f);
    EXPECT_EQ(restored.status.session_start.get(), kStartUtcSec * 1000);
    EXPECT_EQ(restored.metrics.m_samples.size(), 3u);
    EXPECT_TRUE(qelt::test::fileExists(station.path(spool(row))));
    EXPECT_EQ(column(row, "stop_reason"), "in_progress");

    CPEventData update = TestBackend::event(CPEventE::ChargingUpdate, id);
    update.session.energy = 5400.0f;
    update.session.activePower = 7000.0f;
    backend.send(update);
    EXPECT_FLOAT_EQ(qelt::test::storedStatus(id).session_energy.get(), 400.0f);
    EXPECT_EQ(qelt::test::lineCount(station.path(spool(row))), 4u);

    CPEventData stopped = TestBackend::event(CPEventE::ChargingStopped, id);
    stopped.session.energy = 5400.0f;
    stopped.session.stopReason = common::StopReasonE::EvDisconnected;
    backend.send(stopped);
    EXPECT_EQ(column(row, "stop_reason"), "ev_disconnected");
    EXPECT_EQ(column(row, "metrics_sample_count"), "4");
    EXPECT_FALSE(qelt::test::fileExists(station.path(spool(row))));
}

// Down longer than the maximum since the row's last update: the row is closed with reason reboot
// and its orphaned spool becomes the row's blob and is deleted.
TEST_F(CPRestoreTest, KilledSessionPastMaxDowntimeIsClosedAndSpoolRecovered)
{
    uint64_t const row = crashStationMidSession(station, 2);
    ASSERT_NE(row, 0u);

    // Last update at start + 2 s; now start + 2 s + 600 s.
    qelt::test::TestClock clock(stl::time::Sec(1000), stl::time::Sec(kStartUtcSec + 602));
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    TestBackend backend;
    bootCore(backend);
    GeneralCPManager& manager = GeneralCPManager::instance();
    manager.restoreInterruptedSessions(true, 300);
    manager.recoverMetricsSpools();

    bool active = true;
    qelt::test::withRecord(InternalId(kCpId), [&active](RegisteredCP& r) { active = r.sessionActive; });
    EXPECT_FALSE(active);
    EXPECT_EQ(column(row, "stop_reason"), "reboot");
    EXPECT_EQ(column(row, "metrics_format"), "cjson-gz-b64");
    EXPECT_EQ(column(row, "metrics_sample_count"), "2");
    EXPECT_FALSE(qelt::test::fileExists(station.path(spool(row))));
    nlohmann::json const document =
        nlohmann::json::parse(qelt::test::decodeBlobWithShellTools(column(row, "metrics_blob")));
    EXPECT_EQ(document["n"], 2);
}

// Downtime counts from the row's last update, not from the session's start: a session that ran
// two hours and was down one minute survives a maximum of one hour.
TEST_F(CPRestoreTest, DowntimeCountsFromLastUpdate)
{
    qelt::test::TestClock clock;
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    qelt::QELTDatabase& database = qelt::QELTDatabase::instance();
    unsigned long longRow = 0;
    database.writeChargingStart("", "tok", 100.0f, stl::String(std::to_string(kCpId).c_str()),
                                common::AuthorizedByE::Remote, longRow, 1, qelt::ChargingRecordPricing());
    clock.advance(stl::time::Sec(7140));
    database.updateLastCharging(longRow, 900.0f, 0.0f, 0, 800.0f, 7140, 0.0f, 0, 7140, common::StopReasonE::Unknown,
                                stl::String());
    clock.advance(stl::time::Sec(60));

    TestBackend backend;
    bootCore(backend);
    GeneralCPManager::instance().restoreInterruptedSessions(true, 3600);
    RegisteredCP restored;
    qelt::test::withRecord(InternalId(kCpId), [&restored](RegisteredCP& r) { restored = r; });
    EXPECT_TRUE(restored.sessionActive);
    EXPECT_EQ(restored.historyRecordId, longRow);
    EXPECT_FLOAT_EQ(restored.accountant.normalEnergy, 800.0f);
    EXPECT_EQ(restored.accountant.normalTime, 7140000u);
}

// Restoration off, a row of an unknown charging point and a row whose id is not a number: all
// closed with reason reboot.
TEST_F(CPRestoreTest, RowsThatCannotBeRestoredAreClosed)
{
    qelt::test::TestClock clock;
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    qelt::QELTDatabase& database = qelt::QELTDatabase::instance();
    unsigned long unknownCp = 0;
    unsigned long badId = 0;
    database.writeChargingStart("", "a", 0.0f, "77", common::AuthorizedByE::Remote, unknownCp, 1,
                                qelt::ChargingRecordPricing());
    database.writeChargingStart("", "b", 0.0f, "cp-x", common::AuthorizedByE::Remote, badId, 1,
                                qelt::ChargingRecordPricing());
    TestBackend backend;
    bootCore(backend);
    GeneralCPManager::instance().restoreInterruptedSessions(true, 0);
    EXPECT_EQ(column(unknownCp, "stop_reason"), "reboot");
    EXPECT_EQ(column(badId, "stop_reason"), "reboot");

    unsigned long third = 0;
    database.writeChargingStart("", "c", 0.0f, stl::String(std::to_string(kCpId).c_str()),
                                common::AuthorizedByE::Remote, third, 1, qelt::ChargingRecordPricing());
    GeneralCPManager::instance().restoreInterruptedSessions(false, 0);
    EXPECT_EQ(column(third, "stop_reason"), "reboot");
}

// Rows of a broken file with timestamps at the ends of the 64-bit range: a start near the lowest
// value is down for longer than any maximum and closed; a start that far back with restoration
// unlimited is restored with its (huge) duration, not a wrapped one.
TEST_F(CPRestoreTest, ExtremeTimestampsAreDowntimeNotOverflow)
{
    qelt::test::TestClock clock;
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    qelt::QELTDatabase& database = qelt::QELTDatabase::instance();
    stl::String const cp(std::to_string(kCpId).c_str());
    unsigned long row = 0;
    database.writeChargingStart("", "a", 0.0f, cp, common::AuthorizedByE::Remote, row, 1, qelt::ChargingRecordPricing());
    ScratchStation::exec("UPDATE charging_reports SET start_timestamp = -9223372036854775807, "
                         "stop_timestamp = -9223372036854775807 WHERE id = " + std::to_string(row));
    TestBackend backend;
    bootCore(backend);
    GeneralCPManager::instance().restoreInterruptedSessions(true, 3600);
    EXPECT_EQ(column(row, "stop_reason"), "reboot");

    unsigned long second = 0;
    database.writeChargingStart("", "b", 0.0f, cp, common::AuthorizedByE::Remote, second, 1, qelt::ChargingRecordPricing());
    ScratchStation::exec("UPDATE charging_reports SET start_timestamp = -9223372036854775807, "
                         "stop_timestamp = 9000000000000000000 WHERE id = " + std::to_string(second));
    GeneralCPManager::instance().restoreInterruptedSessions(true, 0);
    RegisteredCP restored;
    qelt::test::withRecord(InternalId(kCpId), [&restored](RegisteredCP& stored) { restored = stored; });
    ASSERT_TRUE(restored.sessionActive);
    // (now - start) / 1000 with now = kStartUtcSec * 1000: above 9.2e15 s, positive.
    EXPECT_EQ(restored.status.session_duration.get(), 9223372036854775 + kStartUtcSec);
}

// Spool recovery: an orphan becomes its row's blob and goes; an empty one goes without a blob; a
// foreign extension or a name without a number stays; a spool whose blob cannot be stored stays.
TEST_F(CPRestoreTest, OrphanedSpoolsAreRecoveredOrLeft)
{
    qelt::test::TestClock clock;
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    unsigned long row = 0;
    qelt::QELTDatabase::instance().writeChargingStart("", "a", 0.0f, "77", common::AuthorizedByE::Remote, row, 1,
                                                      qelt::ChargingRecordPricing());
    std::string const line = "{\"t\":5,\"e\":10.0,\"p\":7000.0,\"s\":1}\n";
    qelt::test::writeFile(station.path(spool(row)), line + line);
    qelt::test::writeFile(station.path("metrics_spool_9001.jsonl"), "");
    qelt::test::writeFile(station.path("metrics_spool_12.txt"), line);
    qelt::test::writeFile(station.path("metrics_spool_abc.jsonl"), line);

    GeneralCPManager::instance().recoverMetricsSpools();
    EXPECT_EQ(column(row, "metrics_sample_count"), "2");
    EXPECT_FALSE(qelt::test::fileExists(station.path(spool(row))));
    EXPECT_FALSE(qelt::test::fileExists(station.path("metrics_spool_9001.jsonl")));
    EXPECT_TRUE(qelt::test::fileExists(station.path("metrics_spool_12.txt")));
    EXPECT_TRUE(qelt::test::fileExists(station.path("metrics_spool_abc.jsonl")));

    // With the database gone the blob cannot be stored: the samples stay on disk.
    qelt::test::writeFile(station.path(spool(row)), line);
    ScratchStation::closeDatabase();
    GeneralCPManager::instance().recoverMetricsSpools();
    EXPECT_TRUE(qelt::test::fileExists(station.path(spool(row))));
}

// A stop that stored its blob but was cut off before it removed the spool: recovery keeps the stored
// blob (with the session's start and names) and only removes the spool.
TEST_F(CPRestoreTest, StoredBlobIsNotReplacedBySpool)
{
    qelt::test::TestClock clock;
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    unsigned long row = 0;
    qelt::QELTDatabase::instance().writeChargingStart("", "a", 0.0f, "77", common::AuthorizedByE::Remote, row, 1,
                                                      qelt::ChargingRecordPricing());
    ASSERT_NE(row, 0u);
    ASSERT_EQ(qelt::QELTDatabase::instance().updateChargingMetrics(static_cast<int64_t>(row), stl::String("GOOD"),
                                                                   stl::String("cjson-gz-b64"), 1, 2),
              stl::ErrorE::Ok);
    std::string const line = "{\"t\":5,\"e\":10.0,\"p\":7000.0,\"s\":1}\n";
    qelt::test::writeFile(station.path(spool(row)), line + line + line);

    GeneralCPManager::instance().recoverMetricsSpools();
    EXPECT_EQ(column(row, "metrics_blob"), "GOOD");
    EXPECT_EQ(column(row, "metrics_sample_count"), "2");
    EXPECT_FALSE(qelt::test::fileExists(station.path(spool(row))));
}

// A live session whose history row could not be written still owns its spool: recovery leaves it.
TEST_F(CPRestoreTest, SpoolOfALiveRowlessSessionIsLeft)
{
    qelt::test::TestClock clock;
    qelt::ConfigManager::instance().init(station.path("config.json"));
    TestBackend backend;
    bootCore(backend);
    InternalId const id(kCpId);
    backend.send(CPEventE::VehicleConnected, id);
    backend.send(CPEventE::ChargingStarted, id);
    for (int i = 1; i <= 3; ++i) {
        clock.advance(stl::time::Sec(1));
        CPEventData update = TestBackend::event(CPEventE::ChargingUpdate, id);
        update.session.energy = 100.0f * static_cast<float>(i);
        update.session.activePower = 3000.0f + 300.0f * static_cast<float>(i);
        backend.send(update);
    }
    RegisteredCP live;
    qelt::test::withRecord(id, [&live](RegisteredCP& r) { live = r; });
    ASSERT_TRUE(live.sessionActive);
    ASSERT_EQ(live.historyRecordId, 0u);
    std::string const path = station.path(live.metrics.m_spoolPath.c_str());
    ASSERT_TRUE(qelt::test::fileExists(path)) << path;

    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    GeneralCPManager::instance().recoverMetricsSpools();
    EXPECT_TRUE(qelt::test::fileExists(path));
}

// The last-session values come from the newest row of the charging point among the 32 newest of
// the station; an older row of it beyond those is not used.
TEST_F(CPRestoreTest, LastSessionFollowsNewestRow)
{
    qelt::test::TestClock clock;
    ASSERT_EQ(qelt::QELTDatabase::instance().open(), stl::ErrorE::Ok);
    qelt::QELTDatabase& database = qelt::QELTDatabase::instance();
    stl::String const mine(std::to_string(kCpId).c_str());
    unsigned long row = 0;
    database.writeChargingStart("", "old", 0.0f, mine, common::AuthorizedByE::Remote, row, 0, qelt::ChargingRecordPricing());
    database.updateLastCharging(row, 10.0f, 0.0f, 0, 10.0f, 60, 0.0f, 0, 60, common::StopReasonE::Local, stl::String());
    int64_t const newestStart = stl::time::getUTCTimestamp().value() + 1000;
    clock.advance(stl::time::Sec(1));
    database.writeChargingStart("", "new", 0.0f, mine, common::AuthorizedByE::Remote, row, 0, qelt::ChargingRecordPricing());
    clock.advance(stl::time::Sec(120));
    database.updateLastCharging(row, 0.0f, 5.0f, 60, 7.0f, 60, 0.0f, 0, 120, common::StopReasonE::Local, stl::String());
    TestBackend backend;
    bootCore(backend);
    GeneralCPManager::instance().refreshLastSessionsFromDb();
    qelt::cp::general::GeneralStatus const status = qelt::test::storedStatus(InternalId(kCpId));
    EXPECT_EQ(status.last_session_start.get(), newestStart);
    EXPECT_EQ(status.last_session_end.get(), newestStart + 120000);
    EXPECT_EQ(status.last_session_duration.get(), 120);
    EXPECT_FLOAT_EQ(status.last_session_energy.get(), 12.0f);

    // 32 newer rows of other charging points push this one's rows out of the window: values stay.
    for (int i = 0; i < 32; ++i) {
        unsigned long other = 0;
        database.writeChargingStart("", "x", 0.0f, "77", common::AuthorizedByE::Remote, other, 0,
                                    qelt::ChargingRecordPricing());
    }
    qelt::test::withRecord(InternalId(kCpId), [](RegisteredCP& r) { r.status.last_session_energy.set(99.0f); });
    GeneralCPManager::instance().refreshLastSessionsFromDb();
    EXPECT_FLOAT_EQ(qelt::test::storedStatus(InternalId(kCpId)).last_session_energy.get(), 99.0f);
}

} // namespace
