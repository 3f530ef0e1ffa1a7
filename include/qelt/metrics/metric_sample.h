#pragma once
// One sample of a charging session's metric time series, filled by the charging-point core on a
// charging update. Member names are the sample's columns in the metrics blob. A member that the
// core does not set stays 0; a flagged group (grid, state of charge, group limit) is valid only
// while its flag is set.

#include <cstdint>

#include "stl/string.h"

namespace qelt {
namespace metrics {

struct MetricSample {
    uint32_t t = 0;          // time since the session start [s], truncated
    float energy_wh = 0.0f;  // session energy so far [Wh]
    float power_w = 0.0f;    // active power of the charging point [W]
    uint8_t strategy = 0;    // current limiting's strategy: 0 unknown, 1 Normal, 2 Eco, 3 Boost
    float req_w = 0.0f;      // power requested by the charging point's consumer [W]
    float avail_w = 0.0f;    // power current limiting grants that consumer [W]
    bool has_grid = false;   // grid_* below come from an online grid meter
    float grid_w = 0.0f;     // grid meter total active power [W]
    float grid_wh = 0.0f;    // grid meter total imported energy [Wh]
    float v_l1 = 0.0f;       // [V]
    float v_l2 = 0.0f;       // [V]
    float v_l3 = 0.0f;       // [V]
    float a_l1 = 0.0f;       // [A]
    float a_l2 = 0.0f;       // [A]
    float a_l3 = 0.0f;       // [A]
    bool has_soc = false;    // soc below is valid
    float soc = 0.0f;        // vehicle battery state of charge [%]
    float t_in = 0.0f;       // internal temperature of the charging point [°C]
    float t_amb = 0.0f;      // ambient temperature [°C]
    float grid_a_l1 = 0.0f;  // grid current magnitude, negative when that phase's power factor <= 0 [A]
    float grid_a_l2 = 0.0f;  // [A]
    float grid_a_l3 = 0.0f;  // [A]
    float grid_v_l1 = 0.0f;  // [V]
    float grid_v_l2 = 0.0f;  // [V]
    float grid_v_l3 = 0.0f;  // [V]
    uint8_t vehicle_state = 0;  // qelt::cp::common::VehicleStateE number
    uint8_t charging_state = 0; // chargingStateCode() of the status text
    uint8_t conn_state = 0;     // qelt::cp::common::ConnectionStateE number
    uint8_t meas_src = 0;       // 0 the charging point's own meter, 1 a paired energy meter
    float cp_max_w = 0.0f;      // maximum charging power of the charging point [W]
    float cap_a = 0.0f;         // smallest of current limiting's five current limits [A]
    float nom_v = 0.0f;         // nominal voltage of current limiting [V]
    float sta_avail_w = 0.0f;   // station sum of the consumers' available power [W]
    float sta_req_w = 0.0f;     // station sum of the consumers' requested power [W]
    uint8_t active_n = 0;       // charging points charging at the sample
    bool has_grp = false;       // grp_limit_w below is valid (group current limiting active)
    float grp_limit_w = 0.0f;   // group current limit as power [W]
};

// The strategy column of a current-limiting strategy number: 0 to 3 as they are; Cooperation (100)
// and every other value of 4 or more is recorded as Normal (1).
uint8_t sampleStrategy(uint32_t strategy);

// The charging_state column of a status text: "charging_1f" 1, "charging_3f" 2, "charging_dc" 3,
// any other text 0.
uint8_t chargingStateCode(stl::String const& chargingState);

} // namespace metrics
} // namespace qelt
