#pragma once
// Thin wrapper over one SQLite connection.
//
// Every result comes back as rows of texts (an integer as its decimal digits, NULL as "NULL"). The
// connection is kept inside a transaction at all times once one was begun: a write becomes durable only
// with commit(), which ends the open transaction and begins the next one. Closing the connection discards
// what was not committed. When SQLite ends the transaction itself (a full disk or an I/O error rolls it
// back) the next statement begins a new one. A transaction that has only read is ended after each
// statement, so it never holds a snapshot that keeps later writes from seeing another connection's.
//
// The journal is synced to the disk as the connection's synchronous level says (the station runs WAL
// with NORMAL: a commit reaches the disk only at the next checkpoint). A write that must survive a
// power cut runs in a durable transaction, whose commit syncs the journal before it returns.
//
// Statements are kept prepared, keyed by their text, and reset after each run: a statement that runs
// again (a card check on every tap) skips parsing and planning.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "stl/string.h"
#include "stl/time.h"

struct sqlite3;
struct sqlite3_stmt;

// Declared type of a column added by a migration.
enum class SQLite3TypeE : uint8_t { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };

namespace stl {
namespace string {
// "INTEGER", "REAL", "TEXT", "BLOB", "NULL"; any other value "UNKNOWN".
template <>
String toString<SQLite3TypeE>(SQLite3TypeE const& value);
} // namespace string
} // namespace stl

// Context of the row callback of one text statement: the connection's result containers.
struct Callback_Data {
    std::vector<std::string>& columnNames;
    std::vector<std::vector<std::string>>& rows;
};

// One statement whose "?" marks are positional parameters, with the values bound to them in order.
// Values are always texts; callers turn numbers into decimal text and the columns' affinity stores them
// as numbers where the column is numeric.
class SQLITE3_QUERY {
public:
    SQLITE3_QUERY() = default;
    explicit SQLITE3_QUERY(std::string queryTemplate) : query_template(std::move(queryTemplate)) {}

    template <typename... Texts>
    void add_binding(Texts const&... values)
    {
        (appendBinding(values), ...);
    }

    // Binds binding i to parameter i (from 1). Throws std::out_of_range when the statement has more
    // parameters than bindings; bindings beyond the last parameter are ignored. Returns SQLite's code of
    // the first binding that failed, SQLITE_OK (0) otherwise.
    int bind(sqlite3_stmt* statement) const;

    std::vector<std::string> const& bindings() const { return m_bindings; }

    std::string query_template;

private:
    void appendBinding(char const* value) { m_bindings.emplace_back(value != nullptr ? value : ""); }
    void appendBinding(std::string const& value) { m_bindings.push_back(value); }
    void appendBinding(stl::String const& value) { m_bindings.emplace_back(value.c_str(), value.length()); }
    // Numbers must be turned into decimal text by the caller; without this a literal 0 would bind as a
    // null C string.
    template <typename T, typename = std::enable_if_t<std::is_arithmetic<T>::value>>
    void appendBinding(T value) = delete;

    std::vector<std::string> m_bindings;
};

class SQLITE3 {
public:
    using Rows = std::vector<std::vector<std::string>>;
    using ColumnNames = std::vector<std::string>;

    // Codes of the error state; perror() writes the text that belongs to each.
    static constexpr uint8_t kNoError = 0;
    static constexpr uint8_t kOpenFailed = 1;       // "SQLITE DATABASE OPEN FAILURE"
    static constexpr uint8_t kBindingFailed = 3;    // "Query Binding Failed"
    static constexpr uint8_t kNotConnected = 4;     // "No database connected"
    static constexpr uint8_t kSQLiteError = 5;      // the last SQLite error text

    // An empty path leaves the connection closed (open() opens it later). A non-empty path opens the file
    // and begins a transaction; failing to open throws std::runtime_error("Unable to open database").
    explicit SQLITE3(std::string const& path);
    ~SQLITE3();
    SQLITE3(SQLITE3 const&) = delete;
    SQLITE3& operator=(SQLITE3 const&) = delete;

    // Opens (creating a missing file) without beginning a transaction. 1 with error state 1 and the handle
    // closed on failure, else 0. An open connection is left as it is (0).
    int open(std::string const& path);
    bool isOpen() const;

    // Statement text without parameters, also several separated by ";". Failures only set the error state.
    void execute(std::string const& statement);
    // 0 on success; 1 on a shortage of bindings (the previous result stays), no connection or a SQLite error.
    int execute(SQLITE3_QUERY& query);

    std::shared_ptr<Rows> copy_result() const;
    std::shared_ptr<ColumnNames> copy_column_names() const;
    // Moves the rows and column names of the last result out, without a copy; the connection's
    // result is empty afterwards.
    void take_result(Rows& rows, ColumnNames& columnNames);

    // "COMMIT;" then "BEGIN;": 0. On a failed COMMIT: error state 5, 1, and the open transaction stays.
    // With no transaction open it only begins one: 0, or 1 with error state 5 when SQLite rolled back
    // writes since the last commit.
    int commit();
    // "BEGIN;": 0, else error state 5 and 1.
    int start_transaction();
    // Commits what is pending, then begins a transaction whose commit() syncs the journal to the disk
    // (synchronous FULL, which SQLite lets change only outside a transaction); that commit() returns the
    // connection to its previous level. 0, else error state 5 and 1 with the level unchanged. A durable
    // transaction SQLite rolled back, or one whose commit failed, stays durable until a commit() ends it.
    int start_durable_transaction();
    // Monotonic time of the last commit that synced the journal; the time of opening before the first.
    stl::time::Millis last_durable_commit() const;

    // Writes the text of the current error state to standard error and resets the state to 0.
    void perror();

    uint8_t errorState() const;
    std::string lastError() const;

    static int exec_callback(void* data, int columnCount, char** values, char** names);

private:
    // Runs a transaction-control statement; 0 or, with error state 5, 1. Caller holds m_mutex.
    int runControl(char const* statement);
    // Before a statement: begins the next transaction when the connection is kept in one but SQLite is in
    // autocommit mode. After it: notes a rollback SQLite did itself and ends a transaction that only read.
    // Caller holds m_mutex.
    int resumeTransaction();
    void settleTransaction(bool failed);
    void storeSQLiteError(char const* message);
    // A prepared statement for the text: the kept one, or a new one kept when there is room (PRAGMAs are
    // never kept); null when the text holds no statement. 0, or 1 with error state 5 when preparing
    // fails. Caller holds m_mutex.
    int statementFor(std::string const& text, sqlite3_stmt*& statement, bool& kept);
    // Resets a kept statement for its next run, finalises any other. Caller holds m_mutex.
    void release(sqlite3_stmt* statement, bool kept);
    // Back to the level before start_durable_transaction(); synced: the commit that ended it synced the
    // journal. Caller holds m_mutex.
    void endDurable(bool synced);

    // Distinct statements the station runs; beyond them (one-off schema statements) each is finalised
    // after its run.
    static constexpr size_t kMaxKeptStatements = 64;

    uint8_t m_errorState = kNoError;
    bool m_keepTransaction = false; // a transaction was begun: keep one open from then on
    bool m_lostWrites = false;      // SQLite rolled back the open transaction after a failed statement
    std::string m_lostWritesError;
    bool m_durable = false;        // the open transaction runs with synchronous FULL
    int m_restoreSynchronous = -1; // level to return to after the durable commit
    stl::time::Millis m_lastDurableCommit{0};
    std::unordered_map<std::string, sqlite3_stmt*> m_statements;
    sqlite3* m_connection = nullptr;
    char* m_errorMessage = nullptr;
    std::string m_lastError;
    ColumnNames m_columnNames;
    Rows m_rows;
    // Serialises statements and result copies on this connection. Whoever needs a statement and the copy
    // of its result to belong together holds the station database's lock across both.
    mutable std::mutex m_mutex;
};
