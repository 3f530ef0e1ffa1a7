#pragma once
// Colour values of the LED drivers.

#include <cstdint>

namespace stl {
namespace color {

struct RGB {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;

    constexpr RGB() = default;
    constexpr RGB(std::uint8_t r, std::uint8_t g, std::uint8_t b) : red(r), green(g), blue(b) {}
};

constexpr bool operator==(RGB const& a, RGB const& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}
constexpr bool operator!=(RGB const& a, RGB const& b)
{
    return !(a == b);
}

struct RGBA {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0; // intensity the LED drivers scale by

    constexpr RGBA() = default;
    constexpr RGBA(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) : red(r), green(g), blue(b), alpha(a)
    {
    }
};

constexpr bool operator==(RGBA const& a, RGBA const& b)
{
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}
constexpr bool operator!=(RGBA const& a, RGBA const& b)
{
    return !(a == b);
}

} // namespace color
} // namespace stl
