#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "stl/network/packet.h"

namespace {

using Bytes = std::vector<unsigned char>;
using LittlePacket = stl::network::Packet<stl::EndianE::Little>;
using BigPacket = stl::network::Packet<stl::EndianE::Big>;

Bytes bytesOf(std::vector<unsigned char> const& packet)
{
    return Bytes(packet.begin(), packet.end());
}

// A little-endian frame carries every field least significant byte first, a big-endian frame most
// significant byte first, whatever the host order.
TEST(Packet, FieldsInFrameByteOrder)
{
    struct Case {
        char const* name;
        bool is32;
        uint32_t value;
        Bytes little;
        Bytes big;
    };
    Case const cases[] = {
        {"16-bit 0", false, 0x0000, {0x00, 0x00}, {0x00, 0x00}},
        {"16-bit 0x1234", false, 0x1234, {0x34, 0x12}, {0x12, 0x34}},
        {"16-bit maximum", false, 0xFFFF, {0xFF, 0xFF}, {0xFF, 0xFF}},
        {"16-bit low byte only", false, 0x00AB, {0xAB, 0x00}, {0x00, 0xAB}},
        {"32-bit 0x01020304", true, 0x01020304, {0x04, 0x03, 0x02, 0x01}, {0x01, 0x02, 0x03, 0x04}},
        {"32-bit 0", true, 0, {0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
        {"32-bit high byte only", true, 0xFF000000u, {0x00, 0x00, 0x00, 0xFF}, {0xFF, 0x00, 0x00, 0x00}},
    };
    for (Case const& c : cases) {
        LittlePacket little;
        BigPacket big;
        if (c.is32) {
            little <<= c.value;
            big <<= c.value;
        } else {
            uint16_t const v16 = static_cast<uint16_t>(c.value);
            little <<= v16;
            big <<= v16;
        }
        EXPECT_EQ(bytesOf(little), c.little) << c.name;
        EXPECT_EQ(bytesOf(big), c.big) << c.name;
    }
}

// Bytes and fields are appended in the order written: a byte, a 16-bit and a 32-bit field give 7 bytes.
TEST(Packet, AppendsInWriteOrder)
{
    LittlePacket frame;
    frame.push_back(0x7E);
    (frame <<= static_cast<uint16_t>(0x0102)) <<= static_cast<uint32_t>(0xA0B0C0D0u);
    frame.push_back(0x55);
    EXPECT_EQ(frame.size(), 8u);
    EXPECT_EQ(bytesOf(frame), (Bytes{0x7E, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0, 0x55}));
}

// The finished frame is the byte vector itself, handed on as one.
TEST(Packet, IsAByteVector)
{
    LittlePacket frame(2, 0x00);
    frame <<= static_cast<uint16_t>(0xBEEF);
    std::vector<unsigned char> const& asVector = frame;
    EXPECT_EQ(asVector, (Bytes{0x00, 0x00, 0xEF, 0xBE}));
}

} // namespace
