#pragma once
// The identification token handed to the charging-point core with every Modbus authorization.

#include "stl/string.h"

namespace qelt::modbus {

// "modbus-" and 16 lower-case hexadecimal digits of the UTC time in milliseconds XOR a process-wide
// counter that every call raises; at most 23 characters.
stl::String generateModbusToken();

} // namespace qelt::modbus
