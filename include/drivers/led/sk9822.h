#pragma once
// A strip of SK9822 LEDs (clock and data, 32 bits per LED) driven by bit-banging two GPIO lines.
//
//     stl::driver::led::SK9822 strip(30, 10, 11, false);   // 30 LEDs, data line 10, clock line 11
//     if (strip.configureHardware() == stl::ErrorE::Ok) {
//         strip.apply(colors, 30, false);                   // one frame per render tick
//     }
//
// A frame: 4 zero bytes, per LED 0xE0 | brightness (5 bits), blue, green, red, then (n + 14) / 16
// zero bytes for the clock pulses the last LEDs need to pass their data on; every byte most
// significant bit first, data set before each rising clock edge. Data and clock are left low.
// The whole frame is produced inside apply() (35 ns between wire changes).

#include <cstddef>
#include <cstdint>

#include "drivers/board/gpio.h"
#include "drivers/led/led_strip_base.h"
#include "stl/memory.h"

namespace stl {
namespace driver {
namespace led {

class SK9822 : public LEDStripBase {
public:
    SK9822(std::size_t ledCount, uint16_t dataPin, uint16_t clockPin, bool activeLow);
    // Releases the clock line, then the data line.
    ~SK9822() override = default;

    // Reserves both lines as outputs and blanks the strip; BusError when a line is not free.
    ErrorE configureHardware() override;
    // InvalidArgument when `count` is 0 or not the LED count (nothing sent); NotInitialized
    // before configureHardware.
    ErrorE apply(stl::color::RGBA const* colors, std::size_t count, bool reverse) override;
    void clear() override;

    // 0.0 to 1.0, kept in range by the owner; applied from the next frame.
    void setGlobalBrightness(float brightness) { m_globalBrightness = brightness; }
    float globalBrightness() const { return m_globalBrightness; }
    std::size_t ledCount() const { return m_ledCount; }

    // The 5-bit LED brightness of a colour: global brightness x 31 x alpha / 255, truncated.
    uint8_t ledBrightness(uint8_t alpha) const;
    // Zero bytes after the LED frames.
    static std::size_t endFrameBytes(std::size_t count) { return (count + 14) / 16; }

    // Building blocks of a frame.
    void init();
    void transfer(unsigned char byte);
    void sendColor(stl::color::RGBA const& color);
    void startFrame();
    void endFrame(std::size_t count);

private:
    float m_globalBrightness = 1.0f;
    std::size_t m_ledCount;
    uint16_t m_dataPin;
    uint16_t m_clockPin;
    bool m_activeLow;
    UniquePtr<board::GPIO> m_data;  // empty until configured
    UniquePtr<board::GPIO> m_clock; // destroyed first
};

} // namespace led
} // namespace driver
} // namespace stl
