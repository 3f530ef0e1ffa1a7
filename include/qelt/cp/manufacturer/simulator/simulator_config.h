#pragma once
// The configuration entry of a simulated charging point: one element of the "charging_points"
// section, or the body of a creation request.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_enums.h"
#include "stl/error.h"
#include "stl/string.h"

namespace qelt {
namespace cp {
namespace simulator {

struct SimulatorCPConfig {
    common::CurrentFlowE currentFlow = common::CurrentFlowE::AC;
    stl::String name;
    stl::String outletType;
    stl::String outletStandard;
    stl::String chargingMode;
    uint32_t priority = 0;
    float pricePerKwh = 0.0f;
    float fee = 0.0f;
    bool autoScenario = false;
};

// Reads `entry` into `out`, with the defaults of every missing key. Refused with InvalidConfig and
// a message naming the key, `out` then unspecified: an entry that is not an object; "current_flow",
// "name", "outlet_type", "outlet_standard" or "charging_mode" that is not a text; "priority" that is
// not an integer from 0 to 4294967295; a power setting of the entry ("charging_power_limit",
// "charging_power_max", "charging_power_default") that is not an integer from 0 to 4294967295 [W].
// "price_per_kwh" and "fee" that are not numbers read as 0, "auto_scenario" that is not a boolean
// as false.
stl::ErrorE readSimulatorCPConfig(nlohmann::json const& entry, SimulatorCPConfig& out, stl::String& message);

} // namespace simulator
} // namespace cp
} // namespace qelt
