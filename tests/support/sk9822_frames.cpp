#include "sk9822_frames.h"

#include <gtest/gtest.h>

namespace qelt::test {

std::vector<uint8_t> sk9822Bytes(std::vector<stl::driver::board::MemoryGPIOChip::TraceEntry> const& trace,
                                 uint16_t data, uint16_t clock, bool activeLow)
{
    bool dataWire = activeLow; // idle wires: logical low
    bool clockWire = activeLow;
    std::vector<uint8_t> bytes;
    int bits = 0;
    uint8_t current = 0;
    for (auto const& entry : trace) {
        if (entry.pin == data) {
            dataWire = entry.physical;
        } else if (entry.pin == clock) {
            bool const rising = (entry.physical != activeLow) && (clockWire == activeLow);
            clockWire = entry.physical;
            if (rising) {
                current = static_cast<uint8_t>((current << 1) | ((dataWire != activeLow) ? 1 : 0));
                if (++bits == 8) {
                    bytes.push_back(current);
                    bits = 0;
                    current = 0;
                }
            }
        }
    }
    EXPECT_EQ(bits, 0) << "the trace ends inside a byte";
    return bytes;
}

std::vector<SK9822Frame> sk9822Frames(stl::driver::board::MemoryGPIOChip const& chip, uint16_t data, uint16_t clock,
                                      bool activeLow, std::size_t leds)
{
    std::vector<uint8_t> const bytes = sk9822Bytes(chip.trace(), data, clock, activeLow);
    std::size_t const endBytes = (leds + 14) / 16;
    std::size_t const frameBytes = 4 + 4 * leds + endBytes;
    std::vector<SK9822Frame> frames;
    EXPECT_EQ(bytes.size() % frameBytes, 0u) << "partial frame";
    for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(bytes[at + i], 0u) << "start byte " << i;
        }
        SK9822Frame frame(leds);
        for (std::size_t led = 0; led < leds; ++led) {
            uint8_t const* word = &bytes[at + 4 + 4 * led];
            EXPECT_EQ(word[0] & 0xE0, 0xE0) << "LED " << led;
            frame[led].brightness = word[0] & 0x1F;
            frame[led].blue = word[1];
            frame[led].green = word[2];
            frame[led].red = word[3];
        }
        for (std::size_t i = 0; i < endBytes; ++i) {
            EXPECT_EQ(bytes[at + 4 + 4 * leds + i], 0u) << "end byte " << i;
        }
        frames.push_back(frame);
    }
    return frames;
}

} // namespace qelt::test
