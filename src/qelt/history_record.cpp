#include "qelt/history_record.h"

#include <algorithm>
#include <limits>

namespace qelt {

using cp::common::AuthorizedByE;
using cp::common::StopReasonE;

namespace {

constexpr unsigned int kLastStopReason = 13; // SessionEnergyLimitReached

bool isDigitsOnly(stl::String const& text)
{
    if (text.empty()) {
        return false;
    }
    for (size_t i = 0; i < text.length(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    return true;
}

} // namespace

uint64_t connectedSeconds(int64_t startMs, int64_t stopMs)
{
    if (stopMs <= startMs) {
        return 0;
    }
    // The difference of two int64 values always fits in uint64 (modular subtraction is exact here).
    return (static_cast<uint64_t>(stopMs) - static_cast<uint64_t>(startMs)) / 1000;
}

AuthorizedByE authorizedByFromColumn(stl::String const& text)
{
    if (isDigitsOnly(text)) {
        bool ok = false;
        size_t consumed = 0;
        unsigned int const value = stl::string::stringTo<unsigned int>(text, ok, consumed);
        return ok ? static_cast<AuthorizedByE>(value) : AuthorizedByE::Unknown;
    }
    return cp::common::stringToAuthorizedBy(text);
}

StopReasonE stopReasonFromColumn(stl::String const& text)
{
    StopReasonE const named = cp::common::stringToStopReason(text);
    if (named != StopReasonE::Unknown || text.empty()) {
        return named;
    }
    bool ok = false;
    size_t consumed = 0;
    unsigned int const value = stl::string::stringTo<unsigned int>(text, ok, consumed);
    if (ok && value <= kLastStopReason) {
        return static_cast<StopReasonE>(value);
    }
    return StopReasonE::Unknown;
}

nlohmann::json HistoryRecord::serialize() const
{
    nlohmann::json json = nlohmann::json::object();
    json["start_timestamp"] = startTimestamp;
    json["stop_timestamp"] = stopTimestamp;
    json["charging_time"] = chargingTime;
    // A span beyond 32 bits of seconds (only rows of a broken file hold one) is written as the largest.
    json["connected_time"] = static_cast<uint32_t>(
        std::min<uint64_t>(connectedSeconds(startTimestamp, stopTimestamp), std::numeric_limits<uint32_t>::max()));
    json["rfid_uid"] = std::string(rfidUid.c_str(), rfidUid.length());
    json["token"] = std::string(token.c_str(), token.length());
    json["start_energy"] = startEnergy;
    json["stop_energy"] = stopEnergy;
    json["evse_id"] = std::string(evseId.c_str(), evseId.length());
    json["authorized_by"] = cp::common::authorizedByToString(authorizedBy).c_str();
    json["strategy_info_available"] = strategyInfoAvailable;
    json["eko_energy"] = ecoEnergy;
    json["eko_time"] = ecoTime;
    json["normal_energy"] = normalEnergy;
    json["normal_time"] = normalTime;
    json["boost_energy"] = boostEnergy;
    json["boost_time"] = boostTime;
    json["connector_id"] = connectorId;
    json["stop_reason"] = cp::common::stopReasonToString(stopReason).c_str();
    if (!stopActor.empty()) {
        json["stop_actor"] = std::string(stopActor.c_str(), stopActor.length());
    }
    json["transaction_id"] = std::string(transactionId.c_str(), transactionId.length());
    // Key by key: a list of key-value pairs would build a two-element array for every key first.
    nlohmann::json& fee = json["fee"];
    fee["price_per_kwh"] = pricePerKwh;
    fee["per_session"] = feePerSession;
    fee["currency"] = std::string(feeCurrency.c_str(), feeCurrency.length());
    fee["occupancy_after_charging_done"] = feeOccupancyAfterChargingDone;
    fee["occupancy_after_charging_done_sec"] = feeOccupancyAfterChargingDoneSec;
    fee["occupancy_after_session_start"] = feeOccupancyAfterSessionStart;
    fee["occupancy_after_session_start_sec"] = feeOccupancyAfterSessionStartSec;
    return json;
}

} // namespace qelt
