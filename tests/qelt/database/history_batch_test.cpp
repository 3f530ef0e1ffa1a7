// The unsent charging-history batch of the cloud updates, on a real station database file.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "station_database_fixture.h"
#include <sqlite3.h>

#include "log/logger.h"
#include "qelt/cp/internal_id.h"
#include "qelt/history_record.h"
#include "qelt/qelt_database.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace {

using nlohmann::json;
using qelt::QELTDatabase;
using qelt::cp::common::AuthorizedByE;
using qelt::cp::common::StopReasonE;
using stl::ErrorE;
using Rows = std::vector<std::vector<std::string>>;

int64_t const kNowMs = qelt::test::TestClock::kDefaultUtcSec * 1000;

using TempDir = qelt::test::ScratchDir;

using LogCapture = qelt::test::LogCapture;

// Runs statements on a file through a connection of its own, as older firmware wrote it.
void writeWithOwnConnection(std::string const& path, std::vector<std::string> const& statements)
{
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        throw std::runtime_error("open failed");
    }
    for (auto const& sql : statements) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            std::string const text = message != nullptr ? message : "?";
            sqlite3_free(message);
            sqlite3_close(db);
            throw std::runtime_error(text + " in: " + sql);
        }
    }
    sqlite3_close(db);
}

std::vector<uint64_t> idsOf(json const& batch)
{
    std::vector<uint64_t> ids;
    for (auto const& record : batch) {
        ids.push_back(record["internal_id"].get<uint64_t>());
    }
    return ids;
}

class HistoryBatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.file("database");
        qelt::setDatabasePath(m_path.c_str());
    }
    void TearDown() override { qelt::g_database.reset(); }

    void open() { ASSERT_EQ(db().open(), ErrorE::Ok); }
    static QELTDatabase& db() { return QELTDatabase::instance(); }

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
    // An unsent, closed row with internal id `internalId`, a metrics blob of blobLength characters (none
    // for 0) and the extra "column = value" assignments given.
    static void addRow(int64_t startMs, uint32_t internalId, size_t blobLength = 0, std::string const& set = "")
    {
        exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, stop_reason, internal_id, sent) VALUES (" +
             std::to_string(startMs) + ", " + std::to_string(startMs) + ", 'local', '" + std::to_string(internalId) +
             "', 0);");
        std::string const row = "(SELECT max(id) FROM charging_reports)";
        if (blobLength > 0) {
            exec("UPDATE charging_reports SET metrics_blob = substr(hex(zeroblob(" + std::to_string(blobLength) +
                 ")), 1, " + std::to_string(blobLength) +
                 "), metrics_format = 'cjson-gz-b64', metrics_version = 1, metrics_sample_count = 9 WHERE id = " +
                 row + ";");
        }
        if (!set.empty()) {
            exec("UPDATE charging_reports SET " + set + " WHERE id = " + row + ";");
        }
    }
    static json batch()
    {
        json out = json::object();
        EXPECT_EQ(db().getOldestUnsentChargingRecords(out), ErrorE::Ok);
        EXPECT_TRUE(out.is_array());
        return out;
    }
    static std::string sentOf(uint32_t internalId)
    {
        return value("SELECT sent FROM charging_reports WHERE internal_id = '" + std::to_string(internalId) + "';");
    }

    TempDir m_dir;
    std::string m_path;
    qelt::test::TestClock m_clock; // 2026-03-09 08:05:03 UTC
};

// Without an open database the batch is an empty array and every operation reports Ok; an empty list
// of confirmations returns at once, without even the "Not open" line.
TEST_F(HistoryBatchTest, ClosedDatabaseResults)
{
    LogCapture log;
    EXPECT_EQ(db().markChargingRecordsAsSent({}), ErrorE::Ok);
    EXPECT_EQ(log.text(), "");
    json out = {{"left", "over"}};
    EXPECT_EQ(db().getOldestUnsentChargingRecords(out), ErrorE::Ok);
    EXPECT_EQ(out, json::array());
    EXPECT_EQ(db().markChargingRecordsAsSent({1, 2}), ErrorE::Ok);
    EXPECT_EQ(db().markChargingRecordsAsUnsent(), ErrorE::Ok);
    EXPECT_TRUE(log.has("debug [Database] Marking all charging reports as unsent"));
    std::string const text = log.text();
    size_t notOpen = 0;
    for (size_t at = text.find("error [Database] Not open"); at != std::string::npos;
         at = text.find("error [Database] Not open", at + 1)) {
        ++notOpen;
    }
    EXPECT_EQ(notOpen, 3u);
}

// A batch holds the 20 oldest unsent rows, oldest start first, whatever order they were written in;
// confirming them lets the next batch carry the rest, and an empty queue gives an empty array.
TEST_F(HistoryBatchTest, TwentyOldestUnsentFirst)
{
    open();
    for (int i = 0; i < 25; ++i) {
        int const slot = (i * 7) % 25; // start times out of insertion order
        addRow(kNowMs + slot * 1000, 1000 + static_cast<uint32_t>(slot));
    }
    addRow(kNowMs - 5000, 999, 0, "sent = 1"); // older, but already accepted
    LogCapture log;
    json const first = batch();
    ASSERT_EQ(first.size(), 20u);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]["internal_id"], 1000 + i);
        EXPECT_EQ(first[i]["session_start_utc"], kNowMs / 1000 + static_cast<int64_t>(i));
    }
    // 20 records of 1024 bytes stay within 262144: nothing is capped
    EXPECT_FALSE(log.has("History batch capped"));

    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(first)), ErrorE::Ok);
    json const second = batch();
    EXPECT_EQ(idsOf(second), (std::vector<uint64_t>{1020, 1021, 1022, 1023, 1024}));
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(second)), ErrorE::Ok);
    EXPECT_EQ(batch(), json::array());
    EXPECT_TRUE(log.has("debug [Database] No data [0]"));
    EXPECT_EQ(value("SELECT count(*) FROM charging_reports WHERE sent = 0;"), "0");
}

// Beyond the first record, records are taken while 1024 bytes each plus the blobs they carry stay within
// 262144 bytes; the first is always taken; a blob over 524288 characters is left out (with a warning) and
// its record costs 1024.
TEST_F(HistoryBatchTest, ByteBudget)
{
    struct Case {
        std::vector<size_t> blobs;
        size_t records;
        std::vector<bool> carriesBlob;
    };
    Case const cases[] = {
        {{300000, 0, 0}, 1, {true}},                         // 301024 > budget, still sent alone
        {{100000, 100000, 100000}, 2, {true, true}},         // 202048 + 101024 > 262144
        {{130048, 130048, 0}, 2, {true, true}},              // exactly 262144, the next 1024 exceeds it
        {{524288, 0}, 1, {true}},                            // the largest blob carried
        {{524289, 0, 0}, 3, {false, false, false}},          // dropped: 3 x 1024
        {{0, 524289, 200000, 0}, 4, {false, false, true, false}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE("case with first blob " + std::to_string(c.blobs[0]));
        qelt::g_database.reset();
        std::filesystem::remove(m_path);
        std::filesystem::remove(m_path + "-wal");
        std::filesystem::remove(m_path + "-shm");
        open();
        for (size_t i = 0; i < c.blobs.size(); ++i) {
            addRow(kNowMs + static_cast<int64_t>(i) * 1000, 500 + static_cast<uint32_t>(i), c.blobs[i]);
        }
        LogCapture log;
        json const out = batch();
        ASSERT_EQ(out.size(), c.records);
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i]["internal_id"], 500 + i);
            EXPECT_EQ(out[i].contains("metrics_blob"), c.carriesBlob[i]) << "record " << i;
            EXPECT_EQ(out[i].contains("metrics_format"), c.carriesBlob[i]);
            EXPECT_EQ(out[i].contains("metrics_version"), c.carriesBlob[i]);
            EXPECT_EQ(out[i].contains("metrics_sample_count"), c.carriesBlob[i]);
            if (c.carriesBlob[i]) {
                EXPECT_EQ(out[i]["metrics_blob"].get<std::string>().size(), c.blobs[i]);
                EXPECT_EQ(out[i]["metrics_format"], "cjson-gz-b64");
                EXPECT_EQ(out[i]["metrics_sample_count"], 9);
            }
        }
        for (size_t i = 0; i < c.blobs.size(); ++i) {
            if (c.blobs[i] > qelt::METRICS_BLOB_MAX_BYTES) {
                EXPECT_TRUE(log.has("warning [Database] Charging record " + std::to_string(500 + i) + " carries a " +
                                    std::to_string(c.blobs[i]) + " byte metrics blob (limit 524288)"));
            }
        }
        EXPECT_EQ(log.has("History batch capped at " + std::to_string(c.records) + " records"),
                  c.records < c.blobs.size());
    }
}

// A cloud record: Unix seconds, connected time from stop minus start, numbers for the identifiers,
// null for empty texts, names for source and reason, the strategy split and the fee with its totals.
TEST_F(HistoryBatchTest, RecordFields)
{
    open();
    addRow(kNowMs, 305419896, 4,
           "stop_timestamp = " + std::to_string(kNowMs + 3600999) +
               ", rfid_uid = '04A1B2C3', token = '', charging_time = 3000, start_energy = 1000, stop_energy = 11000, "
               "evse_internal_id = '42', auth_by = '5', authorization_source_internal_id = '123', "
               "stop_reason = 'ev_disconnected', stop_actor = 'ev', eko_energy = 2.5, eko_time = 10, "
               "boost_energy = 7.5, price_per_kwh = 0.3, fee_per_session = 1.5, fee_currency = 'EUR', "
               "fee_occupancy_after_session_start = 0.5, fee_occupancy_after_charging_done_sec = 600");
    json const out = batch();
    ASSERT_EQ(out.size(), 1u);
    json const& r = out[0];
    EXPECT_EQ(r["internal_id"], 305419896u);
    EXPECT_EQ(r["rfid_uid"], "04A1B2C3");
    EXPECT_TRUE(r["token"].is_null());
    EXPECT_EQ(r["session_start_utc"], kNowMs / 1000);
    EXPECT_EQ(r["session_stop_utc"], (kNowMs + 3600999) / 1000);
    EXPECT_EQ(r["charging_time_sec"], 3000);
    EXPECT_EQ(r["connected_time_sec"], 3600);
    EXPECT_EQ(r["start_energy_wh"], 1000.0);
    EXPECT_EQ(r["stop_energy_wh"], 11000.0);
    EXPECT_EQ(r["evse_internal_id"], 42);
    EXPECT_EQ(r["authorized_by"], "auto");
    EXPECT_EQ(r["authorization_source_internal_id"], 123);
    EXPECT_EQ(r["stop_reason"], "ev_disconnected");
    EXPECT_EQ(r["stop_actor"], "ev");
    EXPECT_EQ(r["metrics_blob"], "0000");
    EXPECT_EQ(r["metrics_version"], 1);
    EXPECT_EQ(r["strategy_breakdown"], (json{{{"strategy", "eco"}, {"energy_wh", 2.5}, {"duration_sec", 10}},
                                             {{"strategy", "boost"}, {"energy_wh", 7.5}, {"duration_sec", 0}}}));
    json const& fee = r["fee"];
    EXPECT_NEAR(fee["price_per_kwh"].get<double>(), 0.3, 1e-6);
    EXPECT_NEAR(fee["price_per_kwh_total"].get<double>(), 3.0, 1e-5); // 0.3 per kWh x 10 kWh
    EXPECT_EQ(fee["per_session"], 1.5);
    EXPECT_EQ(fee["per_session_total"], 1.5);
    EXPECT_EQ(fee["currency"], "EUR");
    EXPECT_TRUE(fee["occupancy_after_charging_done"].is_null());
    EXPECT_TRUE(fee["occupancy_after_charging_done_total"].is_null());
    EXPECT_EQ(fee["occupancy_after_session_start"], 0.5);
    EXPECT_EQ(fee["occupancy_after_session_start_total"], 0.5);
    EXPECT_NEAR(fee["total"].get<double>(), 5.0, 1e-5); // 3.0 + 1.5 + 0.5
    EXPECT_EQ(fee.size(), 10u);
    EXPECT_EQ(r.size(), 20u); // the "_sec" pricing columns are not part of the record
}

// Row texts of any firmware become the cloud's values: stop reasons by name or number, unreadable
// source ids as null, a session without strategy split counted as boost, prices of 0 as null.
TEST_F(HistoryBatchTest, RecordVariants)
{
    struct Case {
        char const* set;
        char const* key;
        json expected;
    };
    Case const cases[] = {
        {"stop_reason = ''", "stop_reason", "unknown"},
        {"stop_reason = '14'", "stop_reason", "unknown"},
        {"stop_reason = '7'", "stop_reason", "power_loss"},
        {"stop_reason = 'someday'", "stop_reason", "someday"},
        {"stop_reason = 'in_progress'", "stop_reason", "in_progress"},
        {"authorization_source_internal_id = ''", "authorization_source_internal_id", nullptr},
        {"authorization_source_internal_id = 'abc'", "authorization_source_internal_id", nullptr},
        {"authorization_source_internal_id = '4294967296'", "authorization_source_internal_id", nullptr},
        {"auth_by = 'RFID'", "authorized_by", "rfid"},
        {"auth_by = ''", "authorized_by", "unknown"},
        {"start_energy = 1000, stop_energy = 1500", "strategy_breakdown",
         json{{{"strategy", "boost"}, {"energy_wh", 500.0}, {"duration_sec", 0}}}},
        {"start_energy = 1500, stop_energy = 1000, charging_time = 60", "strategy_breakdown",
         json{{{"strategy", "boost"}, {"energy_wh", 0.0}, {"duration_sec", 60}}}},
        {"start_energy = 1000, stop_energy = 1000", "strategy_breakdown", json::array()},
        {"normal_time = 5", "strategy_breakdown",
         json{{{"strategy", "normal"}, {"energy_wh", 0.0}, {"duration_sec", 5}}}},
        {"stop_timestamp = start_timestamp - 1000", "connected_time_sec", 0},
        // a broken file: (9e18 - -9e18) ms is 1.8e16 s, more than int64 holds in ms
        {"start_timestamp = -9000000000000000000, stop_timestamp = 9000000000000000000", "connected_time_sec",
         18000000000000000ull},
        {"rfid_uid = ''", "rfid_uid", nullptr},
    };
    open();
    for (Case const& c : cases) {
        exec("DELETE FROM charging_reports;");
        addRow(kNowMs, 77, 0, c.set);
        json const out = batch();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0][c.key], c.expected) << c.set;
        EXPECT_FALSE(out[0].contains("stop_actor")) << c.set;
    }

    // prices of 0: the price keys are null and the total holds the fees alone, or is null without any
    exec("DELETE FROM charging_reports;");
    addRow(kNowMs, 78, 0, "start_energy = 1000, stop_energy = 11000, fee_per_session = 2");
    addRow(kNowMs + 1000, 79, 0, "start_energy = 1000, stop_energy = 11000");
    json const out = batch();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0]["fee"]["price_per_kwh"].is_null());
    EXPECT_TRUE(out[0]["fee"]["price_per_kwh_total"].is_null());
    EXPECT_TRUE(out[0]["fee"]["currency"].is_null());
    EXPECT_EQ(out[0]["fee"]["total"], 2.0);
    EXPECT_TRUE(out[1]["fee"]["total"].is_null());
    EXPECT_TRUE(out[1]["fee"]["per_session_total"].is_null());
}

// A row that changes after its batch was read (a charging update, the final values, the metrics blob)
// stays unsent when the server confirms that batch, so its newer values travel with the next batch;
// unchanged rows of the same batch are marked sent.
TEST_F(HistoryBatchTest, RowChangedAfterReadStaysUnsent)
{
    open();
    unsigned long running = 0;
    unsigned long ended = 0;
    qelt::ChargingRecordPricing const pricing;
    ASSERT_EQ(db().writeChargingStart("A", "", 100, "1", AuthorizedByE::RFID, running, 1, pricing), ErrorE::Ok);
    ASSERT_EQ(db().writeChargingStart("B", "", 200, "2", AuthorizedByE::RFID, ended, 1, pricing), ErrorE::Ok);
    ASSERT_EQ(db().updateLastCharging(ended, 900, 0, 0, 700, 60, 0, 0, 60, StopReasonE::EvDisconnected, "ev"),
              ErrorE::Ok);
    addRow(kNowMs + 1000, 4242); // a closed row nobody touches
    json const first = batch();
    ASSERT_EQ(first.size(), 3u);

    m_clock.advance(stl::time::Sec(10));
    ASSERT_EQ(db().updateLastCharging(running, 150, 0, 0, 50, 10, 0, 0, 10, StopReasonE::Unknown, ""), ErrorE::Ok);
    db().updateChargingMetrics(static_cast<int64_t>(ended), "H4sIAAAA", "cjson-gz-b64", 1, 6);
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(first)), ErrorE::Ok);

    EXPECT_EQ(rows("SELECT id, sent FROM charging_reports ORDER BY id;"),
              (Rows{{std::to_string(running), "0"}, {std::to_string(ended), "0"}, {"3", "1"}}));
    json const second = batch();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0]["stop_energy_wh"], 150.0);
    EXPECT_EQ(second[1]["metrics_blob"], "H4sIAAAA");
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(second)), ErrorE::Ok);
    EXPECT_EQ(value("SELECT count(*) FROM charging_reports WHERE sent = 0;"), "0");
}

// Only rows of the last batch are confirmed: an id that was not in it, or a confirmation that arrives
// again, changes nothing; a request to resend everything makes every row unsent.
TEST_F(HistoryBatchTest, ConfirmationCoversTheLastBatchOnly)
{
    open();
    for (int i = 0; i < 22; ++i) {
        addRow(kNowMs + i * 1000, 100 + static_cast<uint32_t>(i));
    }
    json const first = batch();
    ASSERT_EQ(first.size(), 20u);
    ASSERT_EQ(db().markChargingRecordsAsSent({121}), ErrorE::Ok); // row 121 was not handed out
    EXPECT_EQ(sentOf(121), "0");
    ASSERT_EQ(db().markChargingRecordsAsSent({100, 101}), ErrorE::Ok);
    EXPECT_EQ(sentOf(100), "1");
    EXPECT_EQ(sentOf(102), "0");

    LogCapture log;
    ASSERT_EQ(db().markChargingRecordsAsUnsent(), ErrorE::Ok);
    EXPECT_TRUE(log.has("debug [Database] Marked all charging reports as unsent"));
    EXPECT_EQ(value("SELECT count(*) FROM charging_reports WHERE sent = 0;"), "22");
    EXPECT_EQ(idsOf(batch()).front(), 100u);
}

// Rows written before rows had internal ids (empty, NULL, unreadable or 0) get a distinct non-zero id
// when the file is opened, so the cloud can confirm them and the queue drains; rows with an id keep it.
TEST_F(HistoryBatchTest, OldRowsGetInternalIdsAndDrain)
{
    std::vector<std::string> statements = {
        "CREATE TABLE charging_reports (id INTEGER PRIMARY KEY AUTOINCREMENT, start_timestamp INTEGER NOT NULL, "
        "stop_timestamp INTEGER NOT NULL, rfid_uid TEXT DEFAULT '', token TEXT DEFAULT '', start_energy REAL "
        "DEFAULT 0.0, stop_energy REAL DEFAULT 0.0, evse_id INTEGER DEFAULT 0 NOT NULL, auth_by INTEGER DEFAULT 0 "
        "NOT NULL, sent INTEGER DEFAULT 0, internal_id TEXT DEFAULT '');"};
    for (int i = 0; i < 22; ++i) {
        statements.push_back("INSERT INTO charging_reports (start_timestamp, stop_timestamp, auth_by) VALUES (" +
                             std::to_string(kNowMs + i * 1000) + ", 0, 2);");
    }
    statements.push_back("INSERT INTO charging_reports (start_timestamp, stop_timestamp, internal_id) VALUES "
                         "(1, 1, NULL), (2, 2, 'abc'), (3, 3, '0'), (4, 4, '5555'), (5, 5, '-7');");
    writeWithOwnConnection(m_path, statements);

    open();
    Rows const ids = rows("SELECT internal_id FROM charging_reports ORDER BY id;");
    ASSERT_EQ(ids.size(), 27u);
    std::set<std::string> distinct;
    for (auto const& row : ids) {
        auto const id = qelt::cp::InternalId::fromString(stl::String(row[0].c_str()));
        ASSERT_TRUE(id.hasValue()) << row[0];
        EXPECT_TRUE(id.value().isValid());
        distinct.insert(row[0]);
    }
    EXPECT_EQ(distinct.size(), 27u);
    EXPECT_EQ(value("SELECT internal_id FROM charging_reports WHERE start_timestamp = 4;"), "5555");

    // every batch is confirmed in full until nothing is left
    for (int round = 0; round < 2; ++round) {
        json const out = batch();
        ASSERT_FALSE(out.empty()) << "round " << round;
        for (uint64_t id : idsOf(out)) {
            EXPECT_NE(id, 0u);
        }
        ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(out)), ErrorE::Ok);
    }
    EXPECT_EQ(batch(), json::array());

    // a row that still comes without a readable id is confirmed as the row it is
    addRow(kNowMs, 0, 0, "internal_id = ''");
    json const stray = batch();
    ASSERT_EQ(stray.size(), 1u);
    EXPECT_EQ(stray[0]["internal_id"], 0);
    ASSERT_EQ(db().markChargingRecordsAsSent(idsOf(stray)), ErrorE::Ok);
    EXPECT_EQ(batch(), json::array());
}

// A failing statement (the table is gone) gives ExecutionError and leaves an empty array.
TEST_F(HistoryBatchTest, StatementFailuresGiveExecutionError)
{
    open();
    addRow(kNowMs, 1);
    json const first = batch();
    ASSERT_EQ(first.size(), 1u);
    exec("ALTER TABLE charging_reports RENAME TO charging_reports_old;");
    LogCapture log;
    EXPECT_EQ(db().markChargingRecordsAsSent({1}), ErrorE::ExecutionError);
    EXPECT_TRUE(log.has("error [Database] Could not mark charging records as sent [1]"));
    json out = {1, 2};
    EXPECT_EQ(db().getOldestUnsentChargingRecords(out), ErrorE::ExecutionError);
    EXPECT_EQ(out, json::array());
    EXPECT_EQ(db().markChargingRecordsAsUnsent(), ErrorE::ExecutionError);
    EXPECT_TRUE(log.has("error [Database] Could not execute charging report query [1]"));
}

} // namespace
