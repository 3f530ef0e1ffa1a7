#pragma once
// Float helpers.

#include <cmath>
#include <limits>

namespace stl {
namespace math {

template <typename T>
bool equal(T a, T b);

// True exactly when a - b is zero: 0.0 equals -0.0, NaN equals nothing.
template <>
inline bool equal<float>(float a, float b)
{
    return std::fabs(a - b) < std::numeric_limits<float>::denorm_min();
}

template <typename T>
T sign(T x);

// 1 above zero, 0 at zero (either sign), -1 below zero and for NaN.
template <>
inline float sign<float>(float x)
{
    if (x > 0.0f) {
        return 1.0f;
    }
    if (x == 0.0f) {
        return 0.0f;
    }
    return -1.0f;
}

} // namespace math
} // namespace stl
