#pragma once
// The LED zone that a piece of equipment (charging point, energy meter, the station itself) shows
// its state on, as stored in its settings. Empty: no zone.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "stl/optional.h"

namespace qelt {

// A non-negative JSON integer reduced to 32 bits is the zone; the reduced value 4294967295 is no zone, and
// so are null, negative or fractional numbers and every other JSON type.
stl::Optional<uint32_t> parseLedZoneIndex(nlohmann::json const& value);

} // namespace qelt
