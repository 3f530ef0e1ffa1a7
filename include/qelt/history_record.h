#pragma once
// One row of the charging history (table "charging_reports") in memory, with the JSON object of the
// HTTP history endpoints, and the pricing snapshot taken when a session starts.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_enums.h"
#include "stl/string.h"

namespace qelt {

// Largest metrics blob a cloud history record carries [characters of its encoded text]; a longer blob
// is left out of the record.
constexpr uint64_t METRICS_BLOB_MAX_BYTES = 524288;

// Prices in effect when the session started; fees in the currency's main unit.
struct ChargingRecordPricing {
    float pricePerKwh = 0.0f;
    float feePerSession = 0.0f;
    stl::String currency;
    float feeOccupancyAfterChargingDone = 0.0f;
    uint32_t feeOccupancyAfterChargingDoneSec = 0; // [s]
    float feeOccupancyAfterSessionStart = 0.0f;
    uint32_t feeOccupancyAfterSessionStartSec = 0; // [s]
};

// The row's internal_id, sent flag, authorization_source_internal_id and metrics are not part of it.
struct HistoryRecord {
    uint64_t id = 0;            // row id, the record id of the session
    int64_t startTimestamp = 0; // [UTC ms]
    int64_t stopTimestamp = 0;  // [UTC ms] of the latest stop values
    int64_t chargingTime = 0;   // [s]
    stl::String rfidUid;
    stl::String token;
    float startEnergy = 0.0f; // meter reading [Wh]
    float stopEnergy = 0.0f;  // meter reading [Wh]
    stl::String evseId;       // the charging point's internal id as decimal text
    stl::String evseInternalId;
    cp::common::AuthorizedByE authorizedBy = cp::common::AuthorizedByE::Unknown;
    bool strategyInfoAvailable = false;
    float ecoEnergy = 0.0f; // [Wh]
    uint32_t ecoTime = 0;   // [s]
    float normalEnergy = 0.0f;
    uint32_t normalTime = 0;
    float boostEnergy = 0.0f;
    uint32_t boostTime = 0;
    uint32_t connectorId = 0;
    cp::common::StopReasonE stopReason = cp::common::StopReasonE::Unknown;
    stl::String stopActor;
    stl::String transactionId;
    float pricePerKwh = 0.0f;
    float feePerSession = 0.0f;
    stl::String feeCurrency;
    float feeOccupancyAfterChargingDone = 0.0f;
    uint32_t feeOccupancyAfterChargingDoneSec = 0; // [s]
    float feeOccupancyAfterSessionStart = 0.0f;
    uint32_t feeOccupancyAfterSessionStartSec = 0; // [s]

    // The history endpoints' record; id and evseInternalId are not written, "stop_actor" only when set.
    nlohmann::json serialize() const;
};

// How the history column texts read as enumerations. Rows of older firmware hold numbers or other
// spellings there, so both forms are accepted.
// auth_by: a text of decimal digits only is taken as the number itself; anything else by its name
// (the empty text gives Unknown).
cp::common::AuthorizedByE authorizedByFromColumn(stl::String const& text);

// Whole seconds from startMs to stopMs [s]; 0 when stop is not after start. Defined for any two
// timestamps a row may hold, however far apart.
uint64_t connectedSeconds(int64_t startMs, int64_t stopMs);
// stop_reason: by its name; failing that, a number up to 13; anything else Unknown.
cp::common::StopReasonE stopReasonFromColumn(stl::String const& text);

} // namespace qelt
