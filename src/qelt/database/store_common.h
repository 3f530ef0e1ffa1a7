#pragma once
// Small pieces every store of the station database shares. Callers hold the database lock.

#include "log/logger.h"
#include "qelt/qelt_database.h"
#include "stl/string.h"

namespace qelt {
namespace store {

// Whether the connection exists and is open; logs "[Database] Not open" when it is not.
inline bool databaseOpen()
{
    if (g_database.isNull() || !g_database->isOpen()) {
        LOG_ERROR("[Database] Not open");
        return false;
    }
    return true;
}

// Statement parameters are bound as text; numbers go as their decimal digits.
template <typename T>
stl::String text(T const& value)
{
    return stl::string::toString(value);
}

// A read that need not wait for the database lock: runs `query` on one of a few connections of its
// own to the station's file (WAL lets them read beside the one that writes) and moves its rows and
// column names out. The lock is held only to see that the database is open and which file it is;
// every write commits under the lock, so these connections read what the station's own connection
// would. Without WAL (or when the file cannot be opened again) the query runs on the station's
// connection under the lock. `closed`: the result while the database is not open; a statement
// that fails logs `failed` with the code 1 and gives ExecutionError. The caller holds no lock.
stl::ErrorE readWithoutLock(SQLITE3_QUERY& query, char const* failed, stl::ErrorE closed, SQLITE3::Rows& rows,
                            SQLITE3::ColumnNames& columnNames);

} // namespace store
} // namespace qelt
