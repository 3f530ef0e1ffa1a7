#pragma once
// An LED strip that takes one complete frame of colours at a time.

#include <cstddef>

#include "stl/color.h"
#include "stl/error.h"

namespace stl {
namespace driver {
namespace led {

class LEDStripBase {
public:
    virtual ~LEDStripBase() = default;
    // Prepares the hardware and blanks the strip.
    virtual ErrorE configureHardware() = 0;
    // One frame of `count` colours; `reverse` sends the last colour to the first LED.
    virtual ErrorE apply(stl::color::RGBA const* colors, std::size_t count, bool reverse) = 0;
    // All LEDs off.
    virtual void clear() = 0;
};

} // namespace led
} // namespace driver
} // namespace stl
