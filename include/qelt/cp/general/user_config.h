#pragma once
// Settings of a charging point that the station's user may change.
//
// The lowest of three layers: ServiceConfig extends it with the technician's fields, DeveloperConfig
// extends that with the hardware's. Every field is an stl::Parameter named by its JSON key; powers in
// [W], currents in [A]. The records have no virtual functions.
//
// Reading a document merges: a key that is missing or of another JSON type leaves its field as it
// was. Texts come only from JSON strings, booleans only from booleans, unsigned fields only from
// non-negative integers (keeping the low 32 bits of a larger one), float fields from any number.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace cp {
namespace general {

class UserConfig {
public:
    UserConfig() = default;

    // Every user key, always; keys in ascending order.
    nlohmann::json serialize() const;
    // Merges the user keys; ParserError for a value that is not an object, which changes nothing.
    // Older documents carry the power limit as "charging_current_limit" [A] and outlet names with the
    // standard in them ("cable_t2"); both are converted.
    stl::ErrorE deserialize(nlohmann::json const& document);

    stl::Parameter<stl::String> name;
    stl::Parameter<bool> enable{true};
    // disabling also stops a running session
    stl::Parameter<bool> stop_active_on_disable{false};
    stl::Parameter<stl::String> disabled_reason;
    stl::Parameter<uint32_t> charging_power_limit{22000}; // the user's power limit [W]
    // order in current sharing
    stl::Parameter<uint32_t> priority{0};
    stl::Parameter<float> price_per_kwh{0.0f};
    stl::Parameter<float> fee{0.0f}; // per session
    stl::Parameter<stl::String> fee_currency;
    stl::Parameter<float> occupancy_fee{0.0f};
    stl::Parameter<uint32_t> occupancy_fee_threshold{0};
    stl::Parameter<float> occupancy_fee_session_start{0.0f};
    stl::Parameter<uint32_t> occupancy_fee_session_start_sec{0}; // [s]
    stl::Parameter<stl::String> link;
    // the number by which protocols and registers address the charging point
    stl::Parameter<uint32_t> connector_id{0};
    // back-end family name ("morvalex", "vector", "simulator")
    stl::Parameter<stl::String> manufacturer;
    stl::Parameter<stl::String> model;
    stl::Parameter<stl::String> current_flow;    // "ac" or "dc"
    stl::Parameter<stl::String> outlet_type;     // "socket", "cable", "socket_with_lock", "cable_t2" ...
    stl::Parameter<stl::String> outlet_standard; // "type1", "type2" ...
    // "1-phase", "3-phase", "dc" or "none" once a service-level document was read
    stl::Parameter<stl::String> charging_mode;
    stl::Parameter<stl::String> indicator_badge;
    // the station's change counter at the last change of these settings
    stl::Parameter<uint64_t> sync_version{0};
};

} // namespace general
} // namespace cp
} // namespace qelt
