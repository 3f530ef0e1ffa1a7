#include "qelt/sqlite3_wrapper.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <sqlite3.h>

#include "log/open_log_files.h"

template <>
stl::String stl::string::toString<SQLite3TypeE>(SQLite3TypeE const& value)
{
    switch (value) {
    case SQLite3TypeE::Integer:
        return String("INTEGER");
    case SQLite3TypeE::Real:
        return String("REAL");
    case SQLite3TypeE::Text:
        return String("TEXT");
    case SQLite3TypeE::Blob:
        return String("BLOB");
    case SQLite3TypeE::Null:
        return String("NULL");
    }
    return String("UNKNOWN");
}

int SQLITE3_QUERY::bind(sqlite3_stmt* statement) const
{
    int const parameterCount = statement != nullptr ? sqlite3_bind_parameter_count(statement) : 0;
    if (static_cast<size_t>(parameterCount) > m_bindings.size()) {
        throw std::out_of_range("query_template have more argument than binding provided");
    }
    for (int i = 0; i < parameterCount; ++i) {
        std::string const& value = m_bindings[static_cast<size_t>(i)];
        int const rc = sqlite3_bind_text(statement, i + 1, value.c_str(), static_cast<int>(value.size()),
                                         SQLITE_TRANSIENT);
        if (rc != SQLITE_OK) {
            return rc;
        }
    }
    return SQLITE_OK;
}

SQLITE3::SQLITE3(std::string const& path)
{
    if (path.empty()) {
        return;
    }
    if (open(path) != 0) {
        throw std::runtime_error("Unable to open database");
    }
    start_transaction();
}

SQLITE3::~SQLITE3()
{
    // A connection with statements left unfinalised does not close.
    for (auto& entry : m_statements) {
        sqlite3_finalize(entry.second);
    }
    m_statements.clear();
    if (m_connection != nullptr) {
        sqlite3_close(m_connection);
        m_connection = nullptr;
    }
    logging::forgetOpenDatabase(this);
    if (m_errorMessage != nullptr) {
        sqlite3_free(m_errorMessage);
        m_errorMessage = nullptr;
    }
}

int SQLITE3::open(std::string const& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection != nullptr) {
        return 0;
    }
    sqlite3* connection = nullptr;
    // Every use of the handle holds m_mutex, so SQLite's own lock per call (dozens per card check, one
    // for each column read) is left out.
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &connection, flags, nullptr) != SQLITE_OK) {
        if (connection != nullptr) {
            m_lastError = sqlite3_errmsg(connection);
        }
        // sqlite3_open hands out a handle even when it fails; it must be closed all the same.
        sqlite3_close(connection);
        m_errorState = kOpenFailed;
        return 1;
    }
    m_connection = connection;
    m_lastDurableCommit = stl::time::getUpTime();
    // A file put in its place (an upload from the cloud, say) would take every later write with it.
    logging::noteOpenDatabase(this, path);
    return 0;
}

bool SQLITE3::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connection != nullptr;
}

void SQLITE3::storeSQLiteError(char const* message)
{
    m_lastError = message != nullptr ? message : "";
    m_errorState = kSQLiteError;
}

void SQLITE3::execute(std::string const& statement)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection == nullptr) {
        m_errorState = kNotConnected;
        return;
    }
    if (resumeTransaction() != 0) {
        return;
    }
    m_rows.clear();
    m_columnNames.clear();
    Callback_Data data{m_columnNames, m_rows};
    bool const failed =
        sqlite3_exec(m_connection, statement.c_str(), &SQLITE3::exec_callback, &data, &m_errorMessage) != SQLITE_OK;
    if (failed) {
        storeSQLiteError(m_errorMessage != nullptr ? m_errorMessage : sqlite3_errmsg(m_connection));
    }
    if (m_errorMessage != nullptr) {
        sqlite3_free(m_errorMessage);
        m_errorMessage = nullptr;
    }
    settleTransaction(failed);
}

namespace {

// SQLite carries out a PRAGMA while preparing it and prepares it anew at every run, so keeping one gains
// nothing; they run seldom (at open, around a durable commit).
bool worthKeeping(std::string const& text)
{
    size_t start = 0;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\n' || text[start] == '\t')) {
        ++start;
    }
    static char const kPragma[] = "PRAGMA";
    for (size_t i = 0; i + 1 < sizeof(kPragma); ++i) {
        char const c = start + i < text.size() ? text[start + i] : '\0';
        if ((c & ~0x20) != kPragma[i]) {
            return true;
        }
    }
    return false;
}

} // namespace

int SQLITE3::statementFor(std::string const& text, sqlite3_stmt*& statement, bool& kept)
{
    statement = nullptr;
    kept = false;
    auto const found = m_statements.find(text);
    if (found != m_statements.end()) {
        statement = found->second;
        kept = true;
        return 0;
    }
    bool const keep = m_statements.size() < kMaxKeptStatements && worthKeeping(text);
    if (sqlite3_prepare_v3(m_connection, text.c_str(), -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, &statement,
                           nullptr) != SQLITE_OK) {
        storeSQLiteError(sqlite3_errmsg(m_connection));
        sqlite3_finalize(statement);
        statement = nullptr;
        return 1;
    }
    if (statement != nullptr && keep) {
        m_statements.emplace(text, statement);
        kept = true;
    }
    return 0;
}

void SQLITE3::release(sqlite3_stmt* statement, bool kept)
{
    if (!kept) {
        sqlite3_finalize(statement);
        return;
    }
    // Its result was already taken from the step; reset only ends the run, and the bound copies go.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

int SQLITE3::execute(SQLITE3_QUERY& query)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection == nullptr) {
        m_errorState = kNotConnected;
        return 1;
    }
    if (resumeTransaction() != 0) {
        return 1;
    }
    sqlite3_stmt* statement = nullptr;
    bool kept = false;
    if (statementFor(query.query_template, statement, kept) != 0) {
        return 1;
    }
    if (statement == nullptr) {
        // Only white space or a comment: nothing to run, an empty result.
        m_rows.clear();
        m_columnNames.clear();
        return 0;
    }
    if (static_cast<size_t>(sqlite3_bind_parameter_count(statement)) > query.bindings().size()) {
        m_errorState = kBindingFailed;
        release(statement, kept);
        return 1;
    }
    m_rows.clear();
    m_columnNames.clear();
    int rc = SQLITE_OK;
    try {
        rc = query.bind(statement);
    } catch (std::out_of_range const&) {
        m_errorState = kBindingFailed;
        release(statement, kept);
        return 1;
    }
    if (rc != SQLITE_OK) {
        storeSQLiteError(sqlite3_errmsg(m_connection));
        release(statement, kept);
        return 1;
    }
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        int const columnCount = sqlite3_column_count(statement);
        if (m_columnNames.empty()) {
            for (int i = 0; i < columnCount; ++i) {
                char const* name = sqlite3_column_name(statement, i);
                m_columnNames.emplace_back(name != nullptr ? name : "NULL");
            }
        }
        std::vector<std::string> row;
        row.reserve(static_cast<size_t>(columnCount));
        for (int i = 0; i < columnCount; ++i) {
            if (sqlite3_column_type(statement, i) == SQLITE_NULL) {
                row.emplace_back("NULL");
                continue;
            }
            auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, i));
            int const length = sqlite3_column_bytes(statement, i);
            row.emplace_back(text != nullptr ? std::string(text, static_cast<size_t>(length)) : std::string());
        }
        m_rows.push_back(std::move(row));
    }
    int result = 0;
    if (rc != SQLITE_DONE) {
        storeSQLiteError(sqlite3_errmsg(m_connection));
        result = 1;
    }
    release(statement, kept);
    settleTransaction(result != 0);
    return result;
}

std::shared_ptr<SQLITE3::Rows> SQLITE3::copy_result() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::make_shared<Rows>(m_rows);
}

std::shared_ptr<SQLITE3::ColumnNames> SQLITE3::copy_column_names() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::make_shared<ColumnNames>(m_columnNames);
}

void SQLITE3::take_result(Rows& rows, ColumnNames& columnNames)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    rows = std::move(m_rows);
    columnNames = std::move(m_columnNames);
    m_rows.clear();
    m_columnNames.clear();
}

int SQLITE3::runControl(char const* text)
{
    if (m_connection == nullptr) {
        m_errorState = kNotConnected;
        return 1;
    }
    // Kept prepared like every other statement: a card check begins and ends a transaction each time.
    sqlite3_stmt* statement = nullptr;
    bool kept = false;
    if (statementFor(text, statement, kept) != 0) {
        return 1;
    }
    int rc = SQLITE_DONE;
    while (statement != nullptr && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        storeSQLiteError(sqlite3_errmsg(m_connection));
    }
    if (statement != nullptr) {
        release(statement, kept);
    }
    return rc == SQLITE_DONE ? 0 : 1;
}

int SQLITE3::resumeTransaction()
{
    if (!m_keepTransaction || sqlite3_get_autocommit(m_connection) == 0) {
        return 0;
    }
    // SQLite ended the transaction itself (a failed statement rolled it back) or a text statement
    // committed it: every later write would run in autocommit mode and commit() would have nothing to end.
    m_lostWrites = false;
    return runControl("BEGIN;");
}

void SQLITE3::settleTransaction(bool failed)
{
    if (!m_keepTransaction) {
        return;
    }
    if (failed && sqlite3_get_autocommit(m_connection) != 0) {
        // A full disk or an I/O error: SQLite rolled back everything since the last commit.
        m_lostWrites = true;
        m_lostWritesError = m_lastError;
        return;
    }
    if (sqlite3_txn_state(m_connection, nullptr) == SQLITE_TXN_READ) {
        // Only read so far: end it, so no stale snapshot makes a later write fail with SQLITE_BUSY_SNAPSHOT
        // once another connection has written. A deferred BEGIN takes its snapshot at the next statement.
        if (runControl("COMMIT;") == 0) {
            runControl("BEGIN;");
        }
    }
}

int SQLITE3::commit()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection == nullptr) {
        m_errorState = kNotConnected;
        return 1;
    }
    if (sqlite3_get_autocommit(m_connection) != 0) {
        // Nothing is open to commit. Writes since the last commit are lost when SQLite rolled them back.
        bool const lost = m_lostWrites;
        m_lostWrites = false;
        if (m_durable) {
            endDurable(false);
        }
        int const rc = runControl("BEGIN;");
        m_keepTransaction = m_keepTransaction || rc == 0;
        if (lost) {
            storeSQLiteError(("transaction rolled back: " + m_lostWritesError).c_str());
            return 1;
        }
        return rc;
    }
    if (runControl("COMMIT;") != 0) {
        return 1;
    }
    if (m_durable) {
        endDurable(true);
    }
    return runControl("BEGIN;");
}

int SQLITE3::start_transaction()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int const rc = runControl("BEGIN;");
    if (rc == 0) {
        m_keepTransaction = true;
        m_lostWrites = false;
    }
    return rc;
}

int SQLITE3::start_durable_transaction()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connection == nullptr) {
        m_errorState = kNotConnected;
        return 1;
    }
    if (m_durable && sqlite3_get_autocommit(m_connection) == 0) {
        return 0;
    }
    if (sqlite3_get_autocommit(m_connection) == 0 && runControl("COMMIT;") != 0) {
        return 1;
    }
    if (!m_durable) {
        // The level is per connection and kept by SQLite: read it back rather than assume it.
        sqlite3_stmt* statement = nullptr;
        bool kept = false;
        int level = -1;
        if (statementFor("PRAGMA synchronous;", statement, kept) == 0 && statement != nullptr) {
            if (sqlite3_step(statement) == SQLITE_ROW) {
                level = sqlite3_column_int(statement, 0);
            }
            release(statement, kept);
        }
        if (level < 0 || runControl("PRAGMA synchronous=FULL;") != 0) {
            if (level < 0) {
                storeSQLiteError(sqlite3_errmsg(m_connection));
            }
            runControl("BEGIN;");
            return 1;
        }
        m_restoreSynchronous = level;
        m_durable = true;
    }
    int const rc = runControl("BEGIN;");
    if (rc == 0) {
        m_keepTransaction = true;
        m_lostWrites = false;
    }
    return rc;
}

void SQLITE3::endDurable(bool synced)
{
    if (synced) {
        m_lastDurableCommit = stl::time::getUpTime();
    }
    // Should the level stay FULL, the next commit tries again; until then commits only sync more often.
    std::string const restore = "PRAGMA synchronous=" + std::to_string(m_restoreSynchronous) + ";";
    m_durable = runControl(restore.c_str()) != 0;
}

stl::time::Millis SQLITE3::last_durable_commit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastDurableCommit;
}

void SQLITE3::perror()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    switch (m_errorState) {
    case kOpenFailed:
        std::fputs("SQLITE DATABASE OPEN FAILURE\n", stderr);
        break;
    case kBindingFailed:
        std::fputs("Query Binding Failed\n", stderr);
        break;
    case kNotConnected:
        std::fputs("No database connected\n", stderr);
        break;
    case kSQLiteError:
        std::fprintf(stderr, "%s\n", m_lastError.c_str());
        break;
    default:
        break;
    }
    m_errorState = kNoError;
}

uint8_t SQLITE3::errorState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errorState;
}

std::string SQLITE3::lastError() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastError;
}

int SQLITE3::exec_callback(void* data, int columnCount, char** values, char** names)
{
    auto* target = static_cast<Callback_Data*>(data);
    if (target->columnNames.empty()) {
        for (int i = 0; i < columnCount; ++i) {
            target->columnNames.emplace_back(names[i] != nullptr ? names[i] : "NULL");
        }
    }
    std::vector<std::string> row;
    row.reserve(static_cast<size_t>(columnCount));
    for (int i = 0; i < columnCount; ++i) {
        row.emplace_back(values[i] != nullptr ? values[i] : "NULL");
    }
    target->rows.push_back(std::move(row));
    return 0;
}
