#include "qelt/qelt_database.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "database/store_common.h"
#include "log/logger.h"

namespace qelt {

stl::UniquePtr<SQLITE3> g_database;
stl::Mutex g_lock{stl::String("Database")};

namespace {

// The file the open connection reads and writes, when it runs in WAL mode (else empty), and the
// connection it belongs to; both under g_lock.
std::string g_readPath;
SQLITE3 const* g_readPathOwner = nullptr;

// Connections for reads outside g_lock; each is used by one thread at a time, under its mutex.
struct ReadConnection {
    std::mutex mutex;
    std::unique_ptr<SQLITE3> connection;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};
// Page reads of the HTTP API run side by side on these; more would only hold more page caches.
constexpr std::size_t kReadConnections = 4;
ReadConnection g_readConnections[kReadConnections];
std::atomic<std::size_t> g_nextReadConnection{0};
// Page cache of one of them [KiB]: the reads are pages of a few dozen rows.
constexpr int kReadCacheKiB = 512;

// Runs the read on the station's own connection, under g_lock.
stl::ErrorE readUnderLock(SQLITE3_QUERY& query, char const* failed, stl::ErrorE closed, SQLITE3::Rows& rows,
                          SQLITE3::ColumnNames& columnNames)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!store::databaseOpen()) {
        return closed;
    }
    if (g_database->execute(query) != 0) {
        g_database->perror();
        LOG_ERROR(fmt::runtime(failed), 1);
        return stl::ErrorE::ExecutionError;
    }
    g_database->take_result(rows, columnNames);
    return stl::ErrorE::Ok;
}

char const* const kChargingReports = "charging_reports";
char const* const kAuthTimers = "auth_timers";
char const* const kRfidCards = "rfid_cards";
char const* const kSunsetData = "sunset_data";
char const* const kTombstones = "tombstones";

char const* const kCreateChargingReports =
    "CREATE TABLE IF NOT EXISTS charging_reports ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "start_timestamp INTEGER NOT NULL, "
    "stop_timestamp INTEGER NOT NULL, "
    "charging_time INTEGER DEFAULT 0, "
    "rfid_uid TEXT DEFAULT '', "
    "token TEXT DEFAULT '', "
    "start_energy REAL DEFAULT 0.0, "
    "stop_energy REAL DEFAULT 0.0, "
    "evse_id INTEGER DEFAULT 0 NOT NULL, "
    "auth_by INTEGER DEFAULT 0 NOT NULL, "
    "strategy_info_avail INTEGER DEFAULT 0, "
    "eko_energy REAL DEFAULT 0.0, "
    "eko_time INTEGER DEFAULT 0, "
    "normal_energy REAL DEFAULT 0.0, "
    "normal_time INTEGER DEFAULT 0, "
    "boost_energy REAL DEFAULT 0.0, "
    "boost_time INTEGER DEFAULT 0, "
    "sent INTEGER DEFAULT 0);";

char const* const kCreateAuthTimers =
    "CREATE TABLE IF NOT EXISTS auth_timers ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "start_time INTEGER NOT NULL, "
    "stop_time INTEGER NOT NULL, "
    "day_of_week INTEGER NOT NULL, "
    "enable INTEGER NOT NULL, "
    "updated INTEGER DEFAULT 1);";

char const* const kCreateRfidCards =
    "CREATE TABLE IF NOT EXISTS rfid_cards ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "uid TEXT NOT NULL, "
    "name TEXT DEFAULT '', "
    "added_at INTEGER NOT NULL, "
    "expire_at INTEGER DEFAULT 0, "
    "last_use_at INTEGER DEFAULT 0, "
    "last_session_energy INTEGER DEFAULT 0, "
    "overall_energy INTEGER DEFAULT 0, "
    "energy_credit INTEGER DEFAULT 0, "
    "use_energy_credit INTEGER DEFAULT 0, "
    "expires INTEGER DEFAULT 0, "
    "suspended INTEGER DEFAULT 0, "
    "updated INTEGER DEFAULT 1);";

char const* const kCreateSunsetData =
    "CREATE TABLE IF NOT EXISTS sunset_data ("
    "id INTEGER PRIMARY KEY CHECK (id = 1), "
    "last_fetch_time INTEGER DEFAULT 0, "
    "last_success_time INTEGER DEFAULT 0, "
    "location_lat REAL DEFAULT 0.0, "
    "location_lng REAL DEFAULT 0.0, "
    "sunrise_hour INTEGER DEFAULT 6, "
    "sunrise_minute INTEGER DEFAULT 0, "
    "sunset_hour INTEGER DEFAULT 20, "
    "sunset_minute INTEGER DEFAULT 0);";

char const* const kCreateTombstones =
    "CREATE TABLE IF NOT EXISTS tombstones ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "entity_type TEXT NOT NULL, "
    "internal_id INTEGER NOT NULL, "
    "deleted_at_utc INTEGER NOT NULL, "
    "sync_version INTEGER NOT NULL);";

// Numbers and the old spellings that older firmware stored in "auth_by" become the source names; rows
// that already hold names, and integers without a name, are not touched.
char const* const kNormaliseAuthBy =
    "UPDATE charging_reports SET auth_by = CASE "
    "WHEN typeof(auth_by) = 'integer' THEN CASE auth_by "
    "WHEN 0 THEN 'unknown' WHEN 1 THEN 'not_charging' WHEN 2 THEN 'rfid' WHEN 3 THEN 'timer' "
    "WHEN 4 THEN 'remote' WHEN 5 THEN 'auto' WHEN 6 THEN 'modbus_tcp' WHEN 7 THEN 'mqtt' "
    "WHEN 8 THEN 'ocpp' END "
    "ELSE CASE auth_by "
    "WHEN 'Unknown' THEN 'unknown' WHEN 'NotCharging' THEN 'not_charging' WHEN 'RFID' THEN 'rfid' "
    "WHEN 'Timer' THEN 'timer' WHEN 'Remote' THEN 'remote' WHEN 'Auto' THEN 'auto' "
    "WHEN 'Modbus' THEN 'modbus_tcp' WHEN 'modbus' THEN 'modbus_tcp' WHEN 'MQTT' THEN 'mqtt' "
    "WHEN 'OCPP' THEN 'ocpp' END "
    "END "
    "WHERE (typeof(auth_by) = 'integer' AND auth_by BETWEEN 0 AND 8) "
    "OR (typeof(auth_by) = 'text' AND auth_by IN "
    "('Unknown', 'NotCharging', 'RFID', 'Timer', 'Remote', 'Auto', 'Modbus', 'modbus', 'MQTT', 'OCPP'));";

// A column that later firmware added to a table, with its default as written in ALTER TABLE.
struct AddedColumn {
    char const* name;
    SQLite3TypeE type;
    char const* defaultText;
    char const* failureMessage; // logged when adding it fails; null: only addColumnIfMissing's own
};

char const* const kReportColumnFailed = "[Database] Could not add column to charging report table";

AddedColumn const kChargingReportColumns[] = {
    {"strategy_info_avail", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"eko_energy", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"eko_time", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"normal_energy", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"normal_time", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"boost_energy", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"boost_time", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"charging_time", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"connector_id", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"stop_reason", SQLite3TypeE::Text, "'unknown'", kReportColumnFailed},
    {"stop_actor", SQLite3TypeE::Text, "''", kReportColumnFailed},
    {"internal_id", SQLite3TypeE::Text, "''", kReportColumnFailed},
    {"evse_internal_id", SQLite3TypeE::Text, "''", kReportColumnFailed},
    {"authorization_source_internal_id", SQLite3TypeE::Text, "''", kReportColumnFailed},
    {"price_per_kwh", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"fee_per_session", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"fee_currency", SQLite3TypeE::Text, "''", kReportColumnFailed},
    {"fee_per_kwh", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"fee_occupancy_after_charging_done", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"fee_occupancy_after_charging_done_sec", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"fee_occupancy_after_session_start", SQLite3TypeE::Real, "0.000000", kReportColumnFailed},
    {"fee_occupancy_after_session_start_sec", SQLite3TypeE::Integer, "0", kReportColumnFailed},
    {"transaction_id", SQLite3TypeE::Text, "''",
     "[Database] Could not add transaction_id column to charging report table"},
    {"metrics_blob", SQLite3TypeE::Text, "''", "[Database] Could not add metrics_blob column to charging report table"},
    {"metrics_format", SQLite3TypeE::Text, "''",
     "[Database] Could not add metrics_format column to charging report table"},
    {"metrics_version", SQLite3TypeE::Integer, "0",
     "[Database] Could not add metrics_version column to charging report table"},
    {"metrics_sample_count", SQLite3TypeE::Integer, "0",
     "[Database] Could not add metrics_sample_count column to charging report table"},
};

AddedColumn const kAuthTimerColumns[] = {
    {"updated", SQLite3TypeE::Integer, "1", nullptr},
    {"uuid", SQLite3TypeE::Text, "''", nullptr},
    {"sync_version", SQLite3TypeE::Integer, "0", nullptr},
    {"name", SQLite3TypeE::Text, "''", nullptr},
};

AddedColumn const kRfidCardColumns[] = {
    {"energy_credit", SQLite3TypeE::Integer, "0", nullptr},
    {"use_energy_credit", SQLite3TypeE::Integer, "0", nullptr},
    {"expires", SQLite3TypeE::Integer, "0", nullptr},
    {"suspended", SQLite3TypeE::Integer, "0", nullptr},
    {"updated", SQLite3TypeE::Integer, "1", nullptr},
    {"uuid", SQLite3TypeE::Text, "''", nullptr},
    {"sync_version", SQLite3TypeE::Integer, "0", nullptr},
    {"card_technology", SQLite3TypeE::Text, "'uid_only'", nullptr},
    {"desfire_version", SQLite3TypeE::Text, "''", nullptr},
};

// The messages of one table's preparation step.
struct TableStep {
    char const* table;
    char const* createStatement;
    char const* opening;
    char const* creationFailed;
    char const* commitFailed;
    char const* closing;
};

TableStep const kChargingReportStep = {
    kChargingReports,
    kCreateChargingReports,
    "[Database] Preparing ChargingReport table .. ",
    "[Database] Could not execute charging report table creation query [{}]",
    "[Database] Could not commit charging report table [{}]",
    "[Database] Charging report table prepared"};
TableStep const kAuthTimerStep = {kAuthTimers,
                                  kCreateAuthTimers,
                                  "[Database] Preparing auth timers table .. ",
                                  "[Database] Could not execute auth timers table creation query [{}]",
                                  "[Database] Could not commit auth timers table [{}]",
                                  "[Database] Auth timers table prepared"};
TableStep const kRfidCardStep = {kRfidCards,
                                 kCreateRfidCards,
                                 "[Database] Preparing RFID card table .. ",
                                 "[Database] Could not execute RFID card table creation query [{}]",
                                 "[Database] Could not commit RFID card table [{}]",
                                 "[Database] RFID card table prepared"};
TableStep const kSunsetDataStep = {kSunsetData,
                                   kCreateSunsetData,
                                   "[Database] Preparing sunset data table .. ",
                                   "[Database] Could not execute sunset data table creation query [{}]",
                                   "[Database] Could not commit sunset data table [{}]",
                                   "[Database] Sunset data table prepared"};
TableStep const kTombstoneStep = {kTombstones,
                                  kCreateTombstones,
                                  "[Database] Preparing tombstones table .. ",
                                  "[Database] Could not execute tombstones table creation query [{}]",
                                  "[Database] Could not commit tombstones table [{}]",
                                  "[Database] Tombstones table prepared"};

// CREATE TABLE IF NOT EXISTS and its commit.
stl::ErrorE createTable(SQLITE3& database, TableStep const& step)
{
    LOG_DEBUG(fmt::runtime(step.opening));
    SQLITE3_QUERY create(step.createStatement);
    if (database.execute(create) != 0) {
        database.perror();
        LOG_ERROR(fmt::runtime(step.creationFailed), 1);
        return stl::ErrorE::ExecutionError;
    }
    if (database.commit() != 0) {
        database.perror();
        LOG_ERROR(fmt::runtime(step.commitFailed), 1);
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE prepareTable(TableStep const& step, AddedColumn const* columns, size_t columnCount)
{
    if (g_database.isNull()) {
        LOG_ERROR("[Database] Not open");
        return stl::ErrorE::InvalidState;
    }
    SQLITE3& database = *g_database;
    stl::ErrorE result = createTable(database, step);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    for (size_t i = 0; i < columnCount; ++i) {
        AddedColumn const& column = columns[i];
        result = addColumnIfMissing(database, stl::String(step.table), column.type, stl::String(column.name),
                                    stl::String(column.defaultText));
        if (result != stl::ErrorE::Ok) {
            if (column.failureMessage != nullptr) {
                LOG_ERROR(fmt::runtime(column.failureMessage));
            }
            return result;
        }
    }
    return stl::ErrorE::Ok;
}

// The file's user version once the one-time history steps (the auth_by rewrite, internal ids for old
// rows) have run; 0 before.
constexpr int kHistoryMigratedVersion = 1;

int userVersion(SQLITE3& database)
{
    SQLITE3_QUERY query("PRAGMA user_version;");
    if (database.execute(query) != 0) {
        database.perror();
        return 0;
    }
    auto const rows = database.copy_result();
    if (rows->empty() || rows->front().empty()) {
        return 0;
    }
    return std::atoi(rows->front().front().c_str());
}

// Statements that run under the database lock on every tap, every charging update or every start look
// rows up by these columns; without an index each is a scan of the whole table.
struct IndexStep {
    char const* statement;
    char const* failure;
};

IndexStep const kChargingReportIndexes[] = {
    // Serves both the unfinalised-sessions query (stop_reason alone) and the transaction id update of a
    // charging point's running row (both columns).
    {"CREATE INDEX IF NOT EXISTS charging_reports_stop_evse ON charging_reports(stop_reason, evse_internal_id);",
     "[Database] Could not create the history stop reason index; restore and transaction id updates scan the "
     "table"},
};

IndexStep const kRfidCardIndexes[] = {
    {"CREATE INDEX IF NOT EXISTS rfid_cards_uid ON rfid_cards(uid);",
     "[Database] Could not create the card UID index; lookups scan the table"},
    {"CREATE INDEX IF NOT EXISTS rfid_cards_uuid ON rfid_cards(uuid);",
     "[Database] Could not create the card internal id index; usage updates scan the table"},
};

// Not fatal: every statement still works without its index, only slower.
void createIndexes(SQLITE3& database, IndexStep const* steps, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        SQLITE3_QUERY index(steps[i].statement);
        if (database.execute(index) != 0 || database.commit() != 0) {
            database.perror();
            LOG_WARN(fmt::runtime(steps[i].failure));
        }
    }
}

bool isSqlName(stl::String const& text)
{
    if (text.empty()) {
        return false;
    }
    for (size_t i = 0; i < text.length(); ++i) {
        char const c = text.c_str()[i];
        bool const letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool const digit = c >= '0' && c <= '9';
        if (!(letter || (digit && i > 0))) {
            return false;
        }
    }
    return true;
}

// A numeric literal ("0", "-1", "0.000000") or a single-quoted text without quotes inside.
bool isSqlLiteral(stl::String const& text)
{
    size_t const length = text.length();
    char const* c = text.c_str();
    if (length >= 2 && c[0] == '\'' && c[length - 1] == '\'') {
        for (size_t i = 1; i + 1 < length; ++i) {
            if (c[i] == '\'') {
                return false;
            }
        }
        return true;
    }
    size_t i = (length > 0 && (c[0] == '-' || c[0] == '+')) ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < length; ++i) {
        if (c[i] >= '0' && c[i] <= '9') {
            digits = true;
        } else if (c[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

} // namespace

stl::ErrorE store::readWithoutLock(SQLITE3_QUERY& query, char const* failed, stl::ErrorE closed, SQLITE3::Rows& rows,
                                   SQLITE3::ColumnNames& columnNames)
{
    std::string path;
    {
        stl::LockGuard<stl::Mutex> lock(g_lock);
        if (!databaseOpen()) {
            return closed;
        }
        if (g_readPathOwner == g_database.get()) {
            path = g_readPath;
        }
    }
    struct stat file {};
    if (path.empty() || ::stat(path.c_str(), &file) != 0) {
        return readUnderLock(query, failed, closed, rows, columnNames);
    }
    // A free connection if there is one, else wait for one in turn.
    std::size_t const first = g_nextReadConnection.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock<std::mutex> held;
    ReadConnection* read = nullptr;
    for (std::size_t i = 0; i < kReadConnections && read == nullptr; ++i) {
        ReadConnection& candidate = g_readConnections[(first + i) % kReadConnections];
        std::unique_lock<std::mutex> attempt(candidate.mutex, std::try_to_lock);
        if (attempt.owns_lock()) {
            held = std::move(attempt);
            read = &candidate;
        }
    }
    if (read == nullptr) {
        read = &g_readConnections[first % kReadConnections];
        held = std::unique_lock<std::mutex>(read->mutex);
    }
    // Opened again for another file, or a new file under the same name.
    if (read->connection == nullptr || read->path != path || read->device != file.st_dev ||
        read->inode != file.st_ino) {
        auto connection = std::make_unique<SQLITE3>(std::string());
        if (connection->open(path) != 0) {
            connection->perror();
            read->connection.reset();
            held.unlock(); // g_lock is never taken while a read connection is held
            return readUnderLock(query, failed, closed, rows, columnNames);
        }
        connection->execute("PRAGMA busy_timeout=5000;");
        connection->execute("PRAGMA cache_size=-" + std::to_string(kReadCacheKiB) + ";");
        connection->perror(); // a failed tuning only leaves SQLite's defaults
        read->connection = std::move(connection);
        read->path = path;
        read->device = file.st_dev;
        read->inode = file.st_ino;
    }
    if (read->connection->execute(query) != 0) {
        read->connection->perror();
        read->connection.reset(); // the next read opens it afresh
        LOG_ERROR(fmt::runtime(failed), 1);
        return stl::ErrorE::ExecutionError;
    }
    read->connection->take_result(rows, columnNames);
    return stl::ErrorE::Ok;
}

QELTDatabase& QELTDatabase::instance()
{
    static QELTDatabase database;
    return database;
}

stl::ErrorE QELTDatabase::open()
{
    // Taken although open runs once at start-up: a store operation that races the start waits here
    // instead of running on a half-prepared file.
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (g_database.isNull()) {
        g_database = stl::makeUnique<SQLITE3>(std::string());
    }
    SQLITE3& database = *g_database;
    if (database.isOpen()) {
        return stl::ErrorE::Ok;
    }
    if (database.open(getDatabasePath()) != 0) {
        database.perror();
        LOG_CRITICAL("[Database] Could not open database file [{}]", 1);
        return stl::ErrorE::FileNotOpen;
    }
    // The journal mode cannot change inside a transaction: tune first, then begin the first one.
    database.execute("PRAGMA journal_mode=WAL;");
    auto const journal = database.copy_result();
    std::string const journalMode = (!journal->empty() && !journal->front().empty()) ? journal->front().front() : "?";
    database.execute("PRAGMA synchronous=NORMAL;");
    database.execute("PRAGMA busy_timeout=5000;");
    database.start_transaction();
    LOG_INFO("[Database] journal_mode={} synchronous=NORMAL busy_timeout=5000ms", journalMode);
    // Other connections read beside this one only in WAL mode; a rollback journal would make them
    // hold writes up.
    g_readPath = journalMode == "wal" ? std::string(getDatabasePath()) : std::string();
    g_readPathOwner = &database;

    stl::ErrorE const result = prepare();
    if (result != stl::ErrorE::Ok) {
        LOG_CRITICAL("[Database] Failed to prepare database tables");
        return result;
    }
    LOG_INFO("[Database] Database opened and prepared");
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::prepare()
{
    LOG_DEBUG("[Database] Preparing database tables .. ");
    stl::ErrorE (QELTDatabase::*const steps[])() = {
        &QELTDatabase::prepareChargingReportTable, &QELTDatabase::prepareAuthTimerTable,
        &QELTDatabase::prepareRFIDTable, &QELTDatabase::prepareSunsetDataTable, &QELTDatabase::prepareTombstoneTable};
    for (auto step : steps) {
        stl::ErrorE const result = (this->*step)();
        if (result != stl::ErrorE::Ok) {
            return result;
        }
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::prepareChargingReportTable()
{
    stl::ErrorE const result = prepareTable(kChargingReportStep, kChargingReportColumns,
                                            sizeof(kChargingReportColumns) / sizeof(kChargingReportColumns[0]));
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    SQLITE3& database = *g_database;
    createIndexes(database, kChargingReportIndexes, sizeof(kChargingReportIndexes) / sizeof(kChargingReportIndexes[0]));
    // The one-time steps below scan the whole history: they run until both succeeded once, which the
    // file then records in its user version.
    if (userVersion(database) >= kHistoryMigratedVersion) {
        LOG_DEBUG(fmt::runtime(kChargingReportStep.closing));
        return stl::ErrorE::Ok;
    }
    bool migrated = true;
    SQLITE3_QUERY normalise(kNormaliseAuthBy);
    if (database.execute(normalise) != 0) {
        database.perror();
        LOG_WARN("[Database] auth_by normalise-to-snake_case migration failed [{}] — non-fatal, "
                 "rowToHistoryRecord/serialize handle all forms",
                 1);
        migrated = false;
    } else if (database.commit() != 0) {
        database.perror();
        migrated = false;
    }
    // Rows of firmware before internal ids could never be confirmed by the cloud; not fatal either, the
    // sent marks of a batch are keyed by row as well.
    if (assignMissingHistoryInternalIds() != stl::ErrorE::Ok) {
        migrated = false;
    }
    if (migrated) {
        database.execute("PRAGMA user_version = " + std::to_string(kHistoryMigratedVersion) + ";");
        if (database.errorState() != SQLITE3::kNoError || database.commit() != 0) {
            database.perror();
            LOG_WARN("[Database] Could not record the finished history migration; it runs again next start");
        }
    }
    LOG_DEBUG(fmt::runtime(kChargingReportStep.closing));
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::prepareAuthTimerTable()
{
    stl::ErrorE const result =
        prepareTable(kAuthTimerStep, kAuthTimerColumns, sizeof(kAuthTimerColumns) / sizeof(kAuthTimerColumns[0]));
    if (result == stl::ErrorE::Ok) {
        LOG_DEBUG(fmt::runtime(kAuthTimerStep.closing));
    }
    return result;
}

stl::ErrorE QELTDatabase::prepareRFIDTable()
{
    stl::ErrorE const result =
        prepareTable(kRfidCardStep, kRfidCardColumns, sizeof(kRfidCardColumns) / sizeof(kRfidCardColumns[0]));
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // Every tap looks its card up by UID under the database lock; without an index that is a scan of
    // up to 65535 rows (milliseconds on the board) that also holds up session updates.
    createIndexes(*g_database, kRfidCardIndexes, sizeof(kRfidCardIndexes) / sizeof(kRfidCardIndexes[0]));
    LOG_DEBUG(fmt::runtime(kRfidCardStep.closing));
    return result;
}

stl::ErrorE QELTDatabase::prepareSunsetDataTable()
{
    stl::ErrorE const result = prepareTable(kSunsetDataStep, nullptr, 0);
    if (result == stl::ErrorE::Ok) {
        LOG_DEBUG(fmt::runtime(kSunsetDataStep.closing));
    }
    return result;
}

stl::ErrorE QELTDatabase::prepareTombstoneTable()
{
    stl::ErrorE const result = prepareTable(kTombstoneStep, nullptr, 0);
    if (result == stl::ErrorE::Ok) {
        LOG_DEBUG(fmt::runtime(kTombstoneStep.closing));
    }
    return result;
}

stl::ErrorE QELTDatabase::addColumnIfMissing(stl::String const& table, stl::String const& column,
                                             unsigned long defaultValue)
{
    if (g_database.isNull()) {
        LOG_ERROR("[Database] Not open");
        return stl::ErrorE::InvalidState;
    }
    return qelt::addColumnIfMissing(*g_database, table, SQLite3TypeE::Integer, column,
                                    stl::string::toString(defaultValue));
}

stl::ErrorE QELTDatabase::addColumnIfMissing(stl::String const& table, stl::String const& column, float defaultValue)
{
    if (g_database.isNull()) {
        LOG_ERROR("[Database] Not open");
        return stl::ErrorE::InvalidState;
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(defaultValue));
    return qelt::addColumnIfMissing(*g_database, table, SQLite3TypeE::Real, column, stl::String(text));
}

stl::ErrorE QELTDatabase::addColumnIfMissing(stl::String const& table, stl::String const& column,
                                             stl::String const& defaultValue)
{
    if (g_database.isNull()) {
        LOG_ERROR("[Database] Not open");
        return stl::ErrorE::InvalidState;
    }
    return qelt::addColumnIfMissing(*g_database, table, SQLite3TypeE::Text, column, defaultValue);
}

bool checkColumnExists(SQLITE3& database, stl::String const& table, stl::String const& column)
{
    if (!isSqlName(table)) {
        return false;
    }
    SQLITE3_QUERY query(std::string("PRAGMA table_info(") + table.c_str() + ");");
    if (database.execute(query) != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not execute PRAGMA query [{}]", 1);
        return false;
    }
    auto const rows = database.copy_result();
    if (rows->empty()) {
        LOG_DEBUG("[Database] No data [{}]", 0);
        return false;
    }
    for (auto const& row : *rows) {
        if (row.size() > 1 && row[1] == column.c_str()) {
            return true;
        }
    }
    return false;
}

stl::ErrorE addColumnIfMissing(SQLITE3& database, stl::String const& table, SQLite3TypeE type,
                               stl::String const& column, stl::String const& defaultText)
{
    // Names and defaults are spliced into the statement (ALTER TABLE takes no parameters), so only plain
    // names and literals get that far.
    if (!isSqlName(table) || !isSqlName(column) || !isSqlLiteral(defaultText)) {
        LOG_ERROR("[Database] Refusing to add column '{}' to '{}': not a plain name or literal", column, table);
        return stl::ErrorE::InvalidArgument;
    }
    std::string const statement = std::string("ALTER TABLE ") + table.c_str() + " ADD COLUMN " + column.c_str() +
                                  " " + stl::string::toString(type).c_str() + " DEFAULT " + defaultText.c_str() +
                                  ";";
    if (checkColumnExists(database, table, column)) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY alter(statement);
    if (database.execute(alter) != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not add '{}' column to '{}' table [{}]", column, table, 1);
        return stl::ErrorE::ExecutionError;
    }
    if (database.commit() != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not commit '{}' table [{}]", table, 1);
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

} // namespace qelt
