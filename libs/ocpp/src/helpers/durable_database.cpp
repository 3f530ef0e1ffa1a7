#include "ocpp/helpers/durable_database.h"

#include <filesystem>
#include <system_error>

#include "log/logger.h"

namespace ocpp::helpers {

namespace {

bool pragma(sqlite3* db, char const* statement)
{
    return sqlite3_exec(db, statement, nullptr, nullptr, nullptr) == SQLITE_OK;
}

} // namespace

stl::ErrorE openDurableDatabase(std::string const& path, int extraFlags, char const* logTag, sqlite3*& db)
{
    db = nullptr;
    std::filesystem::path const parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) {
            LOG_ERROR("{} cannot create database directory {}: {}", logTag, parent.string(), ec.message());
            return stl::ErrorE::FileNotOpen;
        }
    }
    sqlite3* opened = nullptr;
    int const flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | extraFlags;
    if (sqlite3_open_v2(path.c_str(), &opened, flags, nullptr) != SQLITE_OK) {
        LOG_ERROR("{} cannot open database {}: {}", logTag, path, opened ? sqlite3_errmsg(opened) : "out of memory");
        sqlite3_close(opened);
        return stl::ErrorE::FileNotOpen;
    }
    sqlite3_busy_timeout(opened, 5000);
    if (!pragma(opened, "PRAGMA journal_mode=WAL") || !pragma(opened, "PRAGMA synchronous=FULL")) {
        LOG_ERROR("{} cannot set up database {}: {}", logTag, path, sqlite3_errmsg(opened));
        sqlite3_close(opened);
        return stl::ErrorE::WriteError;
    }
    db = opened;
    return stl::ErrorE::Ok;
}

} // namespace ocpp::helpers
