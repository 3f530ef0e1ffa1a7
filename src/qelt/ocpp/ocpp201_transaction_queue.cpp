#include "qelt/ocpp/ocpp201_transaction_queue.h"

#include "ocpp/helpers/durable_database.h"

#include <sqlite3.h>

#include <filesystem>

#include "log/logger.h"

namespace qelt {

namespace {

constexpr char const* kSchema =
    "CREATE TABLE IF NOT EXISTS events ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " message_id TEXT NOT NULL,"
    " transaction_id TEXT NOT NULL,"
    " evse_id INTEGER NOT NULL,"
    " payload TEXT NOT NULL,"
    " attempts INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS open_transactions ("
    " transaction_id TEXT PRIMARY KEY,"
    " evse_id INTEGER NOT NULL,"
    " id_tag TEXT NOT NULL,"
    " token_type INTEGER NOT NULL,"
    " seq_no INTEGER NOT NULL);";

// A prepared statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, char const* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            LOG_WARN("[ocpp20-queue] SQL not prepared: {}", sqlite3_errmsg(db));
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(Statement const&) = delete;
    Statement& operator=(Statement const&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    void bind(int index, std::string const& text)
    {
        sqlite3_bind_text(m_stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void bind(int index, int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    int64_t columnInt(int index) { return sqlite3_column_int64(m_stmt, index); }
    std::string columnText(int index)
    {
        unsigned char const* text = sqlite3_column_text(m_stmt, index);
        return text ? std::string(reinterpret_cast<char const*>(text),
                                  static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, index)))
                    : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

} // namespace

Ocpp201TransactionQueue::~Ocpp201TransactionQueue() { close(); }

stl::ErrorE Ocpp201TransactionQueue::open(std::string const& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        return stl::ErrorE::Ok;
    }
    sqlite3* db = nullptr;
    if (stl::ErrorE const opened = ocpp::helpers::openDurableDatabase(path, SQLITE_OPEN_NOFOLLOW, "[ocpp20-queue]", db);
        opened != stl::ErrorE::Ok) {
        return opened;
    }
    m_db = db;
    if (exec(kSchema) != stl::ErrorE::Ok) {
        sqlite3_close(m_db);
        m_db = nullptr;
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

void Ocpp201TransactionQueue::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

bool Ocpp201TransactionQueue::isOpen() const { return m_db != nullptr; }

stl::ErrorE Ocpp201TransactionQueue::exec(char const* sql)
{
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        LOG_ERROR("[ocpp20-queue] SQL failed: {}", message ? message : "?");
        sqlite3_free(message);
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE Ocpp201TransactionQueue::push(Entry const& entry, OpenTransaction const& state, bool open)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::FileNotOpen;
    }
    if (exec("BEGIN IMMEDIATE") != stl::ErrorE::Ok) {
        return stl::ErrorE::WriteError;
    }
    bool ok = false;
    {
        Statement insert(m_db, "INSERT INTO events (message_id, transaction_id, evse_id, payload, attempts) "
                               "VALUES (?1, ?2, ?3, ?4, 0)");
        insert.bind(1, entry.messageId);
        insert.bind(2, entry.transactionId);
        insert.bind(3, static_cast<int64_t>(entry.evseId));
        insert.bind(4, entry.payload);
        ok = insert.step() == SQLITE_DONE;
    }
    if (ok && open) {
        Statement upsert(m_db, "INSERT OR REPLACE INTO open_transactions (transaction_id, evse_id, id_tag, "
                               "token_type, seq_no) VALUES (?1, ?2, ?3, ?4, ?5)");
        upsert.bind(1, state.transactionId);
        upsert.bind(2, static_cast<int64_t>(state.evseId));
        upsert.bind(3, state.idTag);
        upsert.bind(4, static_cast<int64_t>(state.tokenType));
        upsert.bind(5, static_cast<int64_t>(state.seqNo));
        ok = upsert.step() == SQLITE_DONE;
    } else if (ok) {
        Statement remove(m_db, "DELETE FROM open_transactions WHERE transaction_id = ?1");
        remove.bind(1, state.transactionId);
        ok = remove.step() == SQLITE_DONE;
    }
    if (!ok) {
        LOG_ERROR("[ocpp20-queue] Event of transaction {} not stored: {}", entry.transactionId, sqlite3_errmsg(m_db));
        exec("ROLLBACK");
        return stl::ErrorE::WriteError;
    }
    return exec("COMMIT");
}

bool Ocpp201TransactionQueue::front(Entry& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return false;
    }
    Statement select(m_db, "SELECT seq, message_id, transaction_id, evse_id, payload, attempts FROM events "
                           "ORDER BY seq LIMIT 1");
    if (select.step() != SQLITE_ROW) {
        return false;
    }
    out.seq = select.columnInt(0);
    out.messageId = select.columnText(1);
    out.transactionId = select.columnText(2);
    out.evseId = static_cast<int32_t>(select.columnInt(3));
    out.payload = select.columnText(4);
    out.attempts = static_cast<int32_t>(select.columnInt(5));
    return true;
}

stl::ErrorE Ocpp201TransactionQueue::pop(int64_t seq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::FileNotOpen;
    }
    Statement remove(m_db, "DELETE FROM events WHERE seq = ?1");
    remove.bind(1, seq);
    return remove.step() == SQLITE_DONE ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

stl::ErrorE Ocpp201TransactionQueue::countAttempt(int64_t seq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::FileNotOpen;
    }
    Statement update(m_db, "UPDATE events SET attempts = attempts + 1 WHERE seq = ?1");
    update.bind(1, seq);
    return update.step() == SQLITE_DONE ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

std::size_t Ocpp201TransactionQueue::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return 0;
    }
    Statement count(m_db, "SELECT COUNT(*) FROM events");
    return count.step() == SQLITE_ROW ? static_cast<std::size_t>(count.columnInt(0)) : 0;
}

std::vector<Ocpp201TransactionQueue::OpenTransaction> Ocpp201TransactionQueue::openTransactions()
{
    std::vector<OpenTransaction> result;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return result;
    }
    Statement select(m_db, "SELECT transaction_id, evse_id, id_tag, token_type, seq_no FROM open_transactions "
                           "ORDER BY evse_id");
    while (select.step() == SQLITE_ROW) {
        OpenTransaction t;
        t.transactionId = select.columnText(0);
        t.evseId = static_cast<int32_t>(select.columnInt(1));
        t.idTag = select.columnText(2);
        t.tokenType = static_cast<int32_t>(select.columnInt(3));
        t.seqNo = static_cast<int32_t>(select.columnInt(4));
        result.push_back(std::move(t));
    }
    return result;
}

stl::ErrorE Ocpp201TransactionQueue::forget(std::string const& transactionId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return stl::ErrorE::FileNotOpen;
    }
    Statement remove(m_db, "DELETE FROM open_transactions WHERE transaction_id = ?1");
    remove.bind(1, transactionId);
    return remove.step() == SQLITE_DONE ? stl::ErrorE::Ok : stl::ErrorE::WriteError;
}

} // namespace qelt
