#pragma once
// The entries of "charge_point_event": one JSON object per charging point, built from copies of
// its sources, and their order. Pure: no locks, no clock, no I/O.

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/internal_id.h"

namespace qelt::ws {

class ChargePointStatusBuilder {
public:
    // What one entry is built from, copied out of its owners.
    struct Input {
        cp::InternalId id;
        cp::general::GeneralStatus status;
        cp::general::DeveloperConfig config;     // all settings levels
        uint32_t stationPowerCapW = 0;           // station setting "charging_power_user_max_w" [W]
        float pricePerKwh = 0.0f;                // effective: active OCPP tariff, else the setting
        nlohmann::json tariff;                   // the active tariff, or null
        nlohmann::json runningCost;              // this connector's running cost, or null
    };

    // The entry of one charging point at `nowMs` [UTC ms]. `lastSentMs` is the timestamp of the
    // newest power-series point sent before (0: none); the entry carries the whole series when
    // `fullSeries`, when none was sent or when the series started again, else only the newer
    // points (no key when there are none). `lastSentMs` is updated to the newest point.
    static nlohmann::json entry(Input const& input, int64_t nowMs, std::map<uint32_t, int64_t> const& authCountdowns,
                                bool fullSeries, int64_t& lastSentMs);

    // Orders entries by "connector_id", connector 0 (or none) last; stable.
    static void order(nlohmann::json& payload);
};

} // namespace qelt::ws
