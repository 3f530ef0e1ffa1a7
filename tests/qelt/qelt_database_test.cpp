#include "qelt/qelt_database.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "database/station_database_fixture.h"

namespace {

using qelt::QELTDatabase;

using TempDir = qelt::test::ScratchDir;


using Peer = qelt::test::PeerConnection;

// A value on the station's own connection (per-connection settings such as synchronous).
std::string ownValue(char const* sql)
{
    qelt::g_database->execute(std::string(sql));
    auto const rows = qelt::g_database->copy_result();
    return rows->empty() || rows->front().empty() ? "<none>" : rows->front().front();
}

std::vector<std::string> const kChargingReportColumns = {
    "id", "start_timestamp", "stop_timestamp", "charging_time", "rfid_uid", "token", "start_energy",
    "stop_energy", "evse_id", "auth_by", "strategy_info_avail", "eko_energy", "eko_time", "normal_energy",
    "normal_time", "boost_energy", "boost_time", "sent",
    // added by migrations of later firmware
    "connector_id", "stop_reason", "stop_actor", "internal_id", "evse_internal_id",
    "authorization_source_internal_id", "price_per_kwh", "fee_per_session", "fee_currency", "fee_per_kwh",
    "fee_occupancy_after_charging_done", "fee_occupancy_after_charging_done_sec",
    "fee_occupancy_after_session_start", "fee_occupancy_after_session_start_sec", "transaction_id",
    "metrics_blob", "metrics_format", "metrics_version", "metrics_sample_count"};
std::vector<std::string> const kAuthTimerColumns = {"id",      "start_time", "stop_time",    "day_of_week", "enable",
                                                    "updated", "uuid",       "sync_version", "name"};
std::vector<std::string> const kRfidCardColumns = {
    "id",      "uid",      "name",    "added_at",  "expire_at",    "last_use_at",     "last_session_energy",
    "overall_energy",      "energy_credit", "use_energy_credit", "expires", "suspended", "updated",
    "uuid",    "sync_version", "card_technology", "desfire_version"};
std::vector<std::string> const kSunsetDataColumns = {"id",           "last_fetch_time", "last_success_time",
                                                     "location_lat", "location_lng",    "sunrise_hour",
                                                     "sunrise_minute", "sunset_hour",   "sunset_minute"};
std::vector<std::string> const kTombstoneColumns = {"id", "entity_type", "internal_id", "deleted_at_utc",
                                                    "sync_version"};

class QELTDatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_path = m_dir.file("database");
        qelt::setDatabasePath(m_path.c_str());
    }
    void TearDown() override { qelt::g_database.reset(); }

    // Closes the station's connection, as a restart of the process would.
    void restart() { qelt::g_database.reset(); }

    TempDir m_dir;
    std::string m_path;
};

// Opening in an empty directory creates the file with the five tables and every column, each in its
// declared order (37 history, 9 timer, 17 card columns).
TEST_F(QELTDatabaseTest, FreshFileHasFullSchema)
{
    ASSERT_FALSE(std::filesystem::exists(m_path));
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    ASSERT_TRUE(std::filesystem::exists(m_path));
    Peer peer(m_path);
    EXPECT_EQ(peer.columns("charging_reports"), kChargingReportColumns);
    EXPECT_EQ(peer.columns("auth_timers"), kAuthTimerColumns);
    EXPECT_EQ(peer.columns("rfid_cards"), kRfidCardColumns);
    EXPECT_EQ(peer.columns("sunset_data"), kSunsetDataColumns);
    EXPECT_EQ(peer.columns("tombstones"), kTombstoneColumns);
    EXPECT_EQ(kChargingReportColumns.size(), 37u);
    EXPECT_EQ(kRfidCardColumns.size(), 17u);
    EXPECT_EQ(kAuthTimerColumns.size(), 9u);
    EXPECT_EQ(peer.value("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('charging_reports', "
                         "'auth_timers', 'rfid_cards', 'sunset_data', 'tombstones');"),
              "5");
}

// The file runs in WAL mode (persistent, seen by any other connection, with its "-wal" and "-shm" side
// files), and the station's connection runs with synchronous NORMAL (1) and a 5000 ms busy time-out.
TEST_F(QELTDatabaseTest, ConnectionTuning)
{
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    Peer peer(m_path);
    EXPECT_EQ(peer.value("PRAGMA journal_mode;"), "wal");
    EXPECT_TRUE(std::filesystem::exists(m_path + "-wal"));
    EXPECT_TRUE(std::filesystem::exists(m_path + "-shm"));
    EXPECT_EQ(ownValue("PRAGMA synchronous;"), "1");
    EXPECT_EQ(ownValue("PRAGMA busy_timeout;"), "5000");
    EXPECT_EQ(ownValue("PRAGMA journal_mode;"), "wal");
}

// The sqlite3 command-line tool, an independent reader, sees the WAL journal and the five tables.
TEST_F(QELTDatabaseTest, SqliteToolSeesTheFile)
{
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "sqlite3 tool not installed";
    }
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    std::string const command = "sqlite3 '" + m_path +
                                "' \"PRAGMA journal_mode;\" "
                                "\"SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE "
                                "type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name);\"";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        output += buffer;
    }
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(output, "wal\nauth_timers,charging_reports,rfid_cards,sunset_data,tombstones\n");
}

// A file of older firmware is upgraded in place: every row survives with its values, the missing columns
// appear with their defaults, and numbers and old spellings in auth_by become source names while unknown
// numbers and names already in place stay.
TEST_F(QELTDatabaseTest, OlderFileIsUpgradedInPlace)
{
    {
        Peer old(m_path);
        old.exec("CREATE TABLE charging_reports (id INTEGER PRIMARY KEY AUTOINCREMENT, start_timestamp INTEGER "
                 "NOT NULL, stop_timestamp INTEGER NOT NULL, rfid_uid TEXT DEFAULT '', token TEXT DEFAULT '', "
                 "start_energy REAL DEFAULT 0.0, stop_energy REAL DEFAULT 0.0, evse_id INTEGER DEFAULT 0 NOT "
                 "NULL, auth_by INTEGER DEFAULT 0 NOT NULL, sent INTEGER DEFAULT 0);");
        old.exec("CREATE TABLE auth_timers (id INTEGER PRIMARY KEY AUTOINCREMENT, start_time INTEGER NOT NULL, "
                 "stop_time INTEGER NOT NULL, day_of_week INTEGER NOT NULL, enable INTEGER NOT NULL);");
        old.exec("CREATE TABLE rfid_cards (id INTEGER PRIMARY KEY AUTOINCREMENT, uid TEXT NOT NULL, name TEXT "
                 "DEFAULT '', added_at INTEGER NOT NULL, expire_at INTEGER DEFAULT 0, last_use_at INTEGER "
                 "DEFAULT 0, last_session_energy INTEGER DEFAULT 0, overall_energy INTEGER DEFAULT 0);");
        old.exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, rfid_uid, token, start_energy, "
                 "stop_energy, evse_id, auth_by, sent) VALUES "
                 "(1000, 2000, 'AA01', 'tok1', 10.5, 20.25, 7, 2, 1), "
                 "(1001, 2001, '', '', 0, 0, 7, 'RFID', 0), "
                 "(1002, 2002, '', '', 0, 0, 7, 12, 0), "
                 "(1003, 2003, '', '', 0, 0, 7, 0, 0), "
                 "(1004, 2004, '', '', 0, 0, 7, 'Modbus', 0), "
                 "(1005, 2005, '', '', 0, 0, 7, 'modbus', 0), "
                 "(1006, 2006, '', '', 0, 0, 7, 'ocpp', 0), "
                 "(1007, 2007, '', '', 0, 0, 7, 8, 0), "
                 "(1008, 2008, '', '', 0, 0, 7, 'NotCharging', 0), "
                 "(1009, 2009, '', '', 0, 0, 7, 'Something', 0), "
                 "(1010, 2010, '', '', 0, 0, 7, -1, 0);");
        old.exec("INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable) VALUES (480, 1020, 31, 1);");
        old.exec("INSERT INTO rfid_cards (uid, name, added_at, overall_energy) VALUES ('04A1B2', 'O''Neil', "
                 "1700000000000, 12345);");
    }
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    Peer peer(m_path);
    EXPECT_EQ(peer.columns("charging_reports").size(), 37u);
    EXPECT_EQ(peer.columns("auth_timers"), kAuthTimerColumns);
    EXPECT_EQ(peer.columns("rfid_cards").size(), 17u);
    EXPECT_EQ(peer.columns("sunset_data"), kSunsetDataColumns);
    EXPECT_EQ(peer.columns("tombstones"), kTombstoneColumns);

    std::map<std::string, std::string> const expectedAuthBy = {
        {"1000", "rfid"},   {"1001", "rfid"},         {"1002", "12"},           {"1003", "unknown"},
        {"1004", "modbus_tcp"}, {"1005", "modbus_tcp"}, {"1006", "ocpp"},        {"1007", "ocpp"},
        {"1008", "not_charging"}, {"1009", "Something"}, {"1010", "-1"}};
    auto const reports = peer.rows("SELECT start_timestamp, auth_by FROM charging_reports ORDER BY id;");
    ASSERT_EQ(reports.size(), expectedAuthBy.size());
    for (auto const& row : reports) {
        EXPECT_EQ(row[1], expectedAuthBy.at(row[0])) << "row started at " << row[0];
    }
    EXPECT_EQ(peer.rows("SELECT stop_timestamp, rfid_uid, token, start_energy, stop_energy, evse_id, sent, "
                        "charging_time, connector_id, stop_reason, stop_actor, internal_id <> '', eko_energy, eko_time, "
                        "fee_currency, price_per_kwh, transaction_id, metrics_blob, metrics_version, "
                        "strategy_info_avail FROM charging_reports WHERE start_timestamp = 1000;"),
              (std::vector<std::vector<std::string>>{{"2000", "AA01", "tok1", "10.5", "20.25", "7", "1", "0", "0",
                                                      "unknown", "", "1", "0.0", "0", "", "0.0", "", "", "0", "0"}}));
    EXPECT_EQ(peer.rows("SELECT start_time, stop_time, day_of_week, enable, updated, uuid, sync_version, name "
                        "FROM auth_timers;"),
              (std::vector<std::vector<std::string>>{{"480", "1020", "31", "1", "1", "", "0", ""}}));
    EXPECT_EQ(peer.rows("SELECT uid, name, added_at, overall_energy, energy_credit, expires, suspended, updated, "
                        "card_technology, desfire_version, sync_version FROM rfid_cards;"),
              (std::vector<std::vector<std::string>>{
                  {"04A1B2", "O'Neil", "1700000000000", "12345", "0", "0", "0", "1", "uid_only", "", "0"}}));
}

// Once auth_by holds names, later starts rewrite nothing: no row of the history is updated again.
TEST_F(QELTDatabaseTest, AuthByRewriteTouchesNothingOnLaterStarts)
{
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    {
        Peer peer(m_path);
        peer.exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, auth_by) VALUES (1, 2, 3), "
                  "(3, 4, 'rfid'), (5, 6, 42);");
        // A file of firmware before the one-time history steps.
        peer.exec("PRAGMA user_version = 0;");
    }
    restart();
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    {
        Peer peer(m_path);
        EXPECT_EQ(peer.rows("SELECT auth_by FROM charging_reports ORDER BY id;"),
                  (std::vector<std::vector<std::string>>{{"timer"}, {"rfid"}, {"42"}}));
        peer.exec("CREATE TABLE updates (n INTEGER);");
        peer.exec("CREATE TRIGGER count_updates AFTER UPDATE ON charging_reports BEGIN INSERT INTO updates "
                  "VALUES (1); END;");
    }
    restart();
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    Peer peer(m_path);
    EXPECT_EQ(peer.value("SELECT count(*) FROM updates;"), "0");
}

// The one-time history steps (auth_by names, internal ids for old rows) run on the first start of a file
// and are recorded in its user version; later starts skip them, so old-form rows written afterwards (by
// hand, or by older firmware) stay as they are.
TEST_F(QELTDatabaseTest, OneTimeHistoryStepsRunOnce)
{
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    {
        Peer peer(m_path);
        peer.exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, auth_by, internal_id) "
                  "VALUES (1, 2, 2, '');");
        peer.exec("PRAGMA user_version = 0;");
    }
    restart();
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    {
        Peer peer(m_path);
        EXPECT_EQ(peer.value("PRAGMA user_version;"), "1");
        EXPECT_EQ(peer.value("SELECT auth_by FROM charging_reports WHERE id = 1;"), "rfid");
        EXPECT_NE(peer.value("SELECT internal_id FROM charging_reports WHERE id = 1;"), "");
        peer.exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, auth_by, internal_id) "
                  "VALUES (3, 4, 2, '');");
    }
    restart();
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    Peer peer(m_path);
    EXPECT_EQ(peer.rows("SELECT auth_by, internal_id FROM charging_reports WHERE id = 2;"),
              (std::vector<std::vector<std::string>>{{"2", ""}}));
}

// The history and card look-ups that run under the database lock use indexes made at open, not scans.
TEST_F(QELTDatabaseTest, LookUpsUseIndexes)
{
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    Peer peer(m_path);
    char const* const statements[] = {
        "UPDATE rfid_cards SET last_use_at = 1 WHERE uuid = '7';",
        ("UPDATE charging_reports SET transaction_id = '1' WHERE evse_internal_id = '9' AND stop_reason = "
         "'in_progress';"),
        "SELECT * FROM charging_reports WHERE stop_reason = 'in_progress' ORDER BY id DESC;",
        "SELECT * FROM rfid_cards WHERE uid = '04A1';",
        "SELECT id, uid, name FROM rfid_cards WHERE uid = '04A1' LIMIT 1;",
        "SELECT id, uid, name FROM rfid_cards WHERE uuid = '7' LIMIT 1;",
        "UPDATE rfid_cards SET name = 'x', updated = 1 WHERE uid = '04A1';",
        "DELETE FROM rfid_cards WHERE uid = '04A1';",
    };
    for (char const* statement : statements) {
        std::string plan;
        for (auto const& row : peer.rows(std::string("EXPLAIN QUERY PLAN ") + statement)) {
            plan += row.back() + "\n";
        }
        EXPECT_NE(plan.find("USING INDEX"), std::string::npos) << statement << "\n" << plan;
        EXPECT_EQ(plan.find("SCAN"), std::string::npos) << statement << "\n" << plan;
    }
}

// A second open while the connection is open answers Ok and runs nothing: not even the file at a new
// path is created.
TEST_F(QELTDatabaseTest, SecondOpenDoesNothing)
{
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    std::string const other = m_dir.file("other");
    qelt::setDatabasePath(other.c_str());
    EXPECT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    EXPECT_FALSE(std::filesystem::exists(other));
}

// A file that cannot be created is FileNotOpen and leaves the connection closed; a later open with a
// usable path succeeds.
TEST_F(QELTDatabaseTest, UnopenableFile)
{
    std::string const missing = m_dir.file("no-such-dir") + "/database";
    qelt::setDatabasePath(missing.c_str());
    EXPECT_EQ(QELTDatabase::instance().open(), stl::ErrorE::FileNotOpen);
    ASSERT_FALSE(qelt::g_database.isNull());
    EXPECT_FALSE(qelt::g_database->isOpen());
    qelt::setDatabasePath(m_path.c_str());
    EXPECT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
}

// A table step that fails ends the preparation with ExecutionError; the tables before it stay prepared
// and the later ones are not created.
TEST_F(QELTDatabaseTest, FailingTableStepStopsPreparation)
{
    {
        Peer old(m_path);
        old.exec("CREATE VIEW rfid_cards AS SELECT 1 AS uid;");
    }
    EXPECT_EQ(QELTDatabase::instance().open(), stl::ErrorE::ExecutionError);
    Peer peer(m_path);
    EXPECT_EQ(peer.columns("charging_reports").size(), 37u);
    EXPECT_EQ(peer.columns("auth_timers").size(), 9u);
    EXPECT_TRUE(peer.columns("sunset_data").empty());
    EXPECT_TRUE(peer.columns("tombstones").empty());
}

// A file that is not a database is refused when the tables are prepared.
TEST_F(QELTDatabaseTest, NotADatabase)
{
    FILE* file = std::fopen(m_path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::string const junk(8192, 'x');
    std::fwrite(junk.data(), 1, junk.size(), file);
    std::fclose(file);
    EXPECT_EQ(QELTDatabase::instance().open(), stl::ErrorE::ExecutionError);
}

// Adding a column needs the database object; without it the answer is InvalidState.
TEST(QELTDatabaseColumnTest, AddColumnWithoutDatabase)
{
    qelt::g_database.reset();
    EXPECT_EQ(QELTDatabase::instance().addColumnIfMissing(stl::String("t"), stl::String("c"), 0ul),
              stl::ErrorE::InvalidState);
}

// A missing column is added once with its typed default (REAL written with six decimals); a present one
// is left alone; the name lookup is case-sensitive.
TEST_F(QELTDatabaseTest, AddColumnIfMissing)
{
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    QELTDatabase& db = QELTDatabase::instance();
    stl::String const table("tombstones");
    EXPECT_EQ(db.addColumnIfMissing(table, stl::String("extra_n"), 42ul), stl::ErrorE::Ok);
    EXPECT_EQ(db.addColumnIfMissing(table, stl::String("extra_r"), 1.5f), stl::ErrorE::Ok);
    EXPECT_EQ(db.addColumnIfMissing(table, stl::String("extra_t"), stl::String("'x'")), stl::ErrorE::Ok);
    EXPECT_EQ(db.addColumnIfMissing(table, stl::String("extra_n"), 7ul), stl::ErrorE::Ok);
    Peer peer(m_path);
    auto const info = peer.rows("PRAGMA table_info(tombstones);");
    ASSERT_EQ(info.size(), kTombstoneColumns.size() + 3);
    EXPECT_EQ(info[5][1], "extra_n");
    EXPECT_EQ(info[5][2], "INTEGER");
    EXPECT_EQ(info[5][4], "42");
    EXPECT_EQ(info[6][2], "REAL");
    EXPECT_EQ(info[6][4], "1.500000");
    EXPECT_EQ(info[7][2], "TEXT");
    EXPECT_EQ(info[7][4], "'x'");
    EXPECT_TRUE(qelt::checkColumnExists(*qelt::g_database, table, stl::String("extra_n")));
    EXPECT_FALSE(qelt::checkColumnExists(*qelt::g_database, table, stl::String("EXTRA_N")));
    EXPECT_FALSE(qelt::checkColumnExists(*qelt::g_database, stl::String("no_table"), stl::String("id")));
}

// Names and defaults spliced into ALTER TABLE must be plain names and literals; anything else is refused
// before a statement runs.
TEST_F(QELTDatabaseTest, AddColumnRefusesUnsafeText)
{
    ASSERT_EQ(QELTDatabase::instance().open(), stl::ErrorE::Ok);
    QELTDatabase& db = QELTDatabase::instance();
    struct Case {
        char const* table;
        char const* column;
        char const* defaultText;
    };
    Case const cases[] = {
        {"tombstones; DROP TABLE rfid_cards", "c", "''"},
        {"tombstones", "c INTEGER; DROP TABLE rfid_cards", "''"},
        {"tombstones", "1c", "''"},
        {"tombstones", "", "''"},
        {"tombstones", "c", "''); DROP TABLE rfid_cards; --'"},
        {"tombstones", "c", "0; DROP TABLE rfid_cards"},
        {"tombstones", "c", ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(db.addColumnIfMissing(stl::String(c.table), stl::String(c.column), stl::String(c.defaultText)),
                  stl::ErrorE::InvalidArgument)
            << c.table << " / " << c.column << " / " << c.defaultText;
    }
    Peer peer(m_path);
    EXPECT_EQ(peer.columns("tombstones"), kTombstoneColumns);
    EXPECT_EQ(peer.columns("rfid_cards"), kRfidCardColumns);
}

} // namespace
