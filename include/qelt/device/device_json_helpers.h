#pragma once
// JSON forms of optional identifiers and LED zone indices shared by the station's settings and status
// documents: present values are JSON unsigned numbers, absent ones JSON null.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "stl/optional.h"

namespace qelt {

// The identifier as a JSON unsigned number; null when empty.
nlohmann::json encodeInternalIdOptional(stl::Optional<cp::InternalId> const& id);
// Only a non-negative JSON integer other than 0 gives an identifier (narrowed to 32 bits); null,
// negative or fractional numbers, strings and 0 give none.
stl::Optional<cp::InternalId> parseInternalIdOptional(nlohmann::json const& value);
// The zone index as a JSON unsigned number; null when empty.
nlohmann::json encodeLedZoneIndex(stl::Optional<uint32_t> const& index);

} // namespace qelt
