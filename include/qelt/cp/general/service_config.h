#pragma once
// Settings of a charging point that a service technician may change, on top of the user's.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/general/user_config.h"
#include "qelt/cp/internal_id.h"
#include "stl/error.h"
#include "stl/optional.h"
#include "stl/parameter.h"

namespace qelt {
namespace cp {
namespace general {

class ServiceConfig : public UserConfig {
public:
    // The LED zone starts as zone 0, set through set(), so its changed flag is raised.
    ServiceConfig();

    // The user keys and the five service keys; an absent zone or meter is written as null.
    nlohmann::json serialize() const;
    // The user keys first (stopping with their result unless Ok), then the service keys. The older
    // "charging_current_max" / "charging_current_default" [A] are converted at the phase count of this
    // document when it has one, else at the held one. The charging mode is normalised afterwards
    // ("1f", "1phase", "1_phase" -> "1-phase"; the 3-phase spellings likewise) and sets the phase
    // count; an empty mode is derived from the current flow and the phase count.
    stl::ErrorE deserialize(nlohmann::json const& document);

    stl::Parameter<uint32_t> charging_power_max{22000};     // the most the charging point may be given [W]
    stl::Parameter<uint32_t> charging_power_default{11000}; // [W]
    stl::Parameter<uint32_t> phase_count{3};                // supply phases
    // the zone that shows this charging point; empty: none
    stl::Parameter<stl::Optional<uint32_t>> led_zone_index;
    // the energy meter that measures this charging point; empty: none
    stl::Parameter<stl::Optional<InternalId>> paired_energymeter_internal_id;
};

} // namespace general
} // namespace cp
} // namespace qelt
