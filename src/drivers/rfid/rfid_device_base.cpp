#include "drivers/rfid/rfid_device_base.h"

#include <cstddef>
#include <cstdint>

namespace stl {
namespace driver {
namespace rfid {
namespace {

stl::String const rfidConnTypeLUT[] = {"unknown", "serial", "rs485", "virtual"};
stl::String const rfidManuLUT[] = {"unknown", "netronix", "elatec", "virtual"};
stl::String const rfidModelLUT[] = {"unknown", "d4r", "twn4", "nano_us", "virtual"};

template <typename E, std::size_t N>
stl::String const& rowOf(stl::String const (&table)[N], E value)
{
    uint64_t const index = static_cast<uint64_t>(value);
    return index < N ? table[index] : table[0];
}

} // namespace

stl::String const& rfidConnectionTypeToString(ConnectionTypeE value) { return rowOf(rfidConnTypeLUT, value); }
stl::String const& rfidManufacturerToString(ManufacturerE value) { return rowOf(rfidManuLUT, value); }
stl::String const& rfidModelToString(ModelE value) { return rowOf(rfidModelLUT, value); }

} // namespace rfid
} // namespace driver
} // namespace stl
