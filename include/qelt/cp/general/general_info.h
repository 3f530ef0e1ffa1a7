#pragma once
// Capability summary of a charging point: flow, power range and phases.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/cp_enums.h"
#include "stl/parameter.h"

namespace qelt {
namespace cp {
namespace general {

class GeneralInfo {
public:
    GeneralInfo() = default;

    // {"current_flow": its name, "charging_power_min", "charging_power_max", "phase_count"}
    nlohmann::json serialize() const;

    stl::Parameter<common::CurrentFlowE> current_flow{common::CurrentFlowE::AC};
    stl::Parameter<uint32_t> charging_power_min{1380};  // 6 A on one phase at 230 V [W]
    stl::Parameter<uint32_t> charging_power_max{22000}; // [W]
    stl::Parameter<uint32_t> phase_count{3};
};

} // namespace general
} // namespace cp
} // namespace qelt
