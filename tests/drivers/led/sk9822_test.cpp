#include "drivers/led/sk9822.h"

#include <gtest/gtest.h>

#include <vector>

#include "drivers/board/gpio_memory_chip.h"
#include "log_capture.h"
#include "sk9822_frames.h"

namespace {

using stl::ErrorE;
using stl::color::RGBA;
using stl::driver::board::MemoryGPIOChip;
using stl::driver::led::SK9822;
using qelt::test::LogCapture;

constexpr uint16_t kData = 10;
constexpr uint16_t kClock = 11;

// What an SK9822 shifts in on the test's two lines. `activeLow`: the wires are inverted.
std::vector<uint8_t> decode(std::vector<MemoryGPIOChip::TraceEntry> const& trace, bool activeLow)
{
    return qelt::test::sk9822Bytes(trace, kData, kClock, activeLow);
}

std::vector<uint8_t> expectedFrame(std::vector<std::vector<uint8_t>> const& leds, std::size_t endBytes)
{
    std::vector<uint8_t> frame(4, 0x00);
    for (auto const& led : leds) {
        frame.insert(frame.end(), led.begin(), led.end());
    }
    frame.insert(frame.end(), endBytes, 0x00);
    return frame;
}

class SK9822Test : public ::testing::Test {
protected:
    // A configured strip of `count` LEDs; the blanking frame of configuration is not traced.
    std::unique_ptr<SK9822> strip(std::size_t count, bool activeLow = false)
    {
        auto made = std::make_unique<SK9822>(count, kData, kClock, activeLow);
        EXPECT_EQ(made->configureHardware(), ErrorE::Ok);
        chip.clearTrace();
        return made;
    }

    MemoryGPIOChip chip{32};
    void SetUp() override { chip.setTracing(true); }
};

// One LED: 4 start bytes, 4 LED bytes (0xE0 | brightness, blue, green, red) and no end byte;
// both wires are low afterwards.
TEST_F(SK9822Test, OneLedFrame)
{
    auto one = strip(1);
    RGBA const color(0x12, 0x34, 0x56, 255);
    ASSERT_EQ(one->apply(&color, 1, false), ErrorE::Ok);
    EXPECT_EQ(decode(chip.trace(), false), expectedFrame({{0xFF, 0x56, 0x34, 0x12}}, 0));
    EXPECT_FALSE(chip.physical(kData));
    EXPECT_FALSE(chip.physical(kClock));
}

// The end frame gives at least n/2 extra clock pulses: (n + 14) / 16 zero bytes.
TEST_F(SK9822Test, EndFrameLengthFollowsTheLedCount)
{
    struct Case {
        std::size_t leds;
        std::size_t endBytes;
    };
    for (Case const& c : {Case{1, 0}, Case{2, 1}, Case{29, 2}, Case{30, 2}, Case{34, 3}}) {
        EXPECT_EQ(SK9822::endFrameBytes(c.leds), c.endBytes) << c.leds;
        MemoryGPIOChip fresh(32);
        fresh.setTracing(true);
        SK9822 s(c.leds, kData, kClock, false);
        ASSERT_EQ(s.configureHardware(), ErrorE::Ok);
        fresh.clearTrace();
        std::vector<RGBA> const colors(c.leds, RGBA(1, 2, 3, 255));
        ASSERT_EQ(s.apply(colors.data(), colors.size(), false), ErrorE::Ok);
        std::vector<std::vector<uint8_t>> const leds(c.leds, {0xFF, 3, 2, 1});
        EXPECT_EQ(decode(fresh.trace(), false), expectedFrame(leds, c.endBytes)) << c.leds;
    }
}

// The LED brightness byte is 0xE0 | trunc(global x 31 x alpha / 255).
TEST_F(SK9822Test, BrightnessByte)
{
    struct Case {
        float global;
        uint8_t alpha;
        uint8_t byte;
    };
    auto one = strip(1);
    for (Case const& c : {Case{1.0f, 255, 0xFF}, Case{1.0f, 128, 0xEF}, Case{0.5f, 255, 0xEF}, Case{1.0f, 0, 0xE0},
                          Case{0.0f, 255, 0xE0}, Case{1.0f, 9, 0xE1}}) {
        one->setGlobalBrightness(c.global);
        chip.clearTrace();
        RGBA const color(0, 0, 0, c.alpha);
        ASSERT_EQ(one->apply(&color, 1, false), ErrorE::Ok);
        std::vector<uint8_t> const frame = decode(chip.trace(), false);
        ASSERT_EQ(frame.size(), 8u);
        EXPECT_EQ(frame[4], c.byte) << c.global << " " << int(c.alpha);
    }
}

// The reverse flag sends the last colour to the first LED.
TEST_F(SK9822Test, ReverseSendsTheLastColourFirst)
{
    auto three = strip(3);
    RGBA const colors[] = {RGBA(1, 0, 0, 255), RGBA(2, 0, 0, 255), RGBA(3, 0, 0, 255)};
    ASSERT_EQ(three->apply(colors, 3, true), ErrorE::Ok);
    EXPECT_EQ(decode(chip.trace(), false), expectedFrame({{0xFF, 0, 0, 3}, {0xFF, 0, 0, 2}, {0xFF, 0, 0, 1}}, 1));
}

// A colour count other than the LED count, or none, sends nothing; so does a strip that was never
// configured.
TEST_F(SK9822Test, WrongCountSendsNothing)
{
    auto strip29 = strip(29);
    std::vector<RGBA> const colors(28, RGBA(9, 9, 9, 255));
    EXPECT_EQ(strip29->apply(colors.data(), 28, false), ErrorE::InvalidArgument);
    EXPECT_EQ(strip29->apply(colors.data(), 0, false), ErrorE::InvalidArgument);
    EXPECT_TRUE(chip.trace().empty());

    SK9822 unconfigured(28, 20, 21, false);
    EXPECT_EQ(unconfigured.apply(colors.data(), 28, false), ErrorE::NotInitialized);
    EXPECT_FALSE(chip.requested(20));
}

// Configuration blanks the strip (all LED frames 0xE0 0 0 0); clear() does the same.
TEST_F(SK9822Test, ConfigurationAndClearBlankTheStrip)
{
    SK9822 two(2, kData, kClock, false);
    ASSERT_EQ(two.configureHardware(), ErrorE::Ok);
    std::vector<uint8_t> const blank = expectedFrame({{0xE0, 0, 0, 0}, {0xE0, 0, 0, 0}}, 1);
    EXPECT_EQ(decode(chip.trace(), false), blank);
    chip.clearTrace();
    two.clear();
    EXPECT_EQ(decode(chip.trace(), false), blank);
}

// With active-low set, an idle strip has both wires physically high and frames are inverted on
// the wire.
TEST_F(SK9822Test, ActiveLowInvertsTheWires)
{
    auto inverted = strip(1, true);
    EXPECT_TRUE(chip.physical(kData));
    EXPECT_TRUE(chip.physical(kClock));
    RGBA const color(0xA5, 0x5A, 0x0F, 255);
    ASSERT_EQ(inverted->apply(&color, 1, false), ErrorE::Ok);
    EXPECT_EQ(decode(chip.trace(), true), expectedFrame({{0xFF, 0x0F, 0x5A, 0xA5}}, 0));
    EXPECT_TRUE(chip.physical(kData));
    EXPECT_TRUE(chip.physical(kClock));
}

// A line that is taken makes configuration fail with BusError.
TEST_F(SK9822Test, TakenLinesFailTheConfiguration)
{
    LogCapture log;
    auto busyData = stl::driver::board::GPIO_reserve(kData, false);
    SK9822 first(1, kData, kClock, false);
    EXPECT_EQ(first.configureHardware(), ErrorE::BusError);
    EXPECT_TRUE(log.hasMessage("Failed to reserve GPIO pin for data"));
    busyData.reset();
    auto busyClock = stl::driver::board::GPIO_reserve(kClock, false);
    SK9822 second(1, kData, kClock, false);
    EXPECT_EQ(second.configureHardware(), ErrorE::BusError);
    EXPECT_TRUE(log.hasMessage("Failed to reserve GPIO pin for clock"));
}

} // namespace
