// The frame header, its CRC-32C and the compressed-payload format of the cloud link.

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "qelt/cloud/crc32c.h"
#include "qelt/cloud/ws_message_header.h"

namespace {

using namespace qelt::ws;

std::vector<uint8_t> randomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) {
        b = static_cast<uint8_t>(gen());
    }
    return out;
}

// The golden image: every field big-endian at its offset, CRC-32C of bytes 0..35 at offset 36.
TEST(WSMessageHeader, GoldenImageRoundTrips)
{
    WSMessageHeader h;
    h.version = 1;
    h.streamId = 1;
    h.sequence = 0;
    h.totalChunks = 1;
    h.chunkIndex = 0;
    h.payloadSize = 2;
    h.totalSize = 2;
    h.flags = 0x0D;
    h.dataType = 1;
    h.priority = 128;
    h.status = 0;
    h.crc = 0x12345678; // not read by the serialiser
    std::array<uint8_t, 40> image{};
    util::serializeHeader(h, image.data());
    std::array<uint8_t, 40> const golden = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,
                                            0, 0, 0, 2, 0, 0, 0, 2, 0, 0x0D, 1, 0x80, 0, 0, 0, 0, 0xD4, 0xA7, 0xBB, 0x91};
    EXPECT_EQ(image, golden);

    WSMessageHeader back;
    ASSERT_TRUE(util::deserializeHeader(golden.data(), back));
    EXPECT_EQ(back.version, 1u);
    EXPECT_EQ(back.streamId, 1u);
    EXPECT_EQ(back.sequence, 0u);
    EXPECT_EQ(back.totalChunks, 1u);
    EXPECT_EQ(back.chunkIndex, 0u);
    EXPECT_EQ(back.payloadSize, 2u);
    EXPECT_EQ(back.totalSize, 2u);
    EXPECT_EQ(back.flags, 0x0D);
    EXPECT_EQ(back.dataType, 1);
    EXPECT_EQ(back.priority, 128);
    EXPECT_EQ(back.status, 0u);
    EXPECT_EQ(back.crc, 0xD4A7BB91u);
}

// Any change of any one byte of a valid header, to any other value, is refused.
TEST(WSMessageHeader, EverySingleByteChangeIsRefused)
{
    WSMessageHeader h;
    h.streamId = 0xA1B2C3D4;
    h.sequence = 7;
    h.totalChunks = 9;
    h.chunkIndex = 7;
    h.payloadSize = 65536;
    h.totalSize = 600000;
    h.flags = 0x95;
    h.dataType = 2;
    h.priority = 0;
    h.status = 87;
    std::array<uint8_t, 40> image{};
    util::serializeHeader(h, image.data());
    for (std::size_t at = 0; at < image.size(); ++at) {
        for (int value = 0; value < 256; ++value) {
            if (value == image[at]) {
                continue;
            }
            std::array<uint8_t, 40> spoiled = image;
            spoiled[at] = static_cast<uint8_t>(value);
            WSMessageHeader out;
            ASSERT_FALSE(util::deserializeHeader(spoiled.data(), out)) << "byte " << at << " = " << value;
        }
    }
}

// The version field is not examined on receipt: only the CRC decides.
TEST(WSMessageHeader, VersionIsNotExamined)
{
    WSMessageHeader h;
    h.version = 7;
    h.streamId = 3;
    std::array<uint8_t, 40> image{};
    util::serializeHeader(h, image.data());
    WSMessageHeader out;
    ASSERT_TRUE(util::deserializeHeader(image.data(), out));
    EXPECT_EQ(out.version, 7u);
}

// The standard check values of CRC-32C and the continuation rule.
TEST(Crc32c, CheckValuesAndContinuation)
{
    EXPECT_EQ(crc32c(0, "123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c(0, "", 0), 0u);
    EXPECT_EQ(crc32c(0, nullptr, 5), 0xFFFFFFFFu);
    // 32 zero bytes and 32 bytes of 0xFF: the iSCSI test vectors (RFC 3720, B.4).
    std::vector<uint8_t> zeros(32, 0);
    std::vector<uint8_t> ones(32, 0xFF);
    EXPECT_EQ(crc32c(0, zeros.data(), zeros.size()), 0x8A9136AAu);
    EXPECT_EQ(crc32c(0, ones.data(), ones.size()), 0x62A8AB43u);
    std::vector<uint8_t> const data = randomBytes(1000, 1);
    for (std::size_t split : {0u, 1u, 7u, 8u, 9u, 500u, 999u, 1000u}) {
        uint32_t const first = crc32c(0, data.data(), split);
        EXPECT_EQ(crc32c(first, data.data() + split, data.size() - split), crc32c(0, data.data(), data.size()))
            << "split " << split;
    }
}

// The sliced table and the CPU instruction give the bit-by-bit result for every length and alignment.
TEST(Crc32c, FastFormsMatchTheBitwiseDefinition)
{
    std::vector<uint8_t> const data = randomBytes(4096 + 16, 2);
    auto const hardware = detail::crc32cHardware();
    for (std::size_t offset = 0; offset < 9; ++offset) {
        for (std::size_t length : {0u, 1u, 3u, 7u, 8u, 15u, 16u, 17u, 63u, 64u, 1000u, 4096u}) {
            uint8_t const* p = data.data() + offset;
            uint32_t const expected = detail::crc32cBitwise(0x1234u, p, length);
            EXPECT_EQ(detail::crc32cSliced(0x1234u, p, length), expected) << offset << "/" << length;
            EXPECT_EQ(crc32c(0x1234u, p, length), expected) << offset << "/" << length;
            if (hardware != nullptr) {
                EXPECT_EQ(hardware(0x1234u, p, length), expected) << offset << "/" << length;
            }
        }
    }
}

// Frames of at most 64 KiB: the count for a message size.
TEST(WSMessageHeader, ChunkCount)
{
    struct Case {
        uint32_t size;
        uint32_t chunks;
    };
    for (Case const c : {Case{0, 1}, Case{1, 1}, Case{65535, 1}, Case{65536, 1}, Case{65537, 2}, Case{131072, 2},
                         Case{16777216, 256}, Case{0xFFFFFFFFu, 65536}}) {
        EXPECT_EQ(util::calculateChunkCount(c.size), c.chunks) << c.size;
    }
}

// Stream ids of the station's requests count up by one per request.
TEST(WSMessageHeader, StreamIdsCountUp)
{
    uint32_t const first = util::generateStreamId();
    EXPECT_EQ(util::generateStreamId(), first + 1);
    EXPECT_EQ(util::generateStreamId(), first + 2);
}

// The compressed format: u32 little-endian plain length, then a zlib stream any zlib can read.
TEST(WSCompress, DeflateTable)
{
    std::string const text(2000, 'a');
    struct Case {
        char const* name;
        std::vector<uint8_t> input;
        bool compressed;
    };
    std::vector<Case> const cases = {
        {"63 identical bytes: below the minimum", std::vector<uint8_t>(63, 'x'), false},
        {"64 identical bytes", std::vector<uint8_t>(64, 'x'), true},
        {"a long repetitive text", std::vector<uint8_t>(text.begin(), text.end()), true},
        {"random bytes do not shrink", randomBytes(5000, 3), false},
        {"empty", {}, false},
    };
    for (Case const& c : cases) {
        std::vector<uint8_t> const packed = compress::deflate(c.input.data(), c.input.size());
        ASSERT_EQ(!packed.empty(), c.compressed) << c.name;
        if (!c.compressed) {
            continue;
        }
        EXPECT_LT(packed.size(), c.input.size()) << c.name;
        uint32_t const prefix = static_cast<uint32_t>(packed[0]) | static_cast<uint32_t>(packed[1]) << 8 |
                                static_cast<uint32_t>(packed[2]) << 16 | static_cast<uint32_t>(packed[3]) << 24;
        EXPECT_EQ(prefix, c.input.size()) << c.name;
        std::vector<uint8_t> plain(c.input.size() + 16);
        uLongf plainLength = plain.size();
        ASSERT_EQ(uncompress(plain.data(), &plainLength, packed.data() + 4, packed.size() - 4), Z_OK) << c.name;
        plain.resize(plainLength);
        EXPECT_EQ(plain, c.input) << c.name;
        EXPECT_EQ(compress::inflate(packed.data(), packed.size()), c.input) << c.name;
    }
    EXPECT_TRUE(compress::deflate(nullptr, 100).empty());
}

// Inflate refuses anything that does not give back exactly the announced length.
TEST(WSCompress, InflateTable)
{
    std::vector<uint8_t> plain(3000);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<uint8_t>(i % 17);
    }
    std::vector<uint8_t> const good = compress::deflate(plain.data(), plain.size());
    ASSERT_FALSE(good.empty());
    auto withPrefix = [&good](uint32_t length) {
        std::vector<uint8_t> v = good;
        v[0] = static_cast<uint8_t>(length);
        v[1] = static_cast<uint8_t>(length >> 8);
        v[2] = static_cast<uint8_t>(length >> 16);
        v[3] = static_cast<uint8_t>(length >> 24);
        return v;
    };
    std::vector<uint8_t> corrupt = good;
    corrupt[corrupt.size() / 2] ^= 0x5A;
    struct Case {
        char const* name;
        std::vector<uint8_t> input;
    };
    std::vector<Case> const refused = {
        {"prefix one more than the data", withPrefix(3001)},
        {"prefix one less than the data", withPrefix(2999)},
        {"prefix 0", withPrefix(0)},
        {"prefix above 64 MiB", withPrefix(64u * 1024 * 1024 + 1)},
        {"a spoiled zlib stream", corrupt},
        {"only the prefix", std::vector<uint8_t>(good.begin(), good.begin() + 4)},
        {"the prefix and a cut stream", std::vector<uint8_t>(good.begin(), good.begin() + 10)},
    };
    for (Case const& c : refused) {
        EXPECT_TRUE(compress::inflate(c.input.data(), c.input.size()).empty()) << c.name;
    }
    EXPECT_TRUE(compress::inflate(nullptr, 100).empty());
    EXPECT_EQ(compress::inflate(good.data(), good.size()), plain);
}

} // namespace
