#include "stl/endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

using stl::Endian;
using stl::EndianE;

// The host order is little-endian, as on the target.
TEST(EndianTest, HostIsLittle)
{
    EXPECT_EQ(static_cast<int>(EndianE::Little), 0);
    EXPECT_EQ(static_cast<int>(EndianE::Big), 1);
    EXPECT_EQ(Endian::m_host, EndianE::Little);
    std::uint16_t const probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    EXPECT_EQ(first, 1);
}

// swap reverses the bytes of 16-, 32- and 64-bit integers, signed ones as their bit patterns.
TEST(EndianTest, SwapIntegers)
{
    EXPECT_EQ(Endian::swap<std::uint16_t>(0x1234), 0x3412);
    EXPECT_EQ(Endian::swap<std::uint32_t>(0x12345678u), 0x78563412u);
    EXPECT_EQ(Endian::swap<std::uint64_t>(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(Endian::swap<std::int16_t>(static_cast<std::int16_t>(0x00FF)), static_cast<std::int16_t>(0xFF00));
    EXPECT_EQ(Endian::swap<std::int32_t>(-2), static_cast<std::int32_t>(0xFEFFFFFFu));
    EXPECT_EQ(Endian::swap<std::int64_t>(1), static_cast<std::int64_t>(0x0100000000000000ull));
    EXPECT_EQ(Endian::swap(Endian::swap<std::uint32_t>(0xCAFEBABEu)), 0xCAFEBABEu);
}

// A float is swapped as its 32 bits, not converted; swapping twice gives it back.
TEST(EndianTest, SwapFloatBits)
{
    float const one = 1.0f; // bits 0x3F800000
    float const swapped = Endian::swap(one);
    std::uint32_t bits = 0;
    std::memcpy(&bits, &swapped, sizeof bits);
    EXPECT_EQ(bits, 0x0000803Fu);
    EXPECT_EQ(Endian::swap(swapped), 1.0f);
}

// hostSync leaves a value alone in host order and swaps it for the other; it converts both ways.
TEST(EndianTest, HostSync)
{
    EXPECT_EQ(Endian::hostSync<std::uint16_t>(EndianE::Big, 0x1234), 0x3412);
    EXPECT_EQ(Endian::hostSync<std::uint16_t>(EndianE::Little, 0x1234), 0x1234);
    EXPECT_EQ(Endian::hostSync<std::uint32_t>(EndianE::Big, 0x11223344u), 0x44332211u);
    EXPECT_EQ(Endian::hostSync<std::uint32_t>(EndianE::Little, 0x11223344u), 0x11223344u);
    std::uint32_t const wire = Endian::hostSync<std::uint32_t>(EndianE::Big, 0xA1B2C3D4u);
    unsigned char b[4];
    std::memcpy(b, &wire, 4);
    EXPECT_EQ(b[0], 0xA1);
    EXPECT_EQ(b[3], 0xD4);
    EXPECT_EQ(Endian::hostSync(EndianE::Big, wire), 0xA1B2C3D4u);
}

} // namespace
