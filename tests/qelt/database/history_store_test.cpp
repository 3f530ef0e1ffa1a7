// Charging history store on a real station database file in a scratch directory.

#include <ctime>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station_database_fixture.h"

#include "log/logger.h"
#include "qelt/cp/internal_id.h"
#include "qelt/history_record.h"
#include "qelt/qelt_database.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace {

using qelt::HistoryRecord;
using qelt::QELTDatabase;
using qelt::cp::common::AuthorizedByE;
using qelt::cp::common::StopReasonE;
using stl::ErrorE;
using Rows = std::vector<std::vector<std::string>>;

constexpr int64_t kHourMs = 3600 * 1000;

using TempDir = qelt::test::ScratchDir;

// The process logger's output as "<level> <message>" lines, for its scope.
using LogCapture = qelt::test::LogCapture;

// UTC calendar time to milliseconds since the epoch.
int64_t utcMs(int year, int month, int day, int hour, int minute, int second, int ms)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + ms;
}

qelt::ChargingRecordPricing pricing()
{
    qelt::ChargingRecordPricing p;
    p.pricePerKwh = 0.25f;
    p.feePerSession = 1.5f;
    p.currency = "EUR";
    p.feeOccupancyAfterChargingDone = 0.75f;
    p.feeOccupancyAfterChargingDoneSec = 600;
    p.feeOccupancyAfterSessionStart = 0.5f;
    p.feeOccupancyAfterSessionStartSec = 14400;
    return p;
}

class HistoryStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.file("database");
        qelt::setDatabasePath(m_path.c_str());
    }
    void TearDown() override { qelt::g_database.reset(); }

    void open() { ASSERT_EQ(db().open(), ErrorE::Ok); }
    static QELTDatabase& db() { return QELTDatabase::instance(); }

    // Statements of the test itself run on the station's connection, as the station's own writes do.
    static void exec(std::string const& sql)
    {
        SQLITE3_QUERY query(sql);
        if (qelt::g_database->execute(query) != 0 || qelt::g_database->commit() != 0) {
            throw std::runtime_error(qelt::g_database->lastError() + " in: " + sql);
        }
    }
    static Rows rows(std::string const& sql)
    {
        SQLITE3_QUERY query(sql);
        if (qelt::g_database->execute(query) != 0) {
            throw std::runtime_error(qelt::g_database->lastError() + " in: " + sql);
        }
        return *qelt::g_database->copy_result();
    }
    static std::string value(std::string const& sql)
    {
        Rows const result = rows(sql);
        return result.empty() || result[0].empty() ? "<none>" : result[0][0];
    }
    // A row as older firmware or an earlier session left it.
    static void insertRow(int64_t startMs, char const* stopReason = "local", char const* evse = "7")
    {
        exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, evse_id, evse_internal_id, stop_reason, "
             "internal_id) VALUES (" +
             std::to_string(startMs) + ", " + std::to_string(startMs) + ", " + evse + ", '" + evse + "', '" +
             stopReason + "', '" + std::to_string(startMs % 1000000 + 1) + "');");
    }
    unsigned long start(char const* uid = "04A1B2C3", char const* evse = "305419896")
    {
        unsigned long id = 0;
        EXPECT_EQ(db().writeChargingStart(stl::String(uid), stl::String("tok-1"), 1000.5f, stl::String(evse),
                                          AuthorizedByE::RFID, id, 2, pricing()),
                  ErrorE::Ok);
        return id;
    }

    TempDir m_dir;
    std::string m_path;
    qelt::test::TestClock m_clock; // 2026-03-09 08:05:03 UTC
};

int64_t const kNowMs = qelt::test::TestClock::kDefaultUtcSec * 1000;

// Without an open database every operation logs "[Database] Not open" and gives the result of its
// table: the writes that a session depends on InvalidState, the reads Ok with nothing delivered.
TEST_F(HistoryStoreTest, ClosedDatabaseResults)
{
    LogCapture log;
    unsigned long recordId = 99;
    EXPECT_EQ(db().writeChargingStart("uid", "tok", 1.0f, "1", AuthorizedByE::RFID, recordId, 1, pricing()),
              ErrorE::Ok);
    EXPECT_EQ(recordId, 0u);
    EXPECT_EQ(db().updateLastCharging(5, 1, 0, 0, 0, 0, 0, 0, 0, StopReasonE::Unknown, ""), ErrorE::InvalidState);
    EXPECT_EQ(db().updateChargingMetrics(5, "blob", "cjson-gz-b64", 1, 3), ErrorE::InvalidState);
    EXPECT_EQ(db().updateLastChargingTransactionId("1", "42"), ErrorE::InvalidState);
    std::vector<HistoryRecord> records(1);
    EXPECT_EQ(db().getUnfinalisedSessions(records), ErrorE::InvalidState);
    EXPECT_EQ(db().finalizeInterruptedSession(5, kNowMs, StopReasonE::Reboot), ErrorE::InvalidState);
    EXPECT_EQ(db().getChargingHistoryPage(0, 10, records), ErrorE::Ok);
    EXPECT_EQ(db().getChargingHistoryMonthRecords(3, 2026, records), ErrorE::Ok);
    EXPECT_EQ(records.size(), 1u);
    unsigned long count = 77;
    EXPECT_EQ(db().getChargingHistoryCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(db().clearAllChargingRecords(), ErrorE::Ok);
    EXPECT_EQ(db().cleanupChargingRecords(), ErrorE::Ok);
    EXPECT_EQ(log.count("error [Database] Not open"), 11u);
    // The session then carries record id 0, which its updates skip.
    EXPECT_EQ(db().updateLastCharging(recordId, 1, 0, 0, 0, 0, 0, 0, 0, StopReasonE::Unknown, ""),
              ErrorE::InvalidState);
}

// A new session row: start and stop time both now (UTC ms), both energies the start reading, no charging
// time, the per-strategy split announced but empty, unsent, "in_progress", its own non-zero internal id,
// the charging point's id in evse_id and evse_internal_id, and the price snapshot.
TEST_F(HistoryStoreTest, NewRowHoldsStartValues)
{
    open();
    unsigned long const id = start();
    ASSERT_GT(id, 0u);
    Rows const row = rows("SELECT start_timestamp, stop_timestamp, charging_time, rfid_uid, token, start_energy, "
                          "stop_energy, evse_id, evse_internal_id, auth_by, strategy_info_avail, eko_energy, eko_time, "
                          "normal_energy, normal_time, boost_energy, boost_time, sent, connector_id, stop_reason, "
                          "stop_actor, price_per_kwh, fee_per_session, fee_currency, "
                          "fee_occupancy_after_charging_done, fee_occupancy_after_charging_done_sec, "
                          "fee_occupancy_after_session_start, fee_occupancy_after_session_start_sec, transaction_id, "
                          "metrics_blob FROM charging_reports WHERE id = " +
                          std::to_string(id) + ";");
    std::string const now = std::to_string(kNowMs);
    EXPECT_EQ(row, (Rows{{now, now, "0", "04A1B2C3", "tok-1", "1000.5", "1000.5", "305419896", "305419896", "rfid",
                          "1", "0.0", "0", "0.0", "0", "0.0", "0", "0", "2", "in_progress", "", "0.25", "1.5", "EUR",
                          "0.75", "600", "0.5", "14400", "", ""}}));
    auto const internalId =
        qelt::cp::InternalId::fromString(stl::String(value("SELECT internal_id FROM charging_reports;").c_str()));
    ASSERT_TRUE(internalId.hasValue());
    EXPECT_TRUE(internalId.value().isValid());

    std::vector<HistoryRecord> page;
    ASSERT_EQ(db().getChargingHistoryPage(0, 10, page), ErrorE::Ok);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].id, id);
    EXPECT_EQ(page[0].serialize()["connected_time"], 0);
}

// The life cycle of one session: charging updates move the stop values forward, keep "in_progress" and
// make the row unsent again; the OCPP transaction id lands on the charging point's running row only; the
// final update stores reason and actor; the metrics that follow keep the sent mark as it was.
TEST_F(HistoryStoreTest, SessionLifeCycle)
{
    open();
    insertRow(kNowMs - 10 * kHourMs, "local", "305419896"); // an earlier, closed session of the same point
    unsigned long const other = start("AA", "11");           // another charging point, also running
    unsigned long const id = start();
    std::string const where = " FROM charging_reports WHERE id = " + std::to_string(id) + ";";

    exec("UPDATE charging_reports SET sent = 1;");
    m_clock.advance(stl::time::Sec(90));
    ASSERT_EQ(db().updateLastCharging(id, 1500.25f, 100, 30, 200.5f, 40, 199.75f, 20, 90, StopReasonE::Unknown, ""),
              ErrorE::Ok);
    EXPECT_EQ(rows("SELECT stop_timestamp, stop_energy, charging_time, eko_energy, eko_time, normal_energy, "
                   "normal_time, boost_energy, boost_time, sent, stop_reason, stop_actor, start_timestamp" +
                   where),
              (Rows{{std::to_string(kNowMs + 90000), "1500.25", "90", "100.0", "30", "200.5", "40", "199.75", "20", "0",
                     "in_progress", "", std::to_string(kNowMs)}}));

    exec("UPDATE charging_reports SET sent = 1;");
    ASSERT_EQ(db().updateLastChargingTransactionId("305419896", "4711"), ErrorE::Ok);
    EXPECT_EQ(rows("SELECT transaction_id, sent" + where), (Rows{{"4711", "0"}}));
    EXPECT_EQ(rows("SELECT transaction_id, sent FROM charging_reports WHERE id <> " + std::to_string(id) +
                   " ORDER BY id;"),
              (Rows{{"", "1"}, {"", "1"}}));
    EXPECT_EQ(value("SELECT count(*) FROM charging_reports WHERE id = " + std::to_string(other) +
                    " AND stop_reason = 'in_progress';"),
              "1");

    m_clock.advance(stl::time::Sec(30));
    ASSERT_EQ(db().updateLastCharging(id, 1600, 100, 30, 300.5f, 70, 199.75f, 20, 120, StopReasonE::Local, "rfid"),
              ErrorE::Ok);
    EXPECT_EQ(rows("SELECT stop_timestamp, stop_reason, stop_actor, sent" + where),
              (Rows{{std::to_string(kNowMs + 120000), "local", "rfid", "0"}}));

    exec("UPDATE charging_reports SET sent = 1;");
    EXPECT_EQ(db().updateChargingMetrics(static_cast<int64_t>(id), "H4sIAAAA", "cjson-gz-b64", 1, 42), ErrorE::Ok);
    EXPECT_EQ(rows("SELECT metrics_blob, metrics_format, metrics_version, metrics_sample_count, sent" + where),
              (Rows{{"H4sIAAAA", "cjson-gz-b64", "1", "42", "1"}}));

    std::vector<HistoryRecord> page;
    ASSERT_EQ(db().getChargingHistoryPage(0, 1, page), ErrorE::Ok);
    ASSERT_EQ(page.size(), 1u);
    HistoryRecord const& r = page[0];
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.startTimestamp, kNowMs);
    EXPECT_EQ(r.stopTimestamp, kNowMs + 120000);
    EXPECT_EQ(r.chargingTime, 120);
    EXPECT_EQ(r.rfidUid, "04A1B2C3");
    EXPECT_EQ(r.token, "tok-1");
    EXPECT_FLOAT_EQ(r.startEnergy, 1000.5f);
    EXPECT_FLOAT_EQ(r.stopEnergy, 1600.0f);
    EXPECT_EQ(r.evseId, "305419896");
    EXPECT_EQ(r.evseInternalId, "305419896");
    EXPECT_EQ(r.authorizedBy, AuthorizedByE::RFID);
    EXPECT_TRUE(r.strategyInfoAvailable);
    EXPECT_FLOAT_EQ(r.normalEnergy, 300.5f);
    EXPECT_EQ(r.normalTime, 70u);
    EXPECT_EQ(r.connectorId, 2u);
    EXPECT_EQ(r.stopReason, StopReasonE::Local);
    EXPECT_EQ(r.stopActor, "rfid");
    EXPECT_EQ(r.transactionId, "4711");
    EXPECT_FLOAT_EQ(r.pricePerKwh, 0.25f);
    EXPECT_EQ(r.feeCurrency, "EUR");
    EXPECT_EQ(r.feeOccupancyAfterSessionStartSec, 14400u);
    // 120 s between start and the final update
    EXPECT_EQ(r.serialize()["connected_time"], 120);
}

// Each stop reason is stored by its name; reason 0 (Unknown) means the session still runs.
TEST_F(HistoryStoreTest, StopReasonStoredByName)
{
    struct Case {
        StopReasonE reason;
        char const* stored;
    };
    Case const cases[] = {{StopReasonE::Unknown, "in_progress"},
                          {StopReasonE::Local, "local"},
                          {StopReasonE::EvDisconnected, "ev_disconnected"},
                          {StopReasonE::SessionEnergyLimitReached, "session_energy_limit_reached"}};
    open();
    unsigned long const id = start();
    for (Case const& c : cases) {
        ASSERT_EQ(db().updateLastCharging(id, 1, 0, 0, 0, 0, 0, 0, 0, c.reason, ""), ErrorE::Ok);
        EXPECT_EQ(value("SELECT stop_reason FROM charging_reports;"), c.stored);
    }
}

// Record id 0 (a row whose id could not be read back) is skipped with a warning and touches no row.
TEST_F(HistoryStoreTest, RecordIdZeroIsSkipped)
{
    open();
    start();
    exec("UPDATE charging_reports SET sent = 1;");
    LogCapture log;
    EXPECT_EQ(db().updateLastCharging(0, 9, 0, 0, 0, 0, 0, 0, 0, StopReasonE::Local, ""), ErrorE::InvalidState);
    EXPECT_EQ(db().updateChargingMetrics(0, "blob", "cjson-gz-b64", 1, 1), ErrorE::InvalidState);
    EXPECT_TRUE(log.has("warning [Database] updateLastCharging called with recordId=0, skipping"));
    EXPECT_TRUE(log.has("warning [Database] updateChargingMetrics called with recordId=0, skipping"));
    EXPECT_EQ(rows("SELECT stop_energy, stop_reason, metrics_blob, sent FROM charging_reports;"),
              (Rows{{"1000.5", "in_progress", "", "1"}}));
}

// The sessions a restart interrupted are the rows still "in_progress", newest first, whatever their
// stop time; closing one with the reboot reason names the station as actor, any other reason none, and
// a closed row is never reported again.
TEST_F(HistoryStoreTest, UnfinalisedSessionsAndTheirClosing)
{
    open();
    unsigned long const first = start("A1", "1");
    insertRow(kNowMs - kHourMs, "local");
    exec("UPDATE charging_reports SET stop_timestamp = 0 WHERE stop_reason = 'local';"); // closed, odd stop time
    m_clock.advance(stl::time::Sec(5));
    unsigned long const second = start("B2", "2");
    ASSERT_EQ(db().updateLastCharging(second, 1200, 0, 0, 0, 0, 0, 0, 5, StopReasonE::Unknown, ""), ErrorE::Ok);

    std::vector<HistoryRecord> running;
    ASSERT_EQ(db().getUnfinalisedSessions(running), ErrorE::Ok);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_EQ(running[0].id, second);
    EXPECT_EQ(running[0].rfidUid, "B2");
    EXPECT_FLOAT_EQ(running[0].stopEnergy, 1200.0f);
    EXPECT_EQ(running[1].id, first);

    exec("UPDATE charging_reports SET sent = 1;");
    int64_t const restartMs = kNowMs + 3 * kHourMs;
    ASSERT_EQ(db().finalizeInterruptedSession(second, restartMs, StopReasonE::Reboot), ErrorE::Ok);
    ASSERT_EQ(db().finalizeInterruptedSession(first, restartMs + 1, StopReasonE::Deauthorized), ErrorE::Ok);
    EXPECT_EQ(rows("SELECT stop_timestamp, stop_reason, stop_actor, sent FROM charging_reports WHERE id = " +
                   std::to_string(second) + ";"),
              (Rows{{std::to_string(restartMs), "reboot", "station", "0"}}));
    EXPECT_EQ(rows("SELECT stop_timestamp, stop_reason, stop_actor, sent FROM charging_reports WHERE id = " +
                   std::to_string(first) + ";"),
              (Rows{{std::to_string(restartMs + 1), "deauthorized", "", "0"}}));

    std::vector<HistoryRecord> after;
    ASSERT_EQ(db().getUnfinalisedSessions(after), ErrorE::Ok);
    EXPECT_TRUE(after.empty());
}

// A page is newest first: the limit rows after skipping offset rows; the list keeps what it held; a page
// past the end and a limit beyond any count are no error.
TEST_F(HistoryStoreTest, PageNewestFirst)
{
    open();
    for (int i = 0; i < 5; ++i) {
        insertRow(kNowMs + i * 1000);
    }
    std::vector<HistoryRecord> page(1);
    ASSERT_EQ(db().getChargingHistoryPage(1, 2, page), ErrorE::Ok);
    ASSERT_EQ(page.size(), 3u);
    EXPECT_EQ(page[1].id, 4u);
    EXPECT_EQ(page[2].id, 3u);

    std::vector<HistoryRecord> beyond;
    EXPECT_EQ(db().getChargingHistoryPage(5, 10, beyond), ErrorE::Ok);
    EXPECT_TRUE(beyond.empty());

    std::vector<HistoryRecord> all;
    EXPECT_EQ(db().getChargingHistoryPage(0, UINT64_MAX, all), ErrorE::Ok);
    EXPECT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front().id, 5u);
}

// Pages are read beside the station's own connection: they show every write the station committed,
// the station's database being closed reads nothing, and once the station opens a new file under
// the same name (or another file) the pages come from that file alone.
TEST_F(HistoryStoreTest, PagesFollowTheOpenFile)
{
    open();
    insertRow(kNowMs);
    std::vector<HistoryRecord> page;
    ASSERT_EQ(db().getChargingHistoryPage(0, 10, page), ErrorE::Ok);
    EXPECT_EQ(page.size(), 1u);
    insertRow(kNowMs + 1000);
    page.clear();
    ASSERT_EQ(db().getChargingHistoryPage(0, 10, page), ErrorE::Ok);
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].startTimestamp, kNowMs + 1000);

    qelt::g_database.reset();
    page.clear();
    EXPECT_EQ(db().getChargingHistoryPage(0, 10, page), ErrorE::Ok);
    EXPECT_TRUE(page.empty()) << "no database is open";
    for (char const* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(m_path + suffix);
    }
    open();
    insertRow(kNowMs + 5000);
    ASSERT_EQ(db().getChargingHistoryPage(0, 10, page), ErrorE::Ok);
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0].startTimestamp, kNowMs + 5000);

    qelt::g_database.reset();
    std::string const other = m_dir.file("other");
    qelt::setDatabasePath(other.c_str());
    open();
    page.clear();
    ASSERT_EQ(db().getChargingHistoryPage(0, 10, page), ErrorE::Ok);
    EXPECT_TRUE(page.empty()) << "the other file holds no session";
}

// A month is a UTC calendar month: from its first millisecond to the last one before the next month,
// in the given year. Month 3 matches the rows of March although the calendar writes it "03".
TEST_F(HistoryStoreTest, MonthIsUtcCalendarMonth)
{
    open();
    int64_t const rowsAt[] = {
        utcMs(2026, 2, 28, 23, 59, 59, 999), // 1: February
        utcMs(2026, 3, 1, 0, 0, 0, 0),       // 2: first millisecond of March
        utcMs(2026, 3, 31, 23, 59, 59, 999), // 3: last millisecond of March
        utcMs(2026, 4, 1, 0, 0, 0, 0),       // 4: April
        utcMs(2025, 3, 15, 12, 0, 0, 0),     // 5: March of another year
        utcMs(2026, 11, 5, 8, 0, 0, 0),      // 6: November
        utcMs(2026, 3, 9, 8, 5, 3, 0),       // 7: March again
    };
    for (int64_t at : rowsAt) {
        insertRow(at);
    }
    struct Case {
        uint64_t month;
        uint64_t year;
        std::vector<uint64_t> ids;
    };
    Case const cases[] = {{3, 2026, {2, 3, 7}}, {2, 2026, {1}}, {4, 2026, {4}}, {3, 2025, {5}},
                          {11, 2026, {6}},      {12, 2026, {}}, {13, 2026, {}}};
    for (Case const& c : cases) {
        std::vector<HistoryRecord> records;
        ASSERT_EQ(db().getChargingHistoryMonthRecords(c.month, c.year, records), ErrorE::Ok);
        std::vector<uint64_t> ids;
        for (auto const& r : records) {
            ids.push_back(r.id);
        }
        EXPECT_EQ(ids, c.ids) << "month " << c.month << " of " << c.year;
    }
}

// The count is the number of rows; clearing deletes every finished row, sent or not, and keeps the
// row of a session still running, so its end still finds it.
TEST_F(HistoryStoreTest, CountAndClear)
{
    open();
    unsigned long count = 99;
    ASSERT_EQ(db().getChargingHistoryCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 0u);
    unsigned long const running = start();
    insertRow(kNowMs - kHourMs);
    insertRow(kNowMs - 2 * kHourMs);
    exec("UPDATE charging_reports SET sent = 1 WHERE id = 2;");
    ASSERT_EQ(db().getChargingHistoryCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 3u);
    LogCapture log;
    ASSERT_EQ(db().clearAllChargingRecords(), ErrorE::Ok);
    EXPECT_TRUE(log.has("info [Database] Clearing ALL charging records (developer action)"));
    EXPECT_EQ(rows("SELECT id, stop_reason FROM charging_reports;"),
              (Rows{{std::to_string(running), "in_progress"}}));
}

// The clean-up keeps 17520 h (730 days) of history counted from the UTC clock in whole seconds: a sent row
// that started exactly at the cut-off stays, one a millisecond earlier goes; a row the cloud never
// acknowledged stays however old it is.
TEST_F(HistoryStoreTest, CleanupCutOffToTheMillisecond)
{
    m_clock.setUtc(stl::time::Millis(kNowMs + 750)); // the stored clock reads whole seconds
    open();
    int64_t const cutOff = kNowMs - 17520 * kHourMs;
    insertRow(cutOff - 1);
    insertRow(cutOff);
    insertRow(cutOff + 1);
    insertRow(kNowMs);
    exec("UPDATE charging_reports SET sent = 1;");
    insertRow(cutOff - 5000); // unsent
    LogCapture log;
    ASSERT_EQ(db().cleanupChargingRecords(), ErrorE::Ok);
    EXPECT_TRUE(log.has("debug [Database] Cleaning up charging records older than " + std::to_string(cutOff)));
    EXPECT_EQ(rows("SELECT start_timestamp FROM charging_reports ORDER BY id;"),
              (Rows{{std::to_string(cutOff)}, {std::to_string(cutOff + 1)}, {std::to_string(kNowMs)},
                    {std::to_string(cutOff - 5000)}}));
}

// Column texts of any firmware read as enumerations: auth_by digits as the number itself, names in any
// spelling, the empty text as unknown; stop_reason by name, or a number up to 13, else unknown.
TEST_F(HistoryStoreTest, ColumnTextsReadAsEnumerations)
{
    struct Case {
        char const* authBy;
        AuthorizedByE source;
        char const* stopReason;
        StopReasonE reason;
    };
    Case const cases[] = {
        {"5", AuthorizedByE::Auto, "12", StopReasonE::EnergyLimitReached},
        {"RFID", AuthorizedByE::RFID, "14", StopReasonE::Unknown},
        {"", AuthorizedByE::Unknown, "someday", StopReasonE::Unknown},
        {"modbus", AuthorizedByE::ModbusTCP, "reboot", StopReasonE::Reboot},
        {"ocpp", AuthorizedByE::OCPP, "in_progress", StopReasonE::Unknown},
        {"12", static_cast<AuthorizedByE>(12), "0", StopReasonE::Unknown},
    };
    open();
    for (Case const& c : cases) {
        exec("DELETE FROM charging_reports;");
        exec(std::string("INSERT INTO charging_reports (start_timestamp, stop_timestamp, auth_by, stop_reason) VALUES "
                         "(1, 1, '") +
             c.authBy + "', '" + c.stopReason + "');");
        std::vector<HistoryRecord> page;
        ASSERT_EQ(db().getChargingHistoryPage(0, 1, page), ErrorE::Ok);
        ASSERT_EQ(page.size(), 1u);
        EXPECT_EQ(page[0].authorizedBy, c.source) << "auth_by '" << c.authBy << "'";
        EXPECT_EQ(page[0].stopReason, c.reason) << "stop_reason '" << c.stopReason << "'";
    }
}

// Texts from outside (card UID, token, transaction id, stop actor) are stored as they came: they are
// values of the statement, never part of its text.
TEST_F(HistoryStoreTest, TextsAreValuesNotStatements)
{
    open();
    std::string const hostile = "x'); DROP TABLE charging_reports; --";
    unsigned long id = 0;
    ASSERT_EQ(db().writeChargingStart(stl::String(hostile.c_str()), stl::String("t' OR '1'='1"), 0, "5",
                                      AuthorizedByE::Remote, id, 1, pricing()),
              ErrorE::Ok);
    ASSERT_EQ(db().updateLastChargingTransactionId("5' OR '1'='1", "boom"), ErrorE::Ok);
    ASSERT_EQ(db().updateLastCharging(id, 1, 0, 0, 0, 0, 0, 0, 0, StopReasonE::Remote, "a'b"), ErrorE::Ok);
    EXPECT_EQ(rows("SELECT rfid_uid, token, transaction_id, stop_actor FROM charging_reports;"),
              (Rows{{hostile, "t' OR '1'='1", "", "a'b"}}));
}

// A failing statement (here: the table is gone) gives ExecutionError, and a start that stored nothing
// leaves record id 0.
TEST_F(HistoryStoreTest, StatementFailuresGiveExecutionError)
{
    open();
    exec("ALTER TABLE charging_reports RENAME TO charging_reports_old;");
    LogCapture log;
    unsigned long id = 7;
    EXPECT_EQ(db().writeChargingStart("u", "t", 0, "1", AuthorizedByE::RFID, id, 1, pricing()),
              ErrorE::ExecutionError);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(db().updateLastCharging(1, 1, 0, 0, 0, 0, 0, 0, 0, StopReasonE::Local, ""), ErrorE::ExecutionError);
    EXPECT_EQ(db().updateLastChargingTransactionId("1", "2"), ErrorE::ExecutionError);
    EXPECT_EQ(db().finalizeInterruptedSession(1, kNowMs, StopReasonE::Reboot), ErrorE::ExecutionError);
    std::vector<HistoryRecord> records;
    EXPECT_EQ(db().getUnfinalisedSessions(records), ErrorE::ExecutionError);
    EXPECT_EQ(db().getChargingHistoryPage(0, 1, records), ErrorE::ExecutionError);
    EXPECT_EQ(db().getChargingHistoryMonthRecords(3, 2026, records), ErrorE::ExecutionError);
    unsigned long count = 5;
    EXPECT_EQ(db().getChargingHistoryCount(count), ErrorE::ExecutionError);
    EXPECT_EQ(db().clearAllChargingRecords(), ErrorE::ExecutionError);
    EXPECT_EQ(db().cleanupChargingRecords(), ErrorE::ExecutionError);
    EXPECT_TRUE(log.has("error [Database] Could not execute charging report query [1]"));
    EXPECT_TRUE(log.has("error [Database] Could not finalize interrupted session record 1 [1]"));
    EXPECT_TRUE(log.has("error [Database] Could not execute charging history count query [1]"));
}

// The history endpoints' record: times in ms, connected time in whole seconds (0 when the stop is not
// after the start), names for source and reason, the stop actor only when known, and the fee object.
TEST(HistoryRecordJson, Serialize)
{
    HistoryRecord record;
    record.id = 12;
    record.startTimestamp = 1773043503000;
    record.stopTimestamp = 1773043503000 + 3599999; // 3599.999 s
    record.chargingTime = 3000;
    record.token = "tok";
    record.startEnergy = 1000.5f;
    record.stopEnergy = 11000.25f;
    record.evseId = "305419896";
    record.evseInternalId = "305419896";
    record.authorizedBy = AuthorizedByE::Timer;
    record.strategyInfoAvailable = true;
    record.ecoEnergy = 2.5f;
    record.ecoTime = 10;
    record.normalTime = 20;
    record.boostEnergy = 4.0f;
    record.boostTime = 30;
    record.connectorId = 2;
    record.stopReason = StopReasonE::EvDisconnected;
    record.transactionId = "4711";
    record.pricePerKwh = 0.25f;
    record.feePerSession = 1.5f;
    record.feeCurrency = "EUR";
    record.feeOccupancyAfterChargingDone = 0.75f;
    record.feeOccupancyAfterChargingDoneSec = 600;
    record.feeOccupancyAfterSessionStart = 0.5f;
    record.feeOccupancyAfterSessionStartSec = 14400;

    nlohmann::json const expected = {
        {"start_timestamp", 1773043503000},
        {"stop_timestamp", 1773047102999},
        {"charging_time", 3000},
        {"connected_time", 3599},
        {"rfid_uid", ""},
        {"token", "tok"},
        {"start_energy", 1000.5},
        {"stop_energy", 11000.25},
        {"evse_id", "305419896"},
        {"authorized_by", "timer"},
        {"strategy_info_available", true},
        {"eko_energy", 2.5},
        {"eko_time", 10},
        {"normal_energy", 0.0},
        {"normal_time", 20},
        {"boost_energy", 4.0},
        {"boost_time", 30},
        {"connector_id", 2},
        {"stop_reason", "ev_disconnected"},
        {"transaction_id", "4711"},
        {"fee",
         {{"price_per_kwh", 0.25},
          {"per_session", 1.5},
          {"currency", "EUR"},
          {"occupancy_after_charging_done", 0.75},
          {"occupancy_after_charging_done_sec", 600},
          {"occupancy_after_session_start", 0.5},
          {"occupancy_after_session_start_sec", 14400}}}};
    EXPECT_EQ(record.serialize(), expected);

    record.stopActor = "ev";
    record.stopTimestamp = record.startTimestamp - 1;
    nlohmann::json const json = record.serialize();
    EXPECT_EQ(json["stop_actor"], "ev");
    EXPECT_EQ(json["connected_time"], 0);

    // Timestamps of a broken file: the span (1.8e16 s) is beyond 32 bits and written as the largest.
    record.startTimestamp = -9000000000000000000;
    record.stopTimestamp = 9000000000000000000;
    EXPECT_EQ(record.serialize()["connected_time"], 4294967295u);
    EXPECT_EQ(qelt::connectedSeconds(record.startTimestamp, record.stopTimestamp), 18000000000000000u);
}

} // namespace
