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

} // namespace store
} // namespace qelt
