#pragma once
// The station discovery packet: one UDP datagram with a JSON description of the station behind a
// fixed 256-byte head and ahead of a CRC-32C (all integers big-endian):
//
//     offset 0        4 bytes   L, the length of the JSON text alone
//     offset 4        252 bytes zero
//     offset 256      L bytes   the JSON text (UTF-8, no terminator)
//     offset 256 + L  4 bytes   CRC-32C (seed 0) of every byte before it
//
// Pure functions: building the datagram, checking a received one and reading the fields a
// listener keeps from its JSON text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stl/string.h"

namespace qelt::coordination::discovery {

inline constexpr uint16_t kDiscoveryPort = 25400;
inline constexpr char kMulticastGroup[] = "239.255.0.1";
inline constexpr std::size_t kHeadBytes = 256;
inline constexpr std::size_t kCrcBytes = 4;
inline constexpr std::size_t kMinPacketBytes = kHeadBytes + kCrcBytes;
// A listener reads at most this much of one datagram [bytes].
inline constexpr std::size_t kMaxDatagramBytes = 4096;
// The longest JSON text another station can accept [bytes].
inline constexpr std::size_t kMaxTextBytes = kMaxDatagramBytes - kMinPacketBytes;
inline constexpr uint16_t kDefaultWebsocketPort = 25433;

// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78): the register starts at the complement
// of `seed` and the result is complemented, so seed 0 gives the standard CRC-32C. A null pointer
// with a non-zero length gives 0xFFFFFFFF.
uint32_t crc32c(uint32_t seed, unsigned char const* data, std::size_t length);

// The packet's JSON text: a line break before every member, element and closing bracket, no
// indentation, ": " between key and value, keys in ascending order.
std::string packetText(nlohmann::json const& document);

// The datagram of a JSON text (L + 260 bytes).
std::vector<uint8_t> encodePacket(std::string const& text);

enum class PacketCheckE {
    Ok,
    TooShort,  // fewer than 260 bytes
    BadLength, // L beyond the received size minus 260
    BadCrc,
};

struct PacketCheck {
    PacketCheckE result = PacketCheckE::TooShort;
    uint32_t length = 0;   // L as carried
    uint32_t carried = 0;  // CRC in the last four bytes
    uint32_t computed = 0; // CRC over every byte before them
};

// The checks of a received datagram, in order: size, declared length, CRC over the whole
// datagram as received (whatever L says).
PacketCheck checkPacket(uint8_t const* data, std::size_t size);

// What a listener keeps of a packet's JSON text.
struct PacketFields {
    stl::String serialNumber;
    stl::String name;   // the station settings' "custom_name"
    stl::String status; // the station state text
    uint64_t topologicalGroupId = 0;
    uint64_t energyGroupId = 0;
    uint16_t websocketPort = kDefaultWebsocketPort; // where the station takes coordination peers
};

enum class PayloadE {
    Ok,
    NoSerial,
    JsonError,    // not JSON, nested too deep, or a value of the wrong kind; see `error`
    UnknownError,
};

// Reads the L bytes of JSON text (a zero byte ends the text early). The serial number is
// "device"."serial_number", else the top-level "serial_number". Texts must be strings; the group
// ids take any number or boolean (fractions cut).
PayloadE readPacketFields(char const* text, std::size_t length, PacketFields& out, std::string& error);

} // namespace qelt::coordination::discovery
