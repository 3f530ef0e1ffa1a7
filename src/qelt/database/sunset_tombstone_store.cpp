// Two small tables: the single "sunset_data" row of the night-mode scheduler, and the deletion markers
// ("tombstones") that the device manager keeps until the cloud has acknowledged each deletion.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/qelt_database.h"
#include "store_common.h"

namespace qelt {

namespace {

using store::databaseOpen;
using store::text;

std::string const kSaveSunset =
    "INSERT OR REPLACE INTO sunset_data (id, last_fetch_time, last_success_time, location_lat, location_lng, "
    "sunrise_hour, sunrise_minute, sunset_hour, sunset_minute) VALUES (1, ?, ?, ?, ?, ?, ?, ?, ?);";
std::string const kSelectSunset = "SELECT * FROM sunset_data WHERE id = 1;";
std::string const kInsertTombstone =
    "INSERT INTO tombstones (entity_type, internal_id, deleted_at_utc, sync_version) VALUES (?, ?, ?, ?);";
std::string const kSelectTombstones = "SELECT entity_type, internal_id, deleted_at_utc, sync_version FROM tombstones;";
std::string const kDeleteTombstones = "DELETE FROM tombstones;";
std::string const kDeleteTombstonesUpTo = "DELETE FROM tombstones WHERE sync_version <= ?;";

bool run(SQLITE3_QUERY& query, char const* failure)
{
    if (g_database->execute(query) != 0) {
        g_database->perror();
        LOG_ERROR(fmt::runtime(failure), 1);
        return false;
    }
    return true;
}

stl::ErrorE runWrite(SQLITE3_QUERY& query, char const* executeFailure, char const* commitFailure)
{
    if (!run(query, executeFailure)) {
        return stl::ErrorE::ExecutionError;
    }
    if (g_database->commit() != 0) {
        g_database->perror();
        LOG_ERROR(fmt::runtime(commitFailure), 1);
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

// Leading decimal digits; a text that does not begin with a digit (a sign or blank included) gives 0.
uint64_t leadingUnsigned(std::string const& value)
{
    if (value.empty() || value[0] < '0' || value[0] > '9') {
        return 0;
    }
    return std::strtoull(value.c_str(), nullptr, 10);
}

} // namespace

stl::ErrorE QELTDatabase::saveSunsetData(SunsetData const& data)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query(kSaveSunset);
    query.add_binding(text(data.lastFetchTime), text(data.lastSuccessTime), text(data.locationLat),
                      text(data.locationLng), text(data.sunriseHour), text(data.sunriseMinute),
                      text(data.sunsetHour), text(data.sunsetMinute));
    stl::ErrorE const result = runWrite(query, "[Database] Could not execute sunset data save query [{}]",
                                        "[Database] Could not commit sunset data [{}]");
    if (result == stl::ErrorE::Ok) {
        LOG_DEBUG("[Database] Saved sunset data");
    }
    return result;
}

stl::ErrorE QELTDatabase::getSunsetData(SunsetData& data)
{
    SunsetData const defaults;
    data = defaults;
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query(kSelectSunset);
    if (!run(query, "[Database] Could not execute sunset data query [{}]")) {
        return stl::ErrorE::ExecutionError;
    }
    auto const rows = g_database->copy_result();
    if (rows->empty()) {
        LOG_DEBUG("[Database] No sunset data found");
        return stl::ErrorE::Ok;
    }
    ColumnIndex const index = makeColumnIndex(*g_database);
    ResultRow const& row = rows->front();
    data.lastFetchTime = getNum<unsigned long>(row, index, "last_fetch_time", 0);
    data.lastSuccessTime = getNum<unsigned long>(row, index, "last_success_time", 0);
    data.locationLat = getNum<double>(row, index, "location_lat", 0.0);
    data.locationLng = getNum<double>(row, index, "location_lng", 0.0);
    data.sunriseHour = getNum<int>(row, index, "sunrise_hour", defaults.sunriseHour);
    data.sunriseMinute = getNum<int>(row, index, "sunrise_minute", defaults.sunriseMinute);
    data.sunsetHour = getNum<int>(row, index, "sunset_hour", defaults.sunsetHour);
    data.sunsetMinute = getNum<int>(row, index, "sunset_minute", defaults.sunsetMinute);
    data.valid = true;
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::addTombstone(stl::String const& entityType, cp::InternalId const& id,
                                       int64_t deletedAtUtc, uint64_t syncVersion)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kInsertTombstone);
    query.add_binding(entityType, id.toString(), text(deletedAtUtc), text(syncVersion));
    return runWrite(query, "[Database] Could not execute tombstone insert query [{}]",
                    "[Database] Could not commit tombstone insert [{}]");
}

stl::ErrorE QELTDatabase::getAllTombstones(std::vector<PersistedTombstone>& tombstones)
{
    tombstones.clear();
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kSelectTombstones);
    if (!run(query, "[Database] Could not execute tombstone select query [{}]")) {
        return stl::ErrorE::ExecutionError;
    }
    auto const rows = g_database->copy_result();
    tombstones.reserve(rows->size());
    for (auto const& row : *rows) {
        if (row.size() < 4) {
            continue;
        }
        PersistedTombstone tombstone;
        tombstone.entityType = stl::String(row[0].c_str(), row[0].size());
        tombstone.internalId = cp::InternalId(static_cast<uint32_t>(leadingUnsigned(row[1])));
        tombstone.deletedAtUtc = static_cast<int64_t>(leadingUnsigned(row[2]));
        tombstone.syncVersion = leadingUnsigned(row[3]);
        tombstones.push_back(std::move(tombstone));
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::clearAllTombstones()
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kDeleteTombstones);
    return runWrite(query, "[Database] Could not execute tombstone delete query [{}]",
                    "[Database] Could not commit tombstone delete [{}]");
}

stl::ErrorE QELTDatabase::clearTombstonesUpTo(uint64_t syncVersion)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kDeleteTombstonesUpTo);
    query.add_binding(text(syncVersion));
    return runWrite(query, "[Database] Could not execute tombstone purge-up-to query [{}]",
                    "[Database] Could not commit tombstone purge-up-to [{}]");
}

} // namespace qelt
