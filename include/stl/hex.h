#pragma once
// Reading hexadecimal digits.

namespace stl::string {

// The value 0..15 of a hex digit in either letter case; -1 for any other character.
int hexToNibble(char c);

} // namespace stl::string
