// Charging history: one row of charging_reports per session, written by the charging-point core and
// read by the HTTP history endpoints and the restore at start.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/internal_id.h"
#include "qelt/qelt_database.h"
#include "store_common.h"
#include "stl/time.h"

namespace qelt {

using cp::common::AuthorizedByE;
using cp::common::StopReasonE;

namespace {

using store::databaseOpen;
using store::text;

char const* const kInProgress = "in_progress";

// 730 days.
constexpr int64_t kHistoryRetentionMs = int64_t(17520) * 3600 * 1000;

char const* const kInsertChargingStart =
    "INSERT INTO charging_reports (start_timestamp, stop_timestamp, charging_time, rfid_uid, token, "
    "start_energy, stop_energy, evse_id, auth_by, strategy_info_avail, eko_energy, eko_time, normal_energy, "
    "normal_time, boost_energy, boost_time, sent, connector_id, stop_reason, internal_id, evse_internal_id, "
    "price_per_kwh, fee_per_session, fee_currency, fee_occupancy_after_charging_done, "
    "fee_occupancy_after_charging_done_sec, fee_occupancy_after_session_start, "
    "fee_occupancy_after_session_start_sec) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

char const* const kUpdateLastCharging =
    "UPDATE charging_reports SET stop_timestamp = ?, stop_energy = ?, charging_time = ?, eko_energy = ?, "
    "eko_time = ?, normal_energy = ?, normal_time = ?, boost_energy = ?, boost_time = ?, sent = ?, "
    "stop_reason = ?, stop_actor = ? WHERE id = ?;";

char const* const kUpdateMetrics =
    "UPDATE charging_reports SET metrics_blob = ?, metrics_format = ?, metrics_version = ?, "
    "metrics_sample_count = ? WHERE id = ?;";

char const* const kHasMetrics =
    "SELECT metrics_blob IS NOT NULL AND length(metrics_blob) > 0 FROM charging_reports WHERE id = ?;";

char const* const kUpdateTransactionId =
    "UPDATE charging_reports SET transaction_id = ?, sent = ? WHERE evse_internal_id = ? AND stop_reason = ?;";

char const* const kFinalizeSession =
    "UPDATE charging_reports SET stop_timestamp = ?, stop_reason = ?, stop_actor = ?, sent = ? WHERE id = ?;";

// The columns a record is read from: not the session's metric samples, which no record carries and
// which hold kilobytes per session.
std::string const kRecordColumns =
    "id, start_timestamp, stop_timestamp, charging_time, rfid_uid, token, start_energy, stop_energy, evse_id, "
    "evse_internal_id, auth_by, strategy_info_avail, eko_energy, eko_time, normal_energy, normal_time, "
    "boost_energy, boost_time, connector_id, stop_reason, stop_actor, transaction_id, price_per_kwh, "
    "fee_per_session, fee_currency, fee_occupancy_after_charging_done, fee_occupancy_after_charging_done_sec, "
    "fee_occupancy_after_session_start, fee_occupancy_after_session_start_sec";

std::string const kSelectUnfinalised =
    "SELECT " + kRecordColumns + " FROM charging_reports WHERE stop_reason = ? ORDER BY id DESC;";

std::string const kSelectPage = "SELECT " + kRecordColumns + " FROM charging_reports ORDER BY id DESC LIMIT ? OFFSET ?;";

// Month and year compared as numbers, so month 3 matches the "03" that strftime writes.
std::string const kSelectMonth =
    "SELECT " + kRecordColumns + " FROM charging_reports "
    "WHERE CAST(strftime('%m', start_timestamp / 1000, 'unixepoch') AS INTEGER) = CAST(? AS INTEGER) "
    "AND CAST(strftime('%Y', start_timestamp / 1000, 'unixepoch') AS INTEGER) = CAST(? AS INTEGER);";

char const* const kCount = "SELECT count(*) FROM charging_reports;";
// Rows of sessions still running stay: their end is written into them when they finish.
char const* const kDeleteAll = "DELETE FROM charging_reports WHERE stop_reason IS NOT 'in_progress';";
// Rows the cloud has not acknowledged stay until they are sent, however old.
char const* const kDeleteOlder = "DELETE FROM charging_reports WHERE start_timestamp < ? AND sent <> 0;";

// The database runs with synchronous NORMAL: a commit reaches the disk only at the next checkpoint, so a
// power cut can take back any number of them. A session's boundaries (its row created, its row closed,
// the samples whose spool is removed next) therefore commit durably, about two syncs per session, and
// the frequent in-session updates sync when the last sync is this old, bounding what a cut takes back.
constexpr int64_t kUnsyncedBoundMs = 60000;

// The next commit syncs the journal. Should that fail, the write still commits, only without the sync.
void beginDurable(SQLITE3& database)
{
    if (database.start_durable_transaction() != 0) {
        database.perror();
        LOG_WARN("[Database] Could not begin a synced transaction; the next history write waits for a checkpoint");
    }
}

// An in-session update: synced once the last sync is older than the bound.
void beginInSession(SQLITE3& database)
{
    stl::time::Millis const since = stl::time::getUpTime() - database.last_durable_commit();
    if (since.value() >= kUnsyncedBoundMs) {
        beginDurable(database);
    }
}

// LIMIT and OFFSET take signed 64-bit numbers; a larger request means "all of them".
stl::String clampedCount(uint64_t value)
{
    uint64_t const max = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return text(static_cast<unsigned long>(value > max ? max : value));
}

HistoryRecord rowToHistoryRecord(ResultRow const& row, ColumnIndex const& index)
{
    HistoryRecord record;
    record.id = getNum<unsigned long>(row, index, "id", 0);
    record.startTimestamp = getNum<long>(row, index, "start_timestamp", 0);
    record.stopTimestamp = getNum<long>(row, index, "stop_timestamp", 0);
    record.chargingTime = getNum<long>(row, index, "charging_time", 0);
    record.rfidUid = getStr(row, index, "rfid_uid", "");
    record.token = getStr(row, index, "token", "");
    record.startEnergy = getNum<float>(row, index, "start_energy", 0.0f);
    record.stopEnergy = getNum<float>(row, index, "stop_energy", 0.0f);
    record.evseId = getStr(row, index, "evse_id", "");
    record.evseInternalId = getStr(row, index, "evse_internal_id", "");
    record.authorizedBy = authorizedByFromColumn(getStr(row, index, "auth_by", ""));
    record.strategyInfoAvailable = getBool(row, index, "strategy_info_avail", false);
    record.ecoEnergy = getNum<float>(row, index, "eko_energy", 0.0f);
    record.ecoTime = getNum<unsigned int>(row, index, "eko_time", 0);
    record.normalEnergy = getNum<float>(row, index, "normal_energy", 0.0f);
    record.normalTime = getNum<unsigned int>(row, index, "normal_time", 0);
    record.boostEnergy = getNum<float>(row, index, "boost_energy", 0.0f);
    record.boostTime = getNum<unsigned int>(row, index, "boost_time", 0);
    record.connectorId = getNum<unsigned int>(row, index, "connector_id", 0);
    record.stopReason = stopReasonFromColumn(getStr(row, index, "stop_reason", ""));
    record.stopActor = getStr(row, index, "stop_actor", "");
    record.transactionId = getStr(row, index, "transaction_id", "");
    record.pricePerKwh = getNum<float>(row, index, "price_per_kwh", 0.0f);
    record.feePerSession = getNum<float>(row, index, "fee_per_session", 0.0f);
    record.feeCurrency = getStr(row, index, "fee_currency", "");
    record.feeOccupancyAfterChargingDone = getNum<float>(row, index, "fee_occupancy_after_charging_done", 0.0f);
    record.feeOccupancyAfterChargingDoneSec =
        getNum<unsigned int>(row, index, "fee_occupancy_after_charging_done_sec", 0);
    record.feeOccupancyAfterSessionStart = getNum<float>(row, index, "fee_occupancy_after_session_start", 0.0f);
    record.feeOccupancyAfterSessionStartSec =
        getNum<unsigned int>(row, index, "fee_occupancy_after_session_start_sec", 0);
    return record;
}

// Execute, and for writes commit, logging the operation's texts with the failure code.
stl::ErrorE run(SQLITE3& database, SQLITE3_QUERY& query, char const* executeFailed, char const* commitFailed)
{
    if (database.execute(query) != 0) {
        database.perror();
        LOG_ERROR(fmt::runtime(executeFailed), 1);
        return stl::ErrorE::ExecutionError;
    }
    if (commitFailed != nullptr && database.commit() != 0) {
        database.perror();
        LOG_ERROR(fmt::runtime(commitFailed), 1);
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

// Runs a read of history rows and appends their records; `closed` is the result while the database
// is not open. The read does not wait for the database lock, and the rows become records after
// the statement, so neither the other readers nor the station's writes wait for a page.
stl::ErrorE readRecords(SQLITE3_QUERY& select, stl::ErrorE closed, std::vector<HistoryRecord>& records)
{
    SQLITE3::Rows rows;
    ColumnIndex index;
    stl::ErrorE const result = store::readWithoutLock(
        select, "[Database] Could not execute charging history query [{}]", closed, rows, index.names);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    records.reserve(records.size() + rows.size());
    for (auto const& row : rows) {
        records.push_back(rowToHistoryRecord(row, index));
    }
    return stl::ErrorE::Ok;
}

// A page or a month of the history, with the debug line of an empty one.
stl::ErrorE readHistory(SQLITE3_QUERY& select, std::vector<HistoryRecord>& records)
{
    std::size_t const before = records.size();
    stl::ErrorE const result = readRecords(select, stl::ErrorE::Ok, records);
    if (result == stl::ErrorE::Ok && records.size() == before) {
        LOG_DEBUG("[Database] No charging history found");
    }
    return result;
}

} // namespace

stl::ErrorE QELTDatabase::writeChargingStart(stl::String const& rfidUid, stl::String const& token, float startEnergy,
                                             stl::String const& evseId, AuthorizedByE authorizedBy,
                                             unsigned long& recordId, uint32_t connectorId,
                                             ChargingRecordPricing const& pricing)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    recordId = 0;
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3& database = *g_database;
    stl::String const now = text(stl::time::getUTCTimestamp().value());
    stl::String const energy = text(startEnergy);
    cp::InternalId const rowId = cp::InternalId::generate();

    SQLITE3_QUERY insert(kInsertChargingStart);
    insert.add_binding(now, now, "0", rfidUid, token, energy, energy, evseId,
                       cp::common::authorizedByToString(authorizedBy), "1", "0.0", "0", "0.0", "0", "0.0", "0", "0",
                       text(connectorId), kInProgress, rowId.toString(), evseId, text(pricing.pricePerKwh),
                       text(pricing.feePerSession), pricing.currency, text(pricing.feeOccupancyAfterChargingDone),
                       text(pricing.feeOccupancyAfterChargingDoneSec), text(pricing.feeOccupancyAfterSessionStart),
                       text(pricing.feeOccupancyAfterSessionStartSec));
    beginDurable(database);
    stl::ErrorE const result = run(database, insert, "[Database] Could not execute charging report query [{}]",
                                   "[Database] Could not commit charging report [{}]");
    if (result != stl::ErrorE::Ok) {
        return result;
    }

    SQLITE3_QUERY lastId("SELECT last_insert_rowid();");
    if (database.execute(lastId) == 0) {
        auto const rows = database.copy_result();
        if (!rows->empty() && !rows->front().empty()) {
            bool ok = false;
            size_t consumed = 0;
            unsigned long const id =
                stl::string::stringTo<unsigned long>(stl::String(rows->front().front().c_str()), ok, consumed);
            recordId = ok ? id : 0;
        }
    } else {
        database.perror();
    }
    if (recordId == 0) {
        LOG_ERROR("[Database] writeChargingStart: failed to capture inserted row id; session row will not be updated");
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::updateLastCharging(uint64_t recordId, float stopEnergy, float ecoEnergy, uint64_t ecoTime,
                                             float normalEnergy, uint64_t normalTime, float boostEnergy,
                                             uint64_t boostTime, uint64_t chargingTime, StopReasonE stopReason,
                                             stl::String const& stopActor)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::InvalidState;
    }
    if (recordId == 0) {
        LOG_WARN("[Database] updateLastCharging called with recordId=0, skipping");
        return stl::ErrorE::InvalidState;
    }
    stl::String const reason =
        stopReason == StopReasonE::Unknown ? stl::String(kInProgress) : cp::common::stopReasonToString(stopReason);
    SQLITE3_QUERY update(kUpdateLastCharging);
    update.add_binding(text(stl::time::getUTCTimestamp().value()), text(stopEnergy), text(chargingTime),
                       text(ecoEnergy), text(ecoTime), text(normalEnergy), text(normalTime), text(boostEnergy),
                       text(boostTime), "0", reason, stopActor, text(recordId));
    if (stopReason == StopReasonE::Unknown) {
        beginInSession(*g_database);
    } else {
        beginDurable(*g_database);
    }
    return run(*g_database, update, "[Database] Could not execute charging report update [{}]",
               "[Database] Could not commit charging report update [{}]");
}

stl::ErrorE QELTDatabase::updateChargingMetrics(int64_t recordId, stl::String const& blob, stl::String const& format,
                                         uint32_t formatVersion, uint32_t sampleCount)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::InvalidState;
    }
    if (recordId == 0) {
        LOG_WARN("[Database] updateChargingMetrics called with recordId=0, skipping");
        return stl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY update(kUpdateMetrics);
    update.add_binding(blob, format, text(formatVersion), text(sampleCount), text(recordId));
    // The caller removes the spool once this is stored: the blob must be on the disk by then.
    beginDurable(*g_database);
    return run(*g_database, update, "[Database] Could not execute charging report metrics update [{}]",
        "[Database] Could not commit charging report metrics update [{}]");
}

stl::ErrorE QELTDatabase::hasChargingMetrics(uint64_t recordId, bool& stored)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    stored = false;
    if (!databaseOpen()) {
        return stl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY query(kHasMetrics);
    query.add_binding(text(recordId));
    stl::ErrorE const result = run(*g_database, query, "[Database] Could not read charging report metrics [{}]", nullptr);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    auto const rows = g_database->copy_result();
    stored = !rows->empty() && !rows->front().empty() && rows->front().front() == "1";
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::updateLastChargingTransactionId(stl::String const& evseId, stl::String const& transactionId)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::InvalidState;
    }
    SQLITE3_QUERY update(kUpdateTransactionId);
    update.add_binding(transactionId, "0", evseId, kInProgress);
    beginInSession(*g_database);
    stl::ErrorE const result = run(*g_database, update, "[Database] Could not update transaction_id [{}]",
                                   "[Database] Could not commit transaction_id update [{}]");
    if (result == stl::ErrorE::Ok) {
        LOG_DEBUG("[Database] Updated last record transaction_id: {}", transactionId);
    }
    return result;
}

stl::ErrorE QELTDatabase::getUnfinalisedSessions(std::vector<HistoryRecord>& records)
{
    SQLITE3_QUERY select(kSelectUnfinalised);
    select.add_binding(kInProgress);
    std::size_t const before = records.size();
    stl::ErrorE const result = readRecords(select, stl::ErrorE::InvalidState, records);
    if (result == stl::ErrorE::Ok && records.size() == before) {
        LOG_DEBUG("[Database] No unfinalised sessions found");
    } else if (result == stl::ErrorE::Ok) {
        LOG_DEBUG("[Database] Found {} unfinalised session(s)", records.size());
    }
    return result;
}

stl::ErrorE QELTDatabase::finalizeInterruptedSession(uint64_t recordId, int64_t stopTime, StopReasonE stopReason)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::InvalidState;
    }
    SQLITE3& database = *g_database;
    char const* const actor = stopReason == StopReasonE::Reboot ? "station" : "";
    SQLITE3_QUERY update(kFinalizeSession);
    update.add_binding(text(stopTime), cp::common::stopReasonToString(stopReason), actor, "0", text(recordId));
    beginDurable(database);
    if (database.execute(update) != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not finalize interrupted session record {} [{}]", recordId, 1);
        return stl::ErrorE::ExecutionError;
    }
    if (database.commit() != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not commit finalized session record {} [{}]", recordId, 1);
        return stl::ErrorE::ExecutionError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::getChargingHistoryPage(uint64_t offset, uint64_t limit, std::vector<HistoryRecord>& records)
{
    SQLITE3_QUERY select(kSelectPage);
    select.add_binding(clampedCount(limit), clampedCount(offset));
    return readHistory(select, records);
}

stl::ErrorE QELTDatabase::getChargingHistoryMonthRecords(uint64_t month, uint64_t year,
                                                         std::vector<HistoryRecord>& records)
{
    SQLITE3_QUERY select(kSelectMonth);
    select.add_binding(clampedCount(month), clampedCount(year));
    return readHistory(select, records);
}

stl::ErrorE QELTDatabase::getChargingHistoryCount(unsigned long& count)
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3& database = *g_database;
    SQLITE3_QUERY select(kCount);
    stl::ErrorE const result =
        run(database, select, "[Database] Could not execute charging history count query [{}]", nullptr);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    auto const rows = database.copy_result();
    if (rows->empty() || rows->front().empty()) {
        count = 0;
        LOG_DEBUG("[Database] No charging history found");
        return stl::ErrorE::Ok;
    }
    bool ok = false;
    size_t consumed = 0;
    unsigned long const value =
        stl::string::stringTo<unsigned long>(stl::String(rows->front().front().c_str()), ok, consumed);
    count = ok ? value : 0;
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::clearAllChargingRecords()
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    LOG_INFO("[Database] Clearing ALL charging records (developer action)");
    SQLITE3_QUERY remove(kDeleteAll);
    return run(*g_database, remove, "[Database] Could not clear charging records [{}]",
               "[Database] Could not commit clear-history [{}]");
}

stl::ErrorE QELTDatabase::cleanupChargingRecords()
{
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    int64_t const cutOff = stl::time::getUTCTimestamp().value() - kHistoryRetentionMs;
    LOG_DEBUG("[Database] Cleaning up charging records older than {}", cutOff);
    SQLITE3_QUERY remove(kDeleteOlder);
    remove.add_binding(text(cutOff));
    return run(*g_database, remove, "[Database] Could not execute charging report query [{}]",
               "[Database] Could not commit charging report [{}]");
}

} // namespace qelt
