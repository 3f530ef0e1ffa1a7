// Effect selection on zones and the composition of the device-wide frame: temporary over
// persistent, no restart of a running selection, z order, zones past the frame, the slicing of
// the frame onto strips and strip identification, read back from the SK9822 frames on the
// in-memory GPIO chip, on the test clock.

#include "qelt/qelt_led_strip_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "drivers/board/gpio_memory_chip.h"
#include "support/log_capture.h"
#include "support/sk9822_frames.h"
#include "support/test_clock.h"

namespace {

using qelt::LEDStripConfigSet;
using qelt::LEDStripDeviceConfig;
using qelt::LEDStripManager;
using qelt::LEDZone;
using qelt::PersistentEffectE;
using qelt::TemporaryEffectE;
using qelt::test::SK9822Frame;
using qelt::test::SK9822Led;

constexpr uint16_t kData = 22; // the default strip's lines, active low
constexpr uint16_t kClock = 27;
constexpr uint16_t kData2 = 5;
constexpr uint16_t kClock2 = 6;

// Colours of the built-in settings (red, green, blue).
struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kAuthRequired{0, 100, 255};
constexpr Rgb kChargingDone{255, 255, 255};
constexpr Rgb kRfidAccepted{0, 255, 0};
constexpr Rgb kRfidRejected{255, 0, 0};
constexpr Rgb kRfidOffline{255, 255, 0};

bool shows(SK9822Led const& led, Rgb c)
{
    return led.brightness == 31 && led.red == c.r && led.green == c.g && led.blue == c.b;
}
bool dark(SK9822Led const& led)
{
    return led.brightness == 0;
}

LEDStripDeviceConfig strip(unsigned int leds, uint16_t data = kData, uint16_t clock = kClock, bool inverse = false)
{
    LEDStripDeviceConfig s;
    s.ledCount.set(leds);
    s.gpioData.set(data);
    s.gpioClk.set(clock);
    s.inverse.set(inverse);
    return s;
}

class LEDZoneCompositionTest : public ::testing::Test {
protected:
    void SetUp() override { chip.setTracing(true); }

    static LEDStripManager& leds() { return LEDStripManager::instance(); }

    // One strip of 29 LEDs and the given zones.
    void configure(std::vector<LEDZone> zones, std::vector<LEDStripDeviceConfig> strips = {strip(29)})
    {
        LEDStripConfigSet request;
        request.strips = strips;
        request.common.ledZones = std::move(zones);
        ASSERT_EQ(leds().set(request), stl::ErrorE::Ok);
    }

    // Advances the clock, runs one render pass and returns the frame the strip on (data, clock) got.
    SK9822Frame pass(int64_t afterMs = 25, uint16_t data = kData, uint16_t clock = kClock, std::size_t count = 29)
    {
        clock_.advanceMonotonic(stl::time::Millis(afterMs));
        chip.clearTrace();
        leds().renderPass();
        std::vector<SK9822Frame> frames = qelt::test::sk9822Frames(chip, data, clock, true, count);
        EXPECT_EQ(frames.size(), 1u) << "one frame per pass";
        return frames.empty() ? SK9822Frame(count) : frames.front();
    }

    static float persistentElapsed(std::size_t zone, PersistentEffectE effect)
    {
        return leds().get().common.ledZones.at(zone).effect(effect)->elapsed();
    }

    qelt::test::TestClock clock_;
    stl::driver::board::MemoryGPIOChip chip{64};
};

// While a temporary effect runs it is drawn instead of the persistent one, whose time stands
// still; the pass after its last picture clears it and draws the persistent effect again.
TEST_F(LEDZoneCompositionTest, TemporaryOverPersistent)
{
    configure({LEDZone(0, 29, 0)});
    leds().setPersistentEffect(0, PersistentEffectE::Charging);
    pass(0);
    pass(500);
    float const before = persistentElapsed(0, PersistentEffectE::Charging);
    EXPECT_NEAR(before, 0.5f, 1e-4f);

    leds().setTemporaryEffect(0, TemporaryEffectE::RFIDAccepted);
    EXPECT_TRUE(shows(pass(0)[0], kRfidAccepted));
    EXPECT_TRUE(dark(pass(100)[0]));
    EXPECT_TRUE(shows(pass(100)[0], kRfidAccepted));
    EXPECT_TRUE(dark(pass(100)[0]));
    SK9822Frame const last = pass(100); // elapsed 0.4 s: the final picture, on
    EXPECT_TRUE(shows(last[0], kRfidAccepted));
    EXPECT_EQ(persistentElapsed(0, PersistentEffectE::Charging), before) << "covered, not advanced";

    SK9822Frame const back = pass(25);
    EXPECT_EQ(leds().get().common.ledZones.at(0).temporaryEffect(), TemporaryEffectE::None);
    EXPECT_EQ(back[0].green, 255) << "the charging snake is drawn again in the same pass";
    EXPECT_NEAR(persistentElapsed(0, PersistentEffectE::Charging), before + 0.425f, 1e-3f) << "caught up";
}

// Selecting what a zone already shows does not restart it; another selection in between does.
// A second card rejection within its 0.6 s does not restart the blinks; an acceptance replaces
// the rejection at once.
TEST_F(LEDZoneCompositionTest, TheSameSelectionDoesNotRestart)
{
    configure({LEDZone(0, 29, 0)});
    leds().setPersistentEffect(0, PersistentEffectE::Charging);
    pass(0);
    pass(3000);
    leds().setPersistentEffect(0, PersistentEffectE::Charging);
    EXPECT_NEAR(persistentElapsed(0, PersistentEffectE::Charging), 0.5f, 1e-4f);
    EXPECT_FALSE(leds().get().common.ledZones[0].effect(PersistentEffectE::Charging)->firstCycle());
    leds().setPersistentEffect(0, PersistentEffectE::ChargingDone);
    leds().setPersistentEffect(0, PersistentEffectE::Charging);
    EXPECT_EQ(persistentElapsed(0, PersistentEffectE::Charging), 0.0f);
    EXPECT_TRUE(leds().get().common.ledZones[0].effect(PersistentEffectE::Charging)->firstCycle());

    leds().setTemporaryEffect(0, TemporaryEffectE::RFIDRejected);
    EXPECT_TRUE(shows(pass(0)[0], kRfidRejected));
    pass(300);
    leds().setTemporaryEffect(0, TemporaryEffectE::RFIDRejected);
    EXPECT_NEAR(leds().get().common.ledZones[0].effect(TemporaryEffectE::RFIDRejected)->elapsed(), 0.3f, 1e-4f);
    leds().setTemporaryEffect(0, TemporaryEffectE::RFIDAccepted);
    EXPECT_TRUE(shows(pass(0)[0], kRfidAccepted));
}

// Zones are drawn in ascending z index, equal z in list order, each over what was drawn before.
// The largest z index is drawn last, once.
TEST_F(LEDZoneCompositionTest, ZonesAreDrawnInZOrder)
{
    struct Case {
        char const* name;
        std::vector<LEDZone> zones;
        std::size_t wide;   // index of the zone over every LED (AuthRequired)
        std::size_t narrow; // index of the zone over LEDs 11 to 17 (ChargingDone)
        bool narrowOnTop;
    };
    std::vector<Case> const cases = {
        {"z0 then z1", {LEDZone(0, 29, 0), LEDZone(11, 7, 1)}, 0, 1, true},
        {"z1 listed first", {LEDZone(11, 7, 1), LEDZone(0, 29, 0)}, 1, 0, true},
        {"tie, narrow listed last", {LEDZone(0, 29, 0), LEDZone(11, 7, 0)}, 0, 1, true},
        {"tie, narrow listed first", {LEDZone(11, 7, 0), LEDZone(0, 29, 0)}, 1, 0, false},
        {"narrow at the largest z", {LEDZone(11, 7, 4294967295u), LEDZone(0, 29, 7)}, 1, 0, true},
        {"wide at the largest z", {LEDZone(0, 29, 4294967295u), LEDZone(11, 7, 3)}, 0, 1, false},
    };
    for (Case const& c : cases) {
        configure(c.zones);
        leds().setPersistentEffect(c.wide, PersistentEffectE::AuthorizationRequired);
        leds().setPersistentEffect(c.narrow, PersistentEffectE::ChargingDone);
        SK9822Frame const frame = pass();
        for (std::size_t i = 0; i < 29; ++i) {
            bool const narrowHere = i >= 11 && i <= 17 && c.narrowOnTop;
            EXPECT_TRUE(shows(frame[i], narrowHere ? kChargingDone : kAuthRequired)) << c.name << ", LED " << i;
        }
    }
}

// A zone that reaches past the frame is not drawn and keeps its selections, frozen, until the
// configuration changes; the LEDs it would cover show what lies below.
TEST_F(LEDZoneCompositionTest, ZonePastTheFrameIsOverflow)
{
    LEDZone outside(20, 10, 1);
    std::vector<stl::color::RGBA> frame(29);
    EXPECT_EQ(outside.update(frame.data(), frame.size()), stl::ErrorE::Overflow);

    configure({LEDZone(0, 29, 0), outside});
    leds().setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    leds().setTemporaryEffect(1, TemporaryEffectE::Identify);
    for (int i = 0; i < 200; ++i) { // 5 s, longer than Identify lasts
        SK9822Frame const f = pass();
        ASSERT_TRUE(shows(f[25], kAuthRequired));
    }
    auto const zone = leds().get().common.ledZones.at(1);
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::Identify);
    EXPECT_EQ(zone.effect(TemporaryEffectE::Identify)->elapsed(), 0.0f);
}

// The frame is cut into consecutive strips: with two strips of 29 LEDs the second gets frame LEDs
// 29 to 57, in reverse when it is inverse. Strips of more than 2048 LEDs in all are refused whole:
// the strip in force goes on showing its whole frame, and the refused strip's lines stay unused.
TEST_F(LEDZoneCompositionTest, ApplySlicesTheFrameOntoStrips)
{
    configure({LEDZone(0, 29, 1), LEDZone(29, 29, 1), LEDZone(29, 1, 2)},
              {strip(29), strip(29, kData2, kClock2, true)});
    leds().setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    leds().setPersistentEffect(1, PersistentEffectE::ChargingDone);
    leds().setPersistentEffect(2, PersistentEffectE::RFIDReaderOffline);
    clock_.advanceMonotonic(stl::time::Millis(25));
    chip.clearTrace();
    leds().renderPass();
    auto const first = qelt::test::sk9822Frames(chip, kData, kClock, true, 29);
    auto const second = qelt::test::sk9822Frames(chip, kData2, kClock2, true, 29);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    for (std::size_t i = 0; i < 29; ++i) {
        EXPECT_TRUE(shows(first[0][i], kAuthRequired)) << i;
        // frame LED 29 (the one-LED zone) is the last LED of the inverse strip
        EXPECT_TRUE(shows(second[0][i], i == 28 ? kRfidOffline : kChargingDone)) << i;
    }

    configure({LEDZone(0, 40, 0)}, {strip(40)});
    LEDStripConfigSet tooMany;
    tooMany.strips = {strip(29), strip(2020, kData2, kClock2)};
    tooMany.common.ledZones = {LEDZone(0, 29, 0)};
    ASSERT_EQ(leds().set(tooMany), stl::ErrorE::InvalidArgument);
    EXPECT_EQ(leds().get().strips.size(), 1u);
    leds().setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    clock_.advanceMonotonic(stl::time::Millis(25));
    chip.clearTrace();
    leds().renderPass();
    auto const kept = qelt::test::sk9822Frames(chip, kData, kClock, true, 40);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(shows(kept[0][39], kAuthRequired));
    EXPECT_TRUE(qelt::test::sk9822Bytes(chip.trace(), kData2, kClock2, true).empty());
}

// Identifying a strip of 29 LEDs: passes 1 to 12 send 29 white LEDs, 13 to 24 dark, and so on
// for 72 passes; pass 73 sends the frame again. An index past the list changes nothing.
TEST_F(LEDZoneCompositionTest, IdentifyStripBlinksForSeventyTwoPasses)
{
    configure({LEDZone(0, 29, 0)});
    leds().setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    EXPECT_EQ(leds().identifyStrip(1), stl::ErrorE::ValueOutOfRange);
    ASSERT_EQ(leds().identifyStrip(0), stl::ErrorE::Ok);
    for (int n = 1; n <= 72; ++n) {
        SK9822Frame const frame = pass();
        bool const white = ((n - 1) / 12) % 2 == 0;
        for (std::size_t i = 0; i < 29; ++i) {
            ASSERT_TRUE(white ? shows(frame[i], {255, 255, 255}) : dark(frame[i])) << "pass " << n << ", LED " << i;
        }
    }
    EXPECT_TRUE(shows(pass()[0], kAuthRequired)) << "pass 73";

    // a new configuration ends an identification
    ASSERT_EQ(leds().identifyStrip(0), stl::ErrorE::Ok);
    configure({LEDZone(0, 29, 0)});
    leds().setPersistentEffect(0, PersistentEffectE::AuthorizationRequired);
    EXPECT_TRUE(shows(pass()[0], kAuthRequired));
}

// Identify on one zone or on all; an index past the zone list is ValueOutOfRange without a log line.
TEST_F(LEDZoneCompositionTest, IdentifyZones)
{
    configure({LEDZone(0, 10, 1), LEDZone(10, 10, 1)});
    qelt::test::LogCapture log(spdlog::level::debug);
    EXPECT_EQ(leds().identifyZone(3), stl::ErrorE::ValueOutOfRange);
    EXPECT_FALSE(log.has("Setting temporary effect"));
    EXPECT_EQ(leds().identifyZone(1), stl::ErrorE::Ok);
    EXPECT_TRUE(log.has("Setting temporary effect 3 for 1")) << log.text();
    leds().identify();
    for (auto const& zone : leds().get().common.ledZones) {
        EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::Identify);
    }
    EXPECT_EQ(log.count("Setting temporary effect 3 for"), 3u) << "zone 1 was not restarted; the builtin zone too";
}

// Equipment without a zone selects nothing; a zone past the list is a warning, not an error (no
// incident), and changes nothing; before any zone exists it is only a debug line.
TEST_F(LEDZoneCompositionTest, MissingZonesAreNoError)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    leds().setPersistentEffect(0, PersistentEffectE::Init);
    leds().setTemporaryEffect(0, TemporaryEffectE::Identify);
    EXPECT_TRUE(log.has("debug Cannot set persistent effect 7 for zone 0: only 0 LED zones configured")) << log.text();

    configure({LEDZone(0, 10, 1), LEDZone(10, 10, 1)}); // and the builtin zone: 3 zones
    log.clear();
    leds().setPersistentEffectIfZoned(stl::Optional<unsigned int>(), PersistentEffectE::Charging);
    EXPECT_TRUE(log.entries().empty()) << log.text();
    leds().setPersistentEffectIfZoned(stl::Optional<unsigned int>(5u), PersistentEffectE::Charging);
    leds().setTemporaryEffectIfZoned(stl::Optional<unsigned int>(5u), TemporaryEffectE::RFIDAccepted);
    EXPECT_TRUE(log.has("warning Cannot set persistent effect 3 for zone 5: only 3 LED zones configured")) << log.text();
    EXPECT_TRUE(log.has("warning Cannot set temporary effect 1 for zone 5: only 3 LED zones configured")) << log.text();
    for (auto const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
    }
    leds().setPersistentEffectIfZoned(stl::Optional<unsigned int>(1u), PersistentEffectE::Charging);
    EXPECT_EQ(leds().get().common.ledZones.at(1).persistentEffect(), PersistentEffectE::Charging);
}

} // namespace
