// Fuzz target of the discovery listener's checks and payload reader. The input is a datagram as
// received (at most 4096 bytes); the target seals it with its CRC, so the payload reader is
// reached: the sealed datagram must pass the checks unless it is too short or its declared
// length runs past its end, and its text is then read without a throw or crash. The input as it
// came must pass exactly when its last four bytes are the CRC of the rest. The text of any input,
// packed by the sender's encoder, passes the checks.
//
// Input: the datagram (its last four bytes are replaced by the CRC of the bytes before them).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/coordination/discovery/discovery_packet.h"

using namespace qelt::coordination::discovery;

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

uint32_t be32(uint8_t const* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void putBe32(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxDatagramBytes) {
        size = kMaxDatagramBytes; // the listener's receive buffer cuts longer datagrams
    }
    std::vector<uint8_t> datagram(data, data + size);

    PacketCheck const raw = checkPacket(datagram.data(), datagram.size());
    bool const shortOrLong = size < kMinPacketBytes || be32(datagram.data()) > size - kMinPacketBytes;
    require((raw.result == PacketCheckE::TooShort) == (size < kMinPacketBytes));
    if (!shortOrLong) {
        bool const sealed = be32(datagram.data() + size - kCrcBytes) ==
            crc32c(0, datagram.data(), size - kCrcBytes);
        require((raw.result == PacketCheckE::Ok) == sealed);
    }

    if (size >= kMinPacketBytes) {
        putBe32(datagram.data() + size - kCrcBytes, crc32c(0, datagram.data(), size - kCrcBytes));
    }
    PacketCheck const check = checkPacket(datagram.data(), datagram.size());
    require((check.result == PacketCheckE::Ok) == !shortOrLong);
    if (check.result == PacketCheckE::Ok) {
        require(kMinPacketBytes + check.length <= size);
        PacketFields fields;
        std::string error;
        readPacketFields(reinterpret_cast<char const*>(datagram.data() + kHeadBytes), check.length, fields, error);
    }

    std::vector<uint8_t> const packed = encodePacket(std::string(reinterpret_cast<char const*>(data), size));
    require(checkPacket(packed.data(), packed.size()).result == PacketCheckE::Ok && packed.size() == size + kMinPacketBytes);
    return 0;
}
