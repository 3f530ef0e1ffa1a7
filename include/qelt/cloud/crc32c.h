#pragma once
// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, as iSCSI uses it): the checksum of the cloud
// frame headers and of the station discovery datagrams.
//
//     crc32c(0, "123456789", 9) == 0xE3069283
//     crc32c(crc32c(0, a, na), b, nb) == crc32c(0, a followed by b)
//
// A null pointer with a non-zero length gives 0xFFFFFFFF and reads nothing.

#include <cstddef>
#include <cstdint>

uint32_t crc32c(uint32_t seed, void const* data, std::size_t length);

namespace qelt::ws::detail {

// The same checksum computed three ways; crc32c() uses the fastest one this CPU has. Exposed for
// the benchmark and for the tests that hold the fast forms to the bit-by-bit definition.
uint32_t crc32cBitwise(uint32_t seed, void const* data, std::size_t length);
uint32_t crc32cSliced(uint32_t seed, void const* data, std::size_t length);
// Null when the CPU has no CRC-32C instruction.
using Crc32cFunction = uint32_t (*)(uint32_t seed, void const* data, std::size_t length);
Crc32cFunction crc32cHardware();

} // namespace qelt::ws::detail
