// Weekly authorization timers (table "auth_timers"): loaded whole by the timer manager at start, changed
// one by one by it, read by page and counted by the HTTP API.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/cp/internal_id.h"
#include "qelt/qelt_database.h"
#include "store_common.h"
#include "stl/time.h"

namespace qelt {

namespace {

using store::databaseOpen;
using store::text;

std::string const kInsertTimer =
    "INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version, name) "
    "VALUES (?, ?, ?, ?, ?, ?, ?);";
std::string const kEditTimer =
    "UPDATE auth_timers SET start_time = ?, stop_time = ?, day_of_week = ?, enable = ?, sync_version = ?, "
    "name = ? WHERE uuid = ?;";
std::string const kDeleteTimer = "DELETE FROM auth_timers WHERE uuid = ?;";
std::string const kSelectTimers =
    "SELECT id, start_time, stop_time, day_of_week, enable, uuid, sync_version, name FROM auth_timers;";
// Without sync_version: the timers of a page carry version 0.
std::string const kSelectTimerPage =
    "SELECT id, start_time, stop_time, day_of_week, enable, uuid, name FROM auth_timers LIMIT ? OFFSET ?;";
std::string const kCountTimers = "SELECT count(*) FROM auth_timers;";

char const* const kQueryFailed = "[Database] Could not execute auth timer query [{}]";
char const* const kCommitFailed = "[Database] Could not commit auth timer [{}]";
char const* const kInvalidUuid = "[Database] Auth timer row has missing or invalid UUID";

// LIMIT and OFFSET take signed 64-bit numbers; a larger request means "all of them".
stl::String rowCount(uint64_t count)
{
    uint64_t const largest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return text(count > largest ? largest : count);
}

bool run(SQLITE3_QUERY& query, char const* failure)
{
    if (g_database->execute(query) != 0) {
        g_database->perror();
        LOG_ERROR(fmt::runtime(failure), 1);
        return false;
    }
    return true;
}

stl::ErrorE runWrite(SQLITE3_QUERY& query)
{
    if (!run(query, kQueryFailed)) {
        return stl::ErrorE::ExecutionError;
    }
    if (g_database->commit() != 0) {
        g_database->perror();
        LOG_ERROR(fmt::runtime(kCommitFailed), 1);
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

// Compact JSON array of the weekdays; no days is the JSON null.
stl::String daysColumn(std::vector<uint32_t> const& days)
{
    nlohmann::json list;
    for (uint32_t day : days) {
        list.push_back(day);
    }
    std::string const dumped = list.dump();
    return stl::String(dumped.c_str(), dumped.size());
}

// The seven values shared by insert and edit, in the order start_time, stop_time, day_of_week, enable.
void bindSchedule(SQLITE3_QUERY& query, AuthTimer const& timer)
{
    query.add_binding(text(stl::time::Mins(timer.start_time).value()), text(stl::time::Mins(timer.stop_time).value()),
                      daysColumn(timer.day_of_week), stl::String(timer.enable.get() ? "1" : "0"));
}

// A stored time whose nanoseconds do not fit is clamped to the nearest that does, with a warning.
stl::time::TimeValue storedMinutes(long minutes, cp::InternalId const& id, char const* column)
{
    if (stl::time::Mins::fits(minutes)) {
        return stl::time::Mins(minutes);
    }
    int64_t const clamped = minutes > 0 ? stl::time::Mins::kMaxCount : stl::time::Mins::kMinCount;
    LOG_WARN("[Database] Authorization timer {}: {} {} min is beyond the time range, read as {} min",
             id.toString(), column, minutes, clamped);
    return stl::time::Mins(clamped);
}

// Fills `timer` from one row; false when the uuid is not an identifier. The id is reserved so that no
// identifier drawn later repeats a stored timer's.
bool rowToAuthTimer(ResultRow const& row, ColumnIndex const& index, AuthTimer& timer)
{
    auto const id = cp::InternalId::fromString(getStr(row, index, "uuid", ""));
    if (!id) {
        return false;
    }
    timer.internal_id.set(*id);
    cp::InternalId::reserve(*id);

    timer.schedule_changed = true;
    timer.start_time = storedMinutes(getNum<long>(row, index, "start_time", 0), *id, "start_time");
    timer.stop_time = storedMinutes(getNum<long>(row, index, "stop_time", 0), *id, "stop_time");
    timer.enable.set(getBool(row, index, "enable", false));

    // A text that is not JSON, or an element that is not a number, leaves the days as they were; a
    // number that is no weekday (negative, beyond 32 bits) is dropped with a warning.
    stl::String const daysText = getStr(row, index, "day_of_week", "[]");
    try {
        nlohmann::json const parsed = nlohmann::json::parse(daysText.c_str(), daysText.c_str() + daysText.length());
        std::vector<uint32_t> days;
        bool dropped = false;
        for (auto const& item : parsed) {
            uint32_t day = 0;
            if (!item.is_number()) {
                item.get<uint32_t>(); // the JSON library's type error: keep the days as they were
            }
            if (authTimerDayFromJson(item, day)) {
                days.push_back(day);
            } else {
                dropped = true;
            }
        }
        if (dropped) {
            LOG_WARN("[Database] Authorization timer {}: stored day list {} holds numbers that are no weekday, "
                        "dropped", *id, daysText);
        }
        timer.day_of_week = std::move(days);
    } catch (nlohmann::json::exception const&) {
    }

    timer.sync_version.set(getNum<unsigned int>(row, index, "sync_version", 0));
    timer.name.set(getStr(row, index, "name", ""));
    return true;
}

// Appends the timers of the last result; the caller holds g_lock. false when it had no row.
bool readTimers(std::vector<AuthTimer>& timers)
{
    auto const rows = g_database->copy_result();
    if (rows->empty()) {
        return false;
    }
    ColumnIndex const index = makeColumnIndex(*g_database);
    for (auto const& row : *rows) {
        AuthTimer timer;
        if (rowToAuthTimer(row, index, timer)) {
            timers.push_back(std::move(timer));
        } else {
            LOG_ERROR(kInvalidUuid);
        }
    }
    return true;
}

} // namespace

stl::ErrorE QELTDatabase::addAuthTimer(AuthTimer const& timer, cp::InternalId& newId)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    newId = cp::InternalId::generate();
    SQLITE3_QUERY query(kInsertTimer);
    bindSchedule(query, timer);
    query.add_binding(newId.toString(), text(timer.sync_version.get()), timer.name.get());
    stl::ErrorE const result = runWrite(query);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Added auth timer [{}]", newId);
    }
    return result;
}

stl::ErrorE QELTDatabase::editAuthTimer(AuthTimer const& timer)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kEditTimer);
    bindSchedule(query, timer);
    query.add_binding(text(timer.sync_version.get()), timer.name.get(), timer.internal_id.get().toString());
    stl::ErrorE const result = runWrite(query);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Edited auth timer [{}]", timer.internal_id.get());
    }
    return result;
}

stl::ErrorE QELTDatabase::deleteAuthTimer(cp::InternalId const& id)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kDeleteTimer);
    query.add_binding(id.toString());
    stl::ErrorE const result = runWrite(query);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Deleted auth timer [{}]", id);
    }
    return result;
}

stl::ErrorE QELTDatabase::getAuthTimerList(std::vector<AuthTimer>& timers)
{
    timers.clear();
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kSelectTimers);
    if (!run(query, kQueryFailed)) {
        return stl::ErrorE::ExecutionError;
    }
    if (!readTimers(timers)) {
        LOG_DEBUG("[Database] No data [{}]", 0);
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::getAuthTimerPage(uint64_t offset, uint64_t limit, std::vector<AuthTimer>& timers)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kSelectTimerPage);
    query.add_binding(rowCount(limit), rowCount(offset));
    if (!run(query, "[Database] Could not execute auth timer page query [{}]")) {
        return stl::ErrorE::ExecutionError;
    }
    if (!readTimers(timers)) {
        LOG_DEBUG("[Database] No auth timers found");
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::getAuthTimerCount(unsigned long& count)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3_QUERY query(kCountTimers);
    if (!run(query, "[Database] Could not execute auth timer count query [{}]")) {
        return stl::ErrorE::ExecutionError;
    }
    auto const rows = g_database->copy_result();
    if (rows->empty() || rows->front().empty()) {
        count = 0;
        LOG_DEBUG("[Database] No auth timers found");
        return stl::ErrorE::Ok;
    }
    std::string const& value = rows->front().front();
    bool ok = false;
    size_t consumed = 0;
    unsigned long const parsed =
        stl::string::stringTo<unsigned long>(stl::String(value.c_str(), value.size()), ok, consumed);
    count = ok ? parsed : 0;
    return stl::ErrorE::Ok;
}

} // namespace qelt
