#include "ocpp/chargepoint/local_list.h"

#include <sqlite3.h>

#include "log/logger.h"

namespace ocpp::chargepoint {

using namespace ocpp::types::ocpp16;

namespace {

char const* const kSchema = "CREATE TABLE IF NOT EXISTS local_list ("
                            " id_tag TEXT PRIMARY KEY,"
                            " status TEXT NOT NULL,"
                            " expiry INTEGER,"
                            " parent TEXT NOT NULL DEFAULT '');"
                            "CREATE TABLE IF NOT EXISTS local_list_version ("
                            " one INTEGER PRIMARY KEY CHECK (one = 1),"
                            " version INTEGER NOT NULL);";

bool exec(sqlite3* db, char const* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// A prepared statement with text and integer parameters, finalized at scope end.
struct Stmt {
    sqlite3_stmt* s = nullptr;
    Stmt(sqlite3* db, char const* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
            s = nullptr;
        }
    }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(Stmt const&) = delete;
    Stmt& operator=(Stmt const&) = delete;
    void text(int i, std::string const& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }
    void integer(int i, int64_t v) { sqlite3_bind_int64(s, i, v); }
    int step() { return s ? sqlite3_step(s) : SQLITE_ERROR; }
};

int64_t count(sqlite3* db)
{
    Stmt stmt(db, "SELECT COUNT(*) FROM local_list");
    return stmt.step() == SQLITE_ROW ? sqlite3_column_int64(stmt.s, 0) : 0;
}

} // namespace

LocalList::~LocalList() { close(); }

stl::ErrorE LocalList::open(std::string const& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        return stl::ErrorE::Ok;
    }
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        sqlite3_close(m_db);
        m_db = nullptr;
        return stl::ErrorE::FileNotOpen;
    }
    sqlite3_busy_timeout(m_db, 5000);
    if (!exec(m_db, kSchema)) {
        LOG_ERROR("[ocpp] cannot create the local list tables: {}", sqlite3_errmsg(m_db));
        sqlite3_close(m_db);
        m_db = nullptr;
        return stl::ErrorE::WriteError;
    }
    return stl::ErrorE::Ok;
}

void LocalList::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db != nullptr) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

int32_t LocalList::version()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return 0;
    }
    Stmt stmt(m_db, "SELECT version FROM local_list_version WHERE one = 1");
    return stmt.step() == SQLITE_ROW ? static_cast<int32_t>(sqlite3_column_int64(stmt.s, 0)) : 0;
}

UpdateStatus LocalList::update(int32_t version, UpdateType type, std::vector<LocalListEntry> const& entries,
                               std::size_t maxLength)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return UpdateStatus::Failed;
    }
    int32_t current = 0;
    {
        Stmt stmt(m_db, "SELECT version FROM local_list_version WHERE one = 1");
        if (stmt.step() == SQLITE_ROW) {
            current = static_cast<int32_t>(sqlite3_column_int64(stmt.s, 0));
        }
    }
    if (type == UpdateType::Differential && version <= current) {
        return UpdateStatus::VersionMismatch;
    }
    if (!exec(m_db, "BEGIN IMMEDIATE")) {
        return UpdateStatus::Failed;
    }
    bool ok = true;
    if (type == UpdateType::Full) {
        ok = exec(m_db, "DELETE FROM local_list");
    }
    for (auto const& e : entries) {
        if (!ok) {
            break;
        }
        if (!e.idTagInfo) {
            Stmt del(m_db, "DELETE FROM local_list WHERE id_tag = ?1");
            del.text(1, e.idTag);
            ok = del.step() == SQLITE_DONE;
            continue;
        }
        Stmt put(m_db, "INSERT OR REPLACE INTO local_list (id_tag, status, expiry, parent) VALUES (?1, ?2, ?3, ?4)");
        put.text(1, e.idTag);
        put.text(2, toString(e.idTagInfo->status));
        if (e.idTagInfo->expiryDate) {
            put.integer(3, static_cast<int64_t>(e.idTagInfo->expiryDate->timestamp()));
        }
        put.text(4, e.idTagInfo->parentIdTag);
        ok = put.step() == SQLITE_DONE;
    }
    if (ok && static_cast<std::size_t>(count(m_db)) > maxLength) {
        LOG_WARN("[ocpp] local list update to version {} would exceed {} entries", version, maxLength);
        ok = false;
    }
    if (ok) {
        Stmt v(m_db, "INSERT OR REPLACE INTO local_list_version (one, version) VALUES (1, ?1)");
        v.integer(1, version);
        ok = v.step() == SQLITE_DONE;
    }
    if (!ok || !exec(m_db, "COMMIT")) {
        exec(m_db, "ROLLBACK");
        return UpdateStatus::Failed;
    }
    return UpdateStatus::Accepted;
}

bool LocalList::find(std::string const& idTag, IdTagInfo& out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_db == nullptr) {
        return false;
    }
    Stmt stmt(m_db, "SELECT status, expiry, parent FROM local_list WHERE id_tag = ?1");
    stmt.text(1, idTag);
    if (stmt.step() != SQLITE_ROW) {
        return false;
    }
    IdTagInfo info;
    auto const* status = reinterpret_cast<char const*>(sqlite3_column_text(stmt.s, 0));
    fromString(status ? status : "", info.status);
    if (sqlite3_column_type(stmt.s, 1) != SQLITE_NULL) {
        info.expiryDate = ocpp::types::DateTime(static_cast<std::time_t>(sqlite3_column_int64(stmt.s, 1)));
    }
    auto const* parent = reinterpret_cast<char const*>(sqlite3_column_text(stmt.s, 2));
    info.parentIdTag = parent ? parent : "";
    out = info;
    return true;
}

} // namespace ocpp::chargepoint
