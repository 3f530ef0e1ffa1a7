#pragma once
// Conversions of outside numbers (from the central system, meters, the cloud) into unsigned integers.
// A float cast to an integer type that cannot hold its value is undefined behaviour, so values beyond
// the target's range are clamped first: negative and NaN give 0, too large gives the largest value.

#include <cmath>
#include <limits>
#include <type_traits>

namespace stl {

template <typename Unsigned, typename Float>
Unsigned saturatingUnsigned(Float value)
{
    static_assert(std::is_unsigned<Unsigned>::value, "target must be an unsigned integer type");
    static_assert(std::is_floating_point<Float>::value, "source must be a floating-point type");
    if (!(value > Float(0))) { // also NaN
        return 0;
    }
    // The largest value as long double is exact for every unsigned type up to 64 bits.
    long double const largest = static_cast<long double>(std::numeric_limits<Unsigned>::max());
    long double const wide = static_cast<long double>(value);
    if (wide >= largest) {
        return std::numeric_limits<Unsigned>::max();
    }
    return static_cast<Unsigned>(wide);
}

} // namespace stl
