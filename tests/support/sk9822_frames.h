#pragma once
// Reads back what SK9822 strips on an in-memory GPIO chip were sent: the data level at every
// rising clock edge, eight bits to a byte, most significant first, cut into frames (4 zero
// bytes, 4 bytes per LED, (n + 14) / 16 end bytes).
//
//     stl::driver::board::MemoryGPIOChip chip(32);
//     chip.setTracing(true);
//     ... passes ...
//     auto frames = qelt::test::sk9822Frames(chip, 22, 27, true, 29);
//     frames.back()[3].brightness;   // 5-bit brightness of LED 3 in the last frame

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drivers/board/gpio_memory_chip.h"

namespace qelt::test {

struct SK9822Led {
    uint8_t brightness = 0; // 0..31
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    bool lit() const { return brightness != 0 && (red != 0 || green != 0 || blue != 0); }
};
using SK9822Frame = std::vector<SK9822Led>;

// The bytes shifted in on (data, clock) since the trace was last cleared.
std::vector<uint8_t> sk9822Bytes(std::vector<stl::driver::board::MemoryGPIOChip::TraceEntry> const& trace,
                                 uint16_t data, uint16_t clock, bool activeLow);
// Those bytes as frames of `leds` LEDs; a frame whose start or end bytes are not zero, or a
// trailing partial frame, fails the current test.
std::vector<SK9822Frame> sk9822Frames(stl::driver::board::MemoryGPIOChip const& chip, uint16_t data, uint16_t clock,
                                      bool activeLow, std::size_t leds);

} // namespace qelt::test
