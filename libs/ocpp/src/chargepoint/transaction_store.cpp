#include "ocpp/chargepoint/transaction_store.h"

#include "ocpp/helpers/durable_database.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "log/logger.h"

namespace ocpp::chargepoint {

namespace {

char const* const kSchema =
    "CREATE TABLE IF NOT EXISTS transactions ("
    " local_id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " connector INTEGER NOT NULL,"
    " id_tag TEXT NOT NULL,"
    " real_id INTEGER,"
    " start_status TEXT NOT NULL DEFAULT '',"
    " open INTEGER NOT NULL DEFAULT 1,"
    " start_failed INTEGER NOT NULL DEFAULT 0,"
    " register_wh INTEGER NOT NULL DEFAULT -1);"
    "CREATE TABLE IF NOT EXISTS queue ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " local_id INTEGER NOT NULL,"
    " action TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0,"
    " message_id TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS queue_local_id ON queue(local_id);";

char const* const kTransactionColumns =
    "SELECT local_id, connector, id_tag, real_id, start_status, open, start_failed, register_wh FROM transactions ";

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, char const* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            LOG_ERROR("[ocpp] SQL prepare failed: {}", sqlite3_errmsg(db));
            m_stmt = nullptr;
        }
    }
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;
    ~Statement() { sqlite3_finalize(m_stmt); }

    bool ok() const { return m_stmt != nullptr; }
    sqlite3_stmt* get() { return m_stmt; }

    void bind(int index, int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    void bind(int index, std::string const& value)
    {
        sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }

    int64_t columnInt(int column) { return sqlite3_column_int64(m_stmt, column); }
    bool columnNull(int column) { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }
    std::string columnText(int column)
    {
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(m_stmt, column));
        int const bytes = sqlite3_column_bytes(m_stmt, column);
        return text ? std::string(text, static_cast<std::size_t>(bytes)) : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Runs a statement that returns no rows.
bool run(Statement& stmt)
{
    return stmt.ok() && stmt.step() == SQLITE_DONE;
}

// BEGIN IMMEDIATE ... COMMIT, rolled back unless commit() succeeded.
class SqlTransaction {
public:
    explicit SqlTransaction(sqlite3* db) : m_db(db)
    {
        m_begun = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    SqlTransaction(SqlTransaction const&) = delete;
    SqlTransaction& operator=(SqlTransaction const&) = delete;
    ~SqlTransaction()
    {
        if (m_begun && !m_done) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    bool begun() const { return m_begun; }
    bool commit()
    {
        if (!m_begun) {
            return false;
        }
        m_done = sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return m_done;
    }

private:
    sqlite3* m_db;
    bool m_begun = false;
    bool m_done = false;
};

void readRecord(Statement& stmt, TransactionRecord& out)
{
    out.localId = stmt.columnInt(0);
    out.connectorId = static_cast<unsigned int>(stmt.columnInt(1));
    out.idTag = stmt.columnText(2);
    out.hasRealId = !stmt.columnNull(3);
    out.realId = out.hasRealId ? static_cast<int32_t>(stmt.columnInt(3)) : 0;
    out.startStatus = stmt.columnText(4);
    out.open = stmt.columnInt(5) != 0;
    out.startFailed = stmt.columnInt(6) != 0;
    out.registerWh = stmt.columnInt(7);
}

} // namespace

TransactionStore::~TransactionStore()
{
    close();
}

stl::ErrorE TransactionStore::open(std::string const& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        return stl::ErrorE::Ok;
    }
    sqlite3* db = nullptr;
    if (stl::ErrorE const opened = helpers::openDurableDatabase(path, 0, "[ocpp]", db); opened != stl::ErrorE::Ok) {
        return opened;
    }
    m_db = db;
    if (exec(kSchema) != stl::ErrorE::Ok || addMessageIdColumn() != stl::ErrorE::Ok ||
        addRegisterColumn() != stl::ErrorE::Ok) {
        sqlite3_close(m_db);
        m_db = nullptr;
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE TransactionStore::addMessageIdColumn()
{
    // Databases of earlier versions have a queue without the message id.
    Statement columns(m_db, "SELECT COUNT(*) FROM pragma_table_info('queue') WHERE name = 'message_id'");
    if (columns.step() != SQLITE_ROW) {
        return stl::ErrorE::WriteError;
    }
    if (columns.columnInt(0) != 0) {
        return stl::ErrorE::Ok;
    }
    return exec("ALTER TABLE queue ADD COLUMN message_id TEXT NOT NULL DEFAULT ''");
}

stl::ErrorE TransactionStore::addRegisterColumn()
{
    // Databases of earlier versions keep no register per transaction.
    Statement columns(m_db, "SELECT COUNT(*) FROM pragma_table_info('transactions') WHERE name = 'register_wh'");
    if (columns.step() != SQLITE_ROW) {
        return stl::ErrorE::WriteError;
    }
    if (columns.columnInt(0) != 0) {
        return stl::ErrorE::Ok;
    }
    return exec("ALTER TABLE transactions ADD COLUMN register_wh INTEGER NOT NULL DEFAULT -1");
}

stl::ErrorE TransactionStore::noteRegister(int64_t localId, int64_t wh)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    Statement update(m_db, "UPDATE transactions SET register_wh = ?1 WHERE local_id = ?2 AND register_wh < ?1");
    update.bind(1, wh);
    update.bind(2, localId);
    return run(update) ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

void TransactionStore::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

bool TransactionStore::isOpen() const
{
    return m_db != nullptr;
}

stl::ErrorE TransactionStore::exec(char const* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        LOG_ERROR("[ocpp] SQL failed: {}", message ? message : "?");
        sqlite3_free(message);
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE TransactionStore::addStart(unsigned int connectorId, std::string const& idTag, std::string const& payload,
                                       TransactionRecord& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    SqlTransaction tx(m_db);
    if (!tx.begun()) {
        return stl::ErrorE::WriteError;
    }
    Statement insertTx(m_db, "INSERT INTO transactions (connector, id_tag) VALUES (?1, ?2)");
    insertTx.bind(1, static_cast<int64_t>(connectorId));
    insertTx.bind(2, idTag);
    if (!run(insertTx)) {
        return stl::ErrorE::WriteError;
    }
    int64_t const localId = sqlite3_last_insert_rowid(m_db);
    Statement insertMsg(m_db, "INSERT INTO queue (local_id, action, payload) VALUES (?1, 'StartTransaction', ?2)");
    insertMsg.bind(1, localId);
    insertMsg.bind(2, payload);
    if (!run(insertMsg) || !tx.commit()) {
        return stl::ErrorE::WriteError;
    }
    out = TransactionRecord();
    out.localId = localId;
    out.connectorId = connectorId;
    out.idTag = idTag;
    return stl::ErrorE::Ok;
}

stl::ErrorE TransactionStore::addStop(int64_t localId, std::string const& payload)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    SqlTransaction tx(m_db);
    if (!tx.begun()) {
        return stl::ErrorE::WriteError;
    }
    Statement close(m_db, "UPDATE transactions SET open = 0 WHERE local_id = ?1 AND open = 1");
    close.bind(1, localId);
    if (!run(close)) {
        return stl::ErrorE::WriteError;
    }
    if (sqlite3_changes(m_db) != 1) {
        return stl::ErrorE::ItemDoesNotExist;
    }
    Statement insertMsg(m_db, "INSERT INTO queue (local_id, action, payload) VALUES (?1, 'StopTransaction', ?2)");
    insertMsg.bind(1, localId);
    insertMsg.bind(2, payload);
    if (!run(insertMsg) || !tx.commit()) {
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE TransactionStore::addMessage(int64_t localId, std::string const& action, std::string const& payload)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    Statement insertMsg(m_db, "INSERT INTO queue (local_id, action, payload) VALUES (?1, ?2, ?3)");
    insertMsg.bind(1, localId);
    insertMsg.bind(2, action);
    insertMsg.bind(3, payload);
    return run(insertMsg) ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

bool TransactionStore::readTransaction(char const* sql, int64_t key, TransactionRecord& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return false;
    }
    Statement stmt(m_db, (std::string(kTransactionColumns) + sql).c_str());
    stmt.bind(1, key);
    if (stmt.step() != SQLITE_ROW) {
        return false;
    }
    readRecord(stmt, out);
    return true;
}

bool TransactionStore::findOpen(unsigned int connectorId, TransactionRecord& out)
{
    return readTransaction("WHERE connector = ?1 AND open = 1 ORDER BY local_id DESC LIMIT 1",
                           static_cast<int64_t>(connectorId), out);
}

bool TransactionStore::findOpenByRealId(int32_t realId, TransactionRecord& out)
{
    return readTransaction("WHERE real_id = ?1 AND open = 1 ORDER BY local_id DESC LIMIT 1", realId, out);
}

bool TransactionStore::find(int64_t localId, TransactionRecord& out)
{
    return readTransaction("WHERE local_id = ?1", localId, out);
}

bool TransactionStore::front(QueuedMessage& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return false;
    }
    Statement stmt(m_db, "SELECT seq, local_id, action, payload, attempts, message_id FROM queue ORDER BY seq LIMIT 1");
    if (stmt.step() != SQLITE_ROW) {
        return false;
    }
    out.seq = stmt.columnInt(0);
    out.localId = stmt.columnInt(1);
    out.action = stmt.columnText(2);
    out.payload = stmt.columnText(3);
    out.attempts = static_cast<uint32_t>(stmt.columnInt(4));
    out.messageId = stmt.columnText(5);
    return true;
}

stl::ErrorE TransactionStore::setMessageId(int64_t seq, std::string const& messageId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    Statement update(m_db, "UPDATE queue SET message_id = ?1 WHERE seq = ?2");
    update.bind(1, messageId);
    update.bind(2, seq);
    return run(update) && sqlite3_changes(m_db) == 1 ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

uint64_t TransactionStore::queueSize()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return 0;
    }
    Statement stmt(m_db, "SELECT COUNT(*) FROM queue");
    return stmt.step() == SQLITE_ROW ? static_cast<uint64_t>(stmt.columnInt(0)) : 0;
}

stl::ErrorE TransactionStore::purgeIfDone(int64_t localId)
{
    Statement purge(m_db,
                    "DELETE FROM transactions WHERE local_id = ?1 AND open = 0 AND "
                    "NOT EXISTS (SELECT 1 FROM queue WHERE queue.local_id = ?1)");
    purge.bind(1, localId);
    return run(purge) ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

stl::ErrorE TransactionStore::completeStart(int64_t seq, int64_t localId, int32_t realId, std::string const& status)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    SqlTransaction tx(m_db);
    if (!tx.begun()) {
        return stl::ErrorE::WriteError;
    }
    Statement update(m_db, "UPDATE transactions SET real_id = ?1, start_status = ?2 WHERE local_id = ?3");
    update.bind(1, static_cast<int64_t>(realId));
    update.bind(2, status);
    update.bind(3, localId);
    Statement remove(m_db, "DELETE FROM queue WHERE seq = ?1");
    remove.bind(1, seq);
    if (!run(update) || !run(remove) || purgeIfDone(localId) != stl::ErrorE::Ok || !tx.commit()) {
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE TransactionStore::completeMessage(int64_t seq, int64_t localId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    SqlTransaction tx(m_db);
    if (!tx.begun()) {
        return stl::ErrorE::WriteError;
    }
    Statement remove(m_db, "DELETE FROM queue WHERE seq = ?1");
    remove.bind(1, seq);
    if (!run(remove) || purgeIfDone(localId) != stl::ErrorE::Ok || !tx.commit()) {
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE TransactionStore::setAttempts(int64_t seq, uint32_t attempts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    Statement update(m_db, "UPDATE queue SET attempts = ?1 WHERE seq = ?2");
    update.bind(1, static_cast<int64_t>(attempts));
    update.bind(2, seq);
    return run(update) ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

stl::ErrorE TransactionStore::dropMessage(int64_t seq, int64_t localId, bool isStart)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::NotInitialized;
    }
    SqlTransaction tx(m_db);
    if (!tx.begun()) {
        return stl::ErrorE::WriteError;
    }
    Statement remove(m_db, "DELETE FROM queue WHERE seq = ?1");
    remove.bind(1, seq);
    if (!run(remove)) {
        return stl::ErrorE::WriteError;
    }
    if (isStart) {
        Statement mark(m_db, "UPDATE transactions SET start_failed = 1 WHERE local_id = ?1");
        mark.bind(1, localId);
        if (!run(mark)) {
            return stl::ErrorE::WriteError;
        }
    }
    if (purgeIfDone(localId) != stl::ErrorE::Ok || !tx.commit()) {
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

} // namespace ocpp::chargepoint
