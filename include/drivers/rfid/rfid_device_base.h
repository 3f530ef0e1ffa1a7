#pragma once
// Identity of an RFID card reader: connection type, manufacturer and model with their configuration names.

#include <cstdint>

#include "stl/string.h"

namespace stl {
namespace driver {
namespace rfid {

enum class ConnectionTypeE : uint32_t { Unknown = 0, Serial = 1, RS485 = 2, Virtual = 3 };

enum class ManufacturerE : uint32_t { Unknown = 0, Netronix = 1, Elatec = 2, Virtual = 3 };

enum class ModelE : uint32_t { Unknown = 0, D4R = 1, TWN4 = 2, NanoUS = 3, Virtual = 4 };

// Configuration names ("serial", "netronix", "twn4", ...); a value outside the enumeration gives "unknown".
stl::String const& rfidConnectionTypeToString(ConnectionTypeE value);
stl::String const& rfidManufacturerToString(ManufacturerE value);
stl::String const& rfidModelToString(ModelE value);

} // namespace rfid
} // namespace driver
} // namespace stl
