#include "qelt/cloud/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif
#if defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif

namespace qelt::ws::detail {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u; // reflected Castagnoli polynomial

// Eight tables of 256 entries: table k gives the CRC of a byte followed by k zero bytes, so eight
// input bytes are folded with eight look-ups instead of 64 shifts.
struct SliceTables {
    std::array<std::array<uint32_t, 256>, 8> t{};
    SliceTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t crc = i;
            for (int bit = 0; bit < 8; ++bit) {
                crc = (crc & 1u) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1;
            }
            t[0][i] = crc;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (std::size_t k = 1; k < 8; ++k) {
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
            }
        }
    }
};

SliceTables const& tables()
{
    static SliceTables const instance;
    return instance;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t crc32cSse42(uint32_t seed, void const* data, std::size_t length)
{
    if (data == nullptr && length != 0) {
        return 0xFFFFFFFFu;
    }
    auto const* p = static_cast<uint8_t const*>(data);
    uint64_t crc = ~seed;
    while (length >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        crc = _mm_crc32_u64(crc, word);
        p += 8;
        length -= 8;
    }
    auto crc32 = static_cast<uint32_t>(crc);
    while (length-- > 0) {
        crc32 = _mm_crc32_u8(crc32, *p++);
    }
    return ~crc32;
}
#endif

#if defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
uint32_t crc32cArm(uint32_t seed, void const* data, std::size_t length)
{
    if (data == nullptr && length != 0) {
        return 0xFFFFFFFFu;
    }
    auto const* p = static_cast<uint8_t const*>(data);
    uint32_t crc = ~seed;
    while (length >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        crc = __crc32cd(crc, word);
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = __crc32cb(crc, *p++);
    }
    return ~crc;
}
#endif

Crc32cFunction bestFunction()
{
    Crc32cFunction const hardware = crc32cHardware();
    return hardware != nullptr ? hardware : &crc32cSliced;
}

} // namespace

uint32_t crc32cBitwise(uint32_t seed, void const* data, std::size_t length)
{
    if (data == nullptr && length != 0) {
        return 0xFFFFFFFFu;
    }
    auto const* p = static_cast<uint8_t const*>(data);
    uint32_t crc = ~seed;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kPolynomial : crc >> 1;
        }
    }
    return ~crc;
}

uint32_t crc32cSliced(uint32_t seed, void const* data, std::size_t length)
{
    if (data == nullptr && length != 0) {
        return 0xFFFFFFFFu;
    }
    auto const& t = tables().t;
    auto const* p = static_cast<uint8_t const*>(data);
    uint32_t crc = ~seed;
    while (length >= 8) {
        // Little-endian assembly of the first four bytes, whatever the host order.
        uint32_t const low = crc ^ (static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
        crc = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) {
        crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFFu];
    }
    return ~crc;
}

Crc32cFunction crc32cHardware()
{
#if defined(__x86_64__)
    if (__builtin_cpu_supports("sse4.2")) {
        return &crc32cSse42;
    }
#endif
#if defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
    return &crc32cArm;
#endif
    return nullptr;
}

} // namespace qelt::ws::detail

uint32_t crc32c(uint32_t seed, void const* data, std::size_t length)
{
    static qelt::ws::detail::Crc32cFunction const function = qelt::ws::detail::bestFunction();
    return function(seed, data, length);
}
