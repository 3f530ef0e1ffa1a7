#pragma once
// Opening of the small SQLite files that keep messages across a restart: the folder is made when
// missing, the connection is serialised, waits up to 5 s for a lock and writes in WAL mode with
// full sync, so a committed change survives a crash and a power loss.

#include <sqlite3.h>

#include <string>

#include "stl/error.h"

namespace ocpp::helpers {

// extraFlags are added to READWRITE | CREATE | FULLMUTEX (e.g. SQLITE_OPEN_NOFOLLOW). logTag
// starts each error line. On success db holds the open connection; on failure it stays null.
stl::ErrorE openDurableDatabase(std::string const& path, int extraFlags, char const* logTag, sqlite3*& db);

} // namespace ocpp::helpers
