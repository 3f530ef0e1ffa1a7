#pragma once
// Status of RFID card learning: 0 "unknown", 1 "not_in_progress", 2 "in_progress", 3 "successful",
// 4 "unsuccessful".

#include <cstdint>

#include "stl/string.h"

namespace qelt {
namespace rfid {

// A status above 4 gives "unknown".
stl::String const& rfidAddStatusToString(uint32_t status);

} // namespace rfid
} // namespace qelt
