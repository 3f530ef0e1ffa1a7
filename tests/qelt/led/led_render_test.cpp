// The render pass's brightness (maximum, night window read live from the configuration, the
// floor of 5 %, the strips' cap at 100 %) as the SK9822 frames on the in-memory GPIO chip carry
// it, its log line, and the render thread's stop with its dark frame.

#include "qelt/qelt_led_strip_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio_memory_chip.h"
#include "qelt/config_manager.h"
#include "support/log_capture.h"
#include "support/sk9822_frames.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"

namespace {

using nlohmann::json;
using qelt::ConfigManager;
using qelt::LEDStripManager;
using qelt::LEDZone;
using qelt::PersistentEffectE;

constexpr uint16_t kData = 22;
constexpr uint16_t kClock = 27;
constexpr int64_t kDay = 1773014400; // 2026-03-09 00:00:00 UTC [s]

class LEDRenderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The board keeps local time; here local time is UTC, so the test clock's UTC is the
        // time of day the night window is compared with.
        setenv("TZ", "UTC", 1);
        tzset();
        station.initConfig();
        chip.setTracing(true);
    }

    // One strip of 29 LEDs, one zone over it showing AuthorizationRequired (a fill, alpha 255).
    void configure(unsigned int brightnessMax, PersistentEffectE effect = PersistentEffectE::AuthorizationRequired)
    {
        qelt::LEDStripConfigSet request;
        request.strips.resize(1);
        request.common.brightnessMax.set(brightnessMax);
        request.common.ledZones = {LEDZone(0, 29, 1)};
        ASSERT_EQ(LEDStripManager::instance().set(request), stl::ErrorE::Ok);
        LEDStripManager::instance().setPersistentEffect(0, effect);
    }

    static void nightMode(json const& night)
    {
        auto led = ConfigManager::instance().edit("led");
        (*led)["night_mode"] = night;
    }

    // The 5-bit brightness of LED `led` in the frame of one pass at hh:mm local time.
    uint8_t ledBrightnessAt(int hours, int minutes, std::size_t led = 0)
    {
        clock.setUtc(stl::time::Sec(kDay + hours * 3600 + minutes * 60));
        chip.clearTrace();
        LEDStripManager::instance().renderPass();
        auto const frames = qelt::test::sk9822Frames(chip, kData, kClock, true, 29);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? 0xFF : frames[0][led].brightness;
    }

    // The 5-bit value an alpha-255 LED gets at `percent` brightness.
    static uint8_t full(unsigned int percent) { return static_cast<uint8_t>(static_cast<float>(percent) / 100.0f * 31.0f); }

    qelt::test::TestClock clock;
    qelt::test::ScratchStation station{false};
    stl::driver::board::MemoryGPIOChip chip{64};
};

// Night mode with the default window (22:00 to 06:00, brightness 5): in it at 22:00, 23:30 and
// 05:59; out of it at 06:00 and 21:59, where the brightness maximum holds.
TEST_F(LEDRenderTest, NightWindowAcrossMidnight)
{
    configure(60);
    nightMode({{"enabled", true}});
    struct Case {
        int hours, minutes;
        unsigned int percent;
    };
    for (Case const& c : {Case{23, 30, 5}, Case{5, 59, 5}, Case{6, 0, 60}, Case{21, 59, 60}, Case{22, 0, 5}}) {
        EXPECT_EQ(ledBrightnessAt(c.hours, c.minutes), full(c.percent)) << c.hours << ":" << c.minutes;
    }
}

// The window and its brightness as configured: start = end is never entered; a night mode that is
// not the boolean true is off; a brightness below 5 (night or day) gives 5; a night brightness
// above 100 drives the strips at 100; an hour, minute or brightness out of range counts as absent.
TEST_F(LEDRenderTest, NightSettings)
{
    struct Case {
        char const* name;
        unsigned int brightnessMax;
        json night;
        int hours, minutes;
        unsigned int percent;
    };
    json const window8 = {{"enabled", true}, {"start_hour", 8}, {"start_minute", 0}, {"end_hour", 8}, {"end_minute", 0}};
    std::vector<Case> const cases = {
        {"start = end at 08:00", 70, window8, 8, 0, 70},
        {"start = end at 12:00", 70, window8, 12, 0, 70},
        {"enabled 1 is not true", 70, {{"enabled", 1}}, 23, 0, 70},
        {"night brightness 0", 70, {{"enabled", true}, {"brightness", 0}}, 23, 0, 5},
        {"maximum 3 by day", 3, json::object(), 12, 0, 5},
        {"night brightness 150", 70, {{"enabled", true}, {"brightness", 150}}, 23, 0, 100},
        {"window of floats", 70, {{"enabled", true}, {"brightness", 20.7}, {"start_hour", 9.9}, {"end_hour", 10.0}}, 9, 30, 20},
        // A value no clock has is refused and its default (22:00 to 06:00, brightness 5) used.
        {"end hour 30", 70, {{"enabled", true}, {"end_hour", 30}}, 5, 0, 5},
        {"start hour 1e300", 70, {{"enabled", true}, {"start_hour", 1e300}}, 23, 0, 5},
        {"start hour 2^63-1", 70, {{"enabled", true}, {"start_hour", 9223372036854775807u}}, 23, 0, 5},
        {"start minute -5", 70, {{"enabled", true}, {"start_hour", 23}, {"start_minute", -5}}, 22, 58, 70},
        {"brightness 1e300", 70, {{"enabled", true}, {"brightness", 1e300}}, 23, 0, 5},
    };
    for (Case const& c : cases) {
        configure(c.brightnessMax);
        nightMode(c.night);
        EXPECT_EQ(ledBrightnessAt(c.hours, c.minutes), full(c.percent)) << c.name;
    }
}

// A brightness maximum of 80 scales the LED brightness by 0.8: alpha 255 is sent as 24, the
// snake's floor alpha 9 as 0.
TEST_F(LEDRenderTest, BrightnessMaximumScalesEveryLed)
{
    configure(80, PersistentEffectE::Init);
    clock.advanceMonotonic(stl::time::Millis(3500)); // a later cycle at elapsed 0: the arc on LEDs 0 to 13
    LEDStripManager::instance().renderPass();
    EXPECT_EQ(ledBrightnessAt(12, 0, 7), 24) << "the arc's middle, alpha 255";
    EXPECT_EQ(ledBrightnessAt(12, 0, 20), 0) << "the floor, alpha 9";
}

// The brightness line is logged at the first pass and again only when the brightness or the
// in-window state changes.
TEST_F(LEDRenderTest, BrightnessIsLoggedOnChange)
{
    configure(100);
    qelt::test::LogCapture log;
    ledBrightnessAt(12, 0);
    ledBrightnessAt(12, 1);
    EXPECT_EQ(log.count("[LED] brightness="), 1u) << log.text();
    EXPECT_TRUE(log.has("info [LED] brightness=100 night_mode=false in_window=false")) << log.text();
    nightMode({{"enabled", true}});
    ledBrightnessAt(12, 2); // night mode on, outside the window: same brightness, same state
    EXPECT_EQ(log.count("[LED] brightness="), 1u) << log.text();
    ledBrightnessAt(23, 0);
    EXPECT_TRUE(log.has("info [LED] brightness=5 night_mode=true in_window=true")) << log.text();
    EXPECT_EQ(log.count("[LED] brightness="), 2u);
}

// The render thread's last frame is dark, also on a strip that was identifying; afterwards the
// strips are released and no pass runs.
TEST_F(LEDRenderTest, StopSendsADarkFrame)
{
    configure(100);
    LEDStripManager& leds = LEDStripManager::instance();
    ASSERT_TRUE(leds.start());
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // a frame of 29 LEDs is 122 bytes, two clock writes a bit; wait for a few frames of the thread
    while (chip.valueWrites(kClock) < 4 * 122 * 8 * 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(leds.identifyStrip(0), stl::ErrorE::Ok);
    leds.stop();
    EXPECT_FALSE(leds.running());
    auto const frames = qelt::test::sk9822Frames(chip, kData, kClock, true, 29);
    ASSERT_GE(frames.size(), 3u);
    EXPECT_TRUE(frames[frames.size() - 2][0].lit()) << "the zone was shown until the stop";
    for (qelt::test::SK9822Led const& led : frames.back()) {
        EXPECT_EQ(led.brightness, 0);
    }
    EXPECT_FALSE(chip.requested(kData));
    EXPECT_FALSE(chip.requested(kClock));
    EXPECT_TRUE(leds.get().strips.empty());
}

} // namespace
