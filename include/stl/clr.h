#pragma once
// Terminal colours of the console output.

namespace stl {

// Colour of console text; written as an ANSI sequence (stl::string::toString). Each colour comes as
// a plain and a light variant, which the console shows alike; values above 15 reset the colour.
enum class ClrE : unsigned int {
    Black = 0,
    White = 1,
    Blue = 2,
    LightBlue = 3,
    Green = 4,
    LightGreen = 5,
    Cyan = 6,
    LightCyan = 7,
    Red = 8,
    LightRed = 9,
    Magenta = 10,
    LightMagenta = 11,
    Yellow = 12,
    LightYellow = 13,
    Gray = 14,
    LightGray = 15,
    Reset = 16
};

} // namespace stl
