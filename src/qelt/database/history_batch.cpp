// The charging-history rows the cloud has not accepted yet: the batch each cloud update carries, and the
// sent marks set once the server confirmed it.
//
// The cloud confirms a batch by the rows' internal ids, some time after the batch was read. A row can
// change in between (a charging update, the final stop values, the metrics blob); marking it sent then
// would keep its newest values from the cloud for ever. So each batch remembers which row, in which
// state, it handed out under each internal id, and a confirmation marks only rows still in that state.
// Keying the marks by row id also lets rows whose internal id does not read as a number be confirmed.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/internal_id.h"
#include "qelt/qelt_database.h"
#include "store_common.h"

namespace qelt {

using cp::common::StopReasonE;

namespace {

using store::databaseOpen;

constexpr size_t kBatchRecordEstimate = 1024; // [bytes] per record, besides its metrics blob
constexpr size_t kBatchByteBudget = 262144;   // [bytes]
constexpr unsigned int kLastStopReason = 13;  // SessionEnergyLimitReached

// The oldest 20 unsent rows. Choosing them reads only the leading columns of each row; whole rows, with
// their blobs, are read for the chosen ones alone.
char const* const kSelectOldestUnsent =
    "SELECT * FROM charging_reports WHERE id IN (SELECT id FROM charging_reports WHERE sent = 0 "
    "ORDER BY start_timestamp ASC, id ASC LIMIT 20) ORDER BY start_timestamp ASC, id ASC;";

char const* const kSelectMissingInternalId =
    "SELECT id FROM charging_reports WHERE internal_id IS NULL "
    "OR CAST(internal_id AS INTEGER) NOT BETWEEN 1 AND 4294967295;";
char const* const kSetInternalId = "UPDATE charging_reports SET internal_id = ? WHERE id = ?;";
char const* const kSetAllSent = "UPDATE charging_reports SET sent = ?;";

// One row of the last batch as it was handed out.
struct HandedOutRow {
    uint64_t internalId = 0;  // as the batch record carried it
    uint64_t rowId = 0;
    uint64_t fingerprint = 0; // of every column but "sent"
};

// The rows of the last batch read. Guarded by g_lock.
std::vector<HandedOutRow>& handedOut()
{
    static std::vector<HandedOutRow> rows;
    return rows;
}

// FNV-1a over the column names and values, each preceded by its length so that no two different rows
// give the same byte stream.
class Fingerprint {
public:
    void add(std::string const& bytes)
    {
        uint64_t length = bytes.size();
        for (int i = 0; i < 8; ++i) {
            addByte(static_cast<unsigned char>(length & 0xFF));
            length >>= 8;
        }
        for (char const c : bytes) {
            addByte(static_cast<unsigned char>(c));
        }
    }
    uint64_t value() const { return m_hash; }

private:
    void addByte(unsigned char byte)
    {
        m_hash ^= byte;
        m_hash *= 1099511628211ull;
    }
    uint64_t m_hash = 14695981039346656037ull;
};

uint64_t rowFingerprint(ResultRow const& row, SQLITE3::ColumnNames const& names)
{
    Fingerprint fingerprint;
    for (size_t i = 0; i < row.size() && i < names.size(); ++i) {
        if (names[i] == "sent") {
            continue;
        }
        fingerprint.add(names[i]);
        fingerprint.add(row[i]);
    }
    return fingerprint.value();
}

std::string toStd(stl::String const& text) { return std::string(text.c_str(), text.length()); }

nlohmann::json textOrNull(stl::String const& text)
{
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(toStd(text));
}

nlohmann::json numberOrNull(float value) { return value == 0.0f ? nlohmann::json(nullptr) : nlohmann::json(value); }

// The cloud's stop reason: numbers of older rows by name, the names themselves (and "in_progress") as
// they are.
std::string cloudStopReason(ResultRow const& row, ColumnIndex const& index)
{
    if (index.find("stop_reason") < 0) {
        return "unknown";
    }
    stl::String const text = getStr(row, index, "stop_reason", "");
    if (text.empty()) {
        return "unknown";
    }
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return toStd(text);
        }
    }
    bool ok = false;
    size_t consumed = 0;
    unsigned int const value = stl::string::stringTo<unsigned int>(text, ok, consumed);
    if (!ok || value > kLastStopReason) {
        return "unknown";
    }
    return toStd(cp::common::stopReasonToString(static_cast<StopReasonE>(value)));
}

nlohmann::json strategyBreakdown(ResultRow const& row, ColumnIndex const& index)
{
    nlohmann::json breakdown = nlohmann::json::array();
    struct Strategy {
        char const* name;
        char const* energyColumn;
        char const* timeColumn;
    };
    Strategy const strategies[] = {{"eco", "eko_energy", "eko_time"},
                                   {"normal", "normal_energy", "normal_time"},
                                   {"boost", "boost_energy", "boost_time"}};
    for (Strategy const& strategy : strategies) {
        float const energy = getNum<float>(row, index, strategy.energyColumn, 0.0f);
        unsigned int const duration = getNum<unsigned int>(row, index, strategy.timeColumn, 0);
        if (energy > 0.0f || duration != 0) {
            breakdown.push_back({{"strategy", strategy.name}, {"energy_wh", energy}, {"duration_sec", duration}});
        }
    }
    if (breakdown.empty()) {
        // Rows without a per-strategy split: the whole session counts as one boost run.
        float const start = getNum<float>(row, index, "start_energy", 0.0f);
        float const stop = getNum<float>(row, index, "stop_energy", 0.0f);
        float const energy = stop > start ? stop - start : 0.0f;
        unsigned int const duration = getNum<unsigned int>(row, index, "charging_time", 0);
        if (energy > 0.0f || duration != 0) {
            breakdown.push_back({{"strategy", "boost"}, {"energy_wh", energy}, {"duration_sec", duration}});
        }
    }
    return breakdown;
}

nlohmann::json cloudFee(ResultRow const& row, ColumnIndex const& index)
{
    float const start = getNum<float>(row, index, "start_energy", 0.0f);
    float const stop = getNum<float>(row, index, "stop_energy", 0.0f);
    float const consumedKwh = (stop - start) / 1000.0f;
    float const price = getNum<float>(row, index, "price_per_kwh", 0.0f);
    float const perSession = getNum<float>(row, index, "fee_per_session", 0.0f);
    float const occupancyDone = getNum<float>(row, index, "fee_occupancy_after_charging_done", 0.0f);
    float const occupancyStart = getNum<float>(row, index, "fee_occupancy_after_session_start", 0.0f);
    float const priceTotal = price != 0.0f ? price * consumedKwh : 0.0f;
    float const total = priceTotal + perSession + occupancyDone + occupancyStart;

    nlohmann::json fee = nlohmann::json::object();
    fee["price_per_kwh"] = numberOrNull(price);
    fee["price_per_kwh_total"] = price != 0.0f ? nlohmann::json(priceTotal) : nlohmann::json(nullptr);
    fee["per_session"] = numberOrNull(perSession);
    fee["per_session_total"] = numberOrNull(perSession);
    fee["currency"] = textOrNull(getStr(row, index, "fee_currency", ""));
    fee["occupancy_after_charging_done"] = numberOrNull(occupancyDone);
    fee["occupancy_after_charging_done_total"] = numberOrNull(occupancyDone);
    fee["occupancy_after_session_start"] = numberOrNull(occupancyStart);
    fee["occupancy_after_session_start_total"] = numberOrNull(occupancyStart);
    fee["total"] = numberOrNull(total);
    return fee;
}

// The cloud record of one row; blobLength gets the length of the metrics blob it carries (0: none).
nlohmann::json cloudRecord(ResultRow const& row, ColumnIndex const& index, size_t& blobLength)
{
    unsigned int const internalId = getNum<unsigned int>(row, index, "internal_id", 0);
    long const start = getNum<long>(row, index, "start_timestamp", 0);
    long const stop = getNum<long>(row, index, "stop_timestamp", 0);

    nlohmann::json record = nlohmann::json::object();
    record["internal_id"] = internalId;
    record["rfid_uid"] = textOrNull(getStr(row, index, "rfid_uid", ""));
    record["token"] = textOrNull(getStr(row, index, "token", ""));
    record["session_start_utc"] = start / 1000;
    record["session_stop_utc"] = stop / 1000;
    record["charging_time_sec"] = getNum<unsigned int>(row, index, "charging_time", 0);
    record["connected_time_sec"] = connectedSeconds(start, stop);
    record["start_energy_wh"] = getNum<float>(row, index, "start_energy", 0.0f);
    record["stop_energy_wh"] = getNum<float>(row, index, "stop_energy", 0.0f);
    record["evse_internal_id"] = getNum<unsigned int>(row, index, "evse_internal_id", 0);
    record["authorized_by"] =
        toStd(cp::common::authorizedByToString(authorizedByFromColumn(getStr(row, index, "auth_by", ""))));

    stl::String const sourceText = getStr(row, index, "authorization_source_internal_id", "");
    bool sourceOk = false;
    size_t consumed = 0;
    unsigned int const source =
        sourceText.empty() ? 0 : stl::string::stringTo<unsigned int>(sourceText, sourceOk, consumed);
    record["authorization_source_internal_id"] = sourceOk ? nlohmann::json(source) : nlohmann::json(nullptr);

    record["stop_reason"] = cloudStopReason(row, index);
    stl::String const stopActor = getStr(row, index, "stop_actor", "");
    if (!stopActor.empty()) {
        record["stop_actor"] = toStd(stopActor);
    }

    blobLength = 0;
    int const blobColumn = index.find("metrics_blob");
    if (blobColumn >= 0 && static_cast<size_t>(blobColumn) < row.size()) {
        std::string const& blob = row[static_cast<size_t>(blobColumn)];
        if (blob.size() > METRICS_BLOB_MAX_BYTES) {
            LOG_WARN("[Database] Charging record {} carries a {} byte metrics blob (limit {}) — emitting the record "
                     "without metrics",
                     internalId, blob.size(), METRICS_BLOB_MAX_BYTES);
        } else if (!blob.empty()) {
            record["metrics_blob"] = blob;
            record["metrics_format"] = toStd(getStr(row, index, "metrics_format", ""));
            record["metrics_version"] = getNum<unsigned int>(row, index, "metrics_version", 0);
            record["metrics_sample_count"] = getNum<unsigned int>(row, index, "metrics_sample_count", 0);
            blobLength = blob.size();
        }
    }

    record["strategy_breakdown"] = strategyBreakdown(row, index);
    record["fee"] = cloudFee(row, index);
    return record;
}

// "?, ?, ?" for count parameters.
std::string placeholders(size_t count)
{
    std::string list;
    for (size_t i = 0; i < count; ++i) {
        list += i == 0 ? "?" : ", ?";
    }
    return list;
}

} // namespace

stl::ErrorE QELTDatabase::getOldestUnsentChargingRecords(nlohmann::json& batch)
{
    batch = nlohmann::json::array();
    stl::LockGuard<stl::Mutex> lock(g_lock);
    std::vector<HandedOutRow>& handed = handedOut();
    handed.clear();
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3& database = *g_database;
    SQLITE3_QUERY select(kSelectOldestUnsent);
    if (database.execute(select) != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not execute charging report query [{}]", 1);
        return stl::ErrorE::ExecutionError;
    }
    auto const rows = database.copy_result();
    if (rows->empty()) {
        LOG_DEBUG("[Database] No data [{}]", 0);
        return stl::ErrorE::Ok;
    }
    auto const names = database.copy_column_names();
    ColumnIndex const index = makeColumnIndex(database);
    int const idColumn = index.find("id");

    size_t total = 0; // [bytes] by the estimate
    for (auto const& row : *rows) {
        size_t blobLength = 0;
        nlohmann::json record = cloudRecord(row, index, blobLength);
        size_t const cost = kBatchRecordEstimate + blobLength;
        if (!batch.empty() && total + cost > kBatchByteBudget) {
            LOG_DEBUG("[Database] History batch capped at {} records / {} bytes; remaining unsent records follow on "
                      "the next delta",
                      batch.size(), total);
            break;
        }
        total += cost;
        HandedOutRow handedRow;
        handedRow.internalId = record["internal_id"].get<uint64_t>();
        handedRow.rowId = idColumn >= 0 ? getNum<unsigned long>(row, index, "id", 0) : 0;
        handedRow.fingerprint = rowFingerprint(row, *names);
        handed.push_back(handedRow);
        batch.push_back(std::move(record));
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::markChargingRecordsAsSent(std::vector<uint64_t> const& internalIds)
{
    if (internalIds.empty()) {
        return stl::ErrorE::Ok;
    }
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3& database = *g_database;
    std::vector<HandedOutRow>& handed = handedOut();
    std::unordered_set<uint64_t> const confirmed(internalIds.begin(), internalIds.end());
    std::vector<HandedOutRow> candidates;
    for (HandedOutRow const& row : handed) {
        if (confirmed.count(row.internalId) != 0) {
            candidates.push_back(row);
        }
    }

    std::vector<uint64_t> unchanged;
    if (!candidates.empty()) {
        SQLITE3_QUERY current("SELECT * FROM charging_reports WHERE id IN (" + placeholders(candidates.size()) + ");");
        for (HandedOutRow const& row : candidates) {
            current.add_binding(stl::string::toString(static_cast<unsigned long>(row.rowId)));
        }
        if (database.execute(current) != 0) {
            database.perror();
            LOG_ERROR("[Database] Could not mark charging records as sent [{}]", 1);
            return stl::ErrorE::ExecutionError;
        }
        auto const rows = database.copy_result();
        auto const names = database.copy_column_names();
        ColumnIndex const index = makeColumnIndex(database);
        for (auto const& row : *rows) {
            uint64_t const rowId = getNum<unsigned long>(row, index, "id", 0);
            uint64_t const fingerprint = rowFingerprint(row, *names);
            for (HandedOutRow const& candidate : candidates) {
                if (candidate.rowId == rowId && candidate.fingerprint == fingerprint) {
                    unchanged.push_back(rowId);
                    break;
                }
            }
        }
    }

    if (!unchanged.empty()) {
        SQLITE3_QUERY update("UPDATE charging_reports SET sent = ? WHERE id IN (" + placeholders(unchanged.size()) +
                             ");");
        update.add_binding("1");
        for (uint64_t const rowId : unchanged) {
            update.add_binding(stl::string::toString(static_cast<unsigned long>(rowId)));
        }
        if (database.execute(update) != 0) {
            database.perror();
            LOG_ERROR("[Database] Could not mark charging records as sent [{}]", 1);
            return stl::ErrorE::ExecutionError;
        }
        if (database.commit() != 0) {
            database.perror();
            LOG_ERROR("[Database] Could not commit marking charging records as sent [{}]", 1);
            return stl::ErrorE::ExecutionError;
        }
    }

    // Settled either way: marked now, or unsent and part of the next batch.
    std::vector<HandedOutRow> remaining;
    for (HandedOutRow const& row : handed) {
        if (confirmed.count(row.internalId) == 0) {
            remaining.push_back(row);
        }
    }
    handed.swap(remaining);

    LOG_DEBUG("[Database] Marked {} charging records as sent (by id)", internalIds.size());
    if (unchanged.size() < candidates.size()) {
        LOG_DEBUG("[Database] {} charging record(s) changed after their batch was read; they stay unsent",
                  candidates.size() - unchanged.size());
    }
    size_t notHandedOut = 0;
    for (uint64_t const id : confirmed) {
        bool found = false;
        for (HandedOutRow const& row : candidates) {
            found = found || row.internalId == id;
        }
        notHandedOut += found ? 0 : 1;
    }
    if (notHandedOut != 0) {
        LOG_DEBUG("[Database] {} confirmed charging record id(s) were not in the last batch; their rows stay unsent",
                  notHandedOut);
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::markChargingRecordsAsUnsent()
{
    LOG_DEBUG("[Database] Marking all charging reports as unsent");
    stl::LockGuard<stl::Mutex> lock(g_lock);
    if (!databaseOpen()) {
        return stl::ErrorE::Ok;
    }
    SQLITE3& database = *g_database;
    SQLITE3_QUERY update(kSetAllSent);
    update.add_binding("0");
    if (database.execute(update) != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not execute charging report query [{}]", 1);
        return stl::ErrorE::ExecutionError;
    }
    if (database.commit() != 0) {
        database.perror();
        LOG_ERROR("[Database] Could not commit charging report [{}]", 1);
        return stl::ErrorE::ExecutionError;
    }
    LOG_DEBUG("[Database] Marked all charging reports as unsent");
    return stl::ErrorE::Ok;
}

stl::ErrorE QELTDatabase::assignMissingHistoryInternalIds()
{
    if (g_database.isNull() || !g_database->isOpen()) {
        LOG_ERROR("[Database] Not open");
        return stl::ErrorE::InvalidState;
    }
    SQLITE3& database = *g_database;
    SQLITE3_QUERY select(kSelectMissingInternalId);
    if (database.execute(select) != 0) {
        database.perror();
        LOG_WARN("[Database] Could not look for charging records without an internal id [{}]", 1);
        return stl::ErrorE::ExecutionError;
    }
    auto const rows = database.copy_result();
    if (rows->empty()) {
        return stl::ErrorE::Ok;
    }
    // Held until the ids are stored, so that no two rows of this run draw the same one.
    std::vector<cp::InternalId> drawn;
    drawn.reserve(rows->size());
    stl::ErrorE result = stl::ErrorE::Ok;
    for (auto const& row : *rows) {
        if (row.empty()) {
            continue;
        }
        cp::InternalId const id = cp::InternalId::generate();
        drawn.push_back(id);
        SQLITE3_QUERY update(kSetInternalId);
        update.add_binding(id.toString(), row.front());
        if (database.execute(update) != 0) {
            database.perror();
            LOG_WARN("[Database] Could not give charging record {} an internal id [{}]", row.front(), 1);
            result = stl::ErrorE::ExecutionError;
            break;
        }
    }
    if (result == stl::ErrorE::Ok && database.commit() != 0) {
        database.perror();
        LOG_WARN("[Database] Could not commit internal ids of charging records [{}]", 1);
        result = stl::ErrorE::ExecutionError;
    }
    for (cp::InternalId const& id : drawn) {
        cp::InternalId::release(id);
    }
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[Database] Gave {} charging record(s) of older firmware an internal id", drawn.size());
    }
    return result;
}

} // namespace qelt
