#pragma once
// Byte order of frames and fields.

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace stl {

enum class EndianE : int {
    Little = 0,
    Big = 1
};

class Endian {
public:
    // Byte order of this host; the target is little-endian.
    static EndianE m_host;

    // Reverses the byte order of an integer of 16, 32 or 64 bits, or of a float's bit pattern.
    template <typename T>
    static T swap(T value)
    {
        static_assert(std::is_integral<T>::value && (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8),
                      "stl::Endian::swap takes 16-, 32- and 64-bit integers and float");
        using U = std::make_unsigned_t<T>;
        U bits = static_cast<U>(value);
        if constexpr (sizeof(T) == 2) {
            bits = static_cast<U>(__builtin_bswap16(bits));
        } else if constexpr (sizeof(T) == 4) {
            bits = static_cast<U>(__builtin_bswap32(bits));
        } else {
            bits = static_cast<U>(__builtin_bswap64(bits));
        }
        return static_cast<T>(bits);
    }

    // Value unchanged when `order` is the host's, swapped otherwise; converts both ways.
    template <typename T>
    static T hostSync(EndianE order, T value)
    {
        static_assert(std::is_same<T, std::uint16_t>::value || std::is_same<T, std::uint32_t>::value,
                      "stl::Endian::hostSync takes unsigned 16- and 32-bit values");
        return order == m_host ? value : swap(value);
    }
};

// The float's 32 bits are reversed as an integer and reinterpreted, never converted.
template <>
inline float Endian::swap<float>(float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    bits = __builtin_bswap32(bits);
    float result = 0.0f;
    std::memcpy(&result, &bits, sizeof(result));
    return result;
}

} // namespace stl
