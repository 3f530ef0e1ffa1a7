#pragma once
// The configuration entry of one simulated three-phase AC charging point, as the station's
// configuration file lists it, for tests that start the station process.

#include <nlohmann/json.hpp>

namespace qelt::test {

inline nlohmann::json simulatedAcPoint(bool autoScenario)
{
    return {{"internal_id", 100001},      {"manufacturer", "qelt_tech"},
            {"model", "simulator"},        {"current_flow", "ac"},
            {"name", "Simulated AC"},      {"charging_mode", "3-phase"},
            {"led_zone_index", nullptr},   {"auto_scenario", autoScenario}};
}

} // namespace qelt::test
