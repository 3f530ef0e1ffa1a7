#pragma once
// The charging-point entries of the configuration document as the removal endpoints change them.

#include <cstdint>

#include "stl/error.h"

namespace qelt::http {

// Erases the first element of "charging_points" whose "internal_id" is an integer equal to `id`
// (when there is one) and saves the document, both under the configuration lock, so no other
// writer of the document interleaves. The result is the save's.
stl::ErrorE eraseChargingPointEntry(uint32_t id);

} // namespace qelt::http
