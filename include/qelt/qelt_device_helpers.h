#pragma once
// Small helpers of the station device manager that the cloud documents share.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "stl/string.h"

namespace qelt {

// The wire name of a charging point's charging state: one of "unknown", "not_charging",
// "charging_1f", "charging_3f", "charging_dc", "paused", "charging_done", matched without regard to
// ASCII letter case. Any other text is logged as a warning and gives "unknown".
char const* clampChargingState(stl::String const& state);

// "reactivate_at_utc" of the settings' wire form: the timestamp [UTC s] as a JSON integer while
// the station is deactivated with an end time (timestamp > 0), else null.
nlohmann::json reactivateAtUtcJSON(bool deactivate, int64_t reactivationTimestamp);

} // namespace qelt
