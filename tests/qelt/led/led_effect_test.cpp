// The timed LED effects as a zone draws them: blink phases, the sine snake, the error fill,
// catching up after a late update and the end of a one-shot, all on the test clock.

#include "qelt/qelt_led_zone.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"
#include "support/test_clock.h"

namespace {

using qelt::LEDZone;
using qelt::PersistentEffectE;
using qelt::TemporaryEffectE;
using stl::color::RGBA;

class LEDEffectTest : public ::testing::Test {
protected:
    // Advances the uptime by `ms`, draws the zone into a frame of its own size and returns it.
    std::vector<RGBA> drawAfter(LEDZone& zone, int64_t ms)
    {
        clock.advanceMonotonic(stl::time::Millis(ms));
        std::vector<RGBA> frame(zone.ledOffset() + zone.ledCount());
        EXPECT_EQ(zone.update(frame.data(), frame.size()), stl::ErrorE::Ok);
        return frame;
    }

    struct Phase {
        int64_t atMs;  // time since the selection [ms]
        uint8_t alpha; // of every LED of the zone
    };
    // Draws at each instant in turn; every LED carries the expected alpha.
    void expectPhases(LEDZone& zone, std::vector<Phase> const& phases)
    {
        int64_t at = 0;
        for (Phase const& p : phases) {
            std::vector<RGBA> const frame = drawAfter(zone, p.atMs - at);
            at = p.atMs;
            for (std::size_t i = 0; i < frame.size(); ++i) {
                ASSERT_EQ(frame[i].alpha, p.alpha) << "at " << p.atMs << " ms, LED " << i;
            }
        }
    }

    static std::vector<uint8_t> alphas(std::vector<RGBA> const& frame)
    {
        std::vector<uint8_t> out;
        for (RGBA const& led : frame) {
            out.push_back(led.alpha);
        }
        return out;
    }

    qelt::test::TestClock clock;
};

// Card accepted: two blinks in 0.4 s, phases of 0.1 s starting on; the pass that reaches 0.4 s
// draws the LEDs on and ends the effect at exactly its period.
TEST_F(LEDEffectTest, RFIDAcceptedBlinksTwiceAndEndsOn)
{
    LEDZone zone(0, 5, 0);
    zone.setTemporaryEffect(TemporaryEffectE::RFIDAccepted);
    expectPhases(zone, {{0, 255}, {50, 255}, {100, 0}, {150, 0}, {200, 255}, {250, 255}, {300, 0}, {350, 0}, {400, 255}});
    auto const* effect = zone.effect(TemporaryEffectE::RFIDAccepted);
    EXPECT_FALSE(effect->running());
    EXPECT_EQ(effect->elapsed(), 0.4f);
}

// Identify: three blinks in 1.8 s, six phases of 0.3 s (on, off, on, off, on, off), on again in
// the final pass at elapsed 1.8 s, which ends it; white whatever colour the zone was given.
TEST_F(LEDEffectTest, IdentifyHasSixPhasesOfThreeTenths)
{
    LEDZone zone(0, 3, 0);
    zone.setEffectColor(TemporaryEffectE::Identify, stl::color::RGB(1, 2, 3));
    zone.setTemporaryEffect(TemporaryEffectE::Identify);
    expectPhases(zone, {{0, 255}, {150, 255}, {300, 0}, {450, 0}, {600, 255}, {750, 255}, {900, 0}, {1050, 0},
                        {1200, 255}, {1350, 255}, {1500, 0}, {1650, 0}, {1790, 0}});
    EXPECT_TRUE(zone.effect(TemporaryEffectE::Identify)->running());
    std::vector<RGBA> const last = drawAfter(zone, 25); // the pass that crosses 1.8 s
    EXPECT_EQ(last[0], RGBA(255, 255, 255, 255));
    EXPECT_FALSE(zone.effect(TemporaryEffectE::Identify)->running());
    EXPECT_EQ(zone.effect(TemporaryEffectE::Identify)->elapsed(), 1.8f);
}

// Insufficient current: on for the first half of each 1 s period, off for the second, forever.
TEST_F(LEDEffectTest, InsufficientCurrentIsOnForHalfOfEachPeriod)
{
    LEDZone zone(0, 4, 0);
    zone.setPersistentEffect(PersistentEffectE::InsufficientCurrent);
    expectPhases(zone, {{0, 255}, {250, 255}, {499, 255}, {500, 0}, {999, 0}, {1000, 255}, {1499, 255}, {1500, 0},
                        {10250, 255}, {10750, 0}});
    EXPECT_TRUE(zone.effect(PersistentEffectE::InsufficientCurrent)->running());
}

// The snake on 29 LEDs is 14 long over a floor of alpha 9. In its first cycle at elapsed 0 it has
// not entered yet (LED 0 at 0); in a later cycle at 0 it spans LEDs 0 to 13, and half a period
// later LEDs 15 to 28; reversed, the half-period picture is the same.
TEST_F(LEDEffectTest, SnakeOnTwentyNineLeds)
{
    std::vector<uint8_t> const laterAtZero = {0, 56, 110, 158, 199, 229, 248, 255, 248, 229, 199, 158, 110, 56,
                                              9, 9,  9,   9,   9,   9,   9,   9,   9,   9,   9,   9,   9,   9, 9};
    std::vector<uint8_t> const laterAtHalf = {9,  9,  9,   9,   9,   9,   9,   9,   9,   9,   9,  9,  9,  9, 9,
                                              28, 84, 135, 180, 215, 240, 253, 253, 240, 215, 180, 135, 84, 28};
    std::vector<uint8_t> firstAtZero(29, 9);
    firstAtZero[0] = 0;

    for (bool backward : {false, true}) {
        LEDZone zone(0, 29, 0);
        zone.setBackward(backward);
        zone.setPersistentEffect(PersistentEffectE::Charging);
        if (!backward) {
            EXPECT_EQ(alphas(drawAfter(zone, 0)), firstAtZero);
            EXPECT_EQ(alphas(drawAfter(zone, 2500)), laterAtZero) << "later cycle, elapsed 0";
        } else {
            drawAfter(zone, 2500);
        }
        EXPECT_FALSE(zone.effect(PersistentEffectE::Charging)->firstCycle());
        EXPECT_EQ(alphas(drawAfter(zone, 1250)), laterAtHalf) << "elapsed 1.25 s, backward " << backward;
    }
}

// The error fill lights four groups of four LEDs on a 34-LED slice and leaves the other 18 LEDs
// as they were; any other slice length is filled whole.
TEST_F(LEDEffectTest, ErrorFillOnThirtyThreeToThirtyFiveLeds)
{
    RGBA const marker(7, 7, 7, 77);
    RGBA const red(255, 0, 0, 255);
    for (unsigned int count : {33u, 34u, 35u}) {
        LEDZone zone(0, count, 0);
        zone.setEffectColor(PersistentEffectE::GeneralError, stl::color::RGB(255, 0, 0));
        zone.setPersistentEffect(PersistentEffectE::GeneralError);
        std::vector<RGBA> frame(count, marker);
        ASSERT_EQ(zone.update(frame.data(), frame.size()), stl::ErrorE::Ok);
        for (unsigned int i = 0; i < count; ++i) {
            bool const inGroup = (i >= 3 && i <= 6) || (i >= 11 && i <= 14) || (i >= 22 && i <= 25) || (i >= 30 && i <= 33);
            RGBA const expected = (count != 34 || inGroup) ? red : marker;
            EXPECT_EQ(frame[i], expected) << count << " LEDs, LED " << i;
        }
    }
}

// A repeating effect updated 3.2 periods after its previous update goes on at 0.2 of a period,
// out of its first cycle.
TEST_F(LEDEffectTest, LateUpdateWrapsByWholePeriods)
{
    LEDZone zone(0, 4, 0);
    zone.setPersistentEffect(PersistentEffectE::Charging); // 2.5 s
    drawAfter(zone, 8000);
    auto const* snake = zone.effect(PersistentEffectE::Charging);
    EXPECT_NEAR(snake->elapsed(), 0.5f, 1e-4f);
    EXPECT_FALSE(snake->firstCycle());

    zone.setPersistentEffect(PersistentEffectE::InsufficientCurrent); // 1 s, on in the first half
    expectPhases(zone, {{3200, 255}, {3700, 0}});
}

// An effect frozen for 2^26 periods (about two years at 1 s: a render thread that slept until a
// strip got its driver) catches up in one step: in single precision elapsed - period rounds back
// to elapsed there, so wrapping period by period would never end the pass.
TEST_F(LEDEffectTest, FrozenEffectCatchesUpInOneStep)
{
    LEDZone zone(0, 4, 0);
    zone.setPersistentEffect(PersistentEffectE::InsufficientCurrent); // 1 s, on in the first half
    drawAfter(zone, 100);
    drawAfter(zone, (int64_t{1} << 26) * 1000 + 200);
    auto const* blink = zone.effect(PersistentEffectE::InsufficientCurrent);
    EXPECT_GE(blink->elapsed(), 0.0f);
    EXPECT_LT(blink->elapsed(), 1.0f);
    EXPECT_FALSE(blink->firstCycle());
    // and it goes on blinking from there
    drawAfter(zone, 1000);
    EXPECT_LT(blink->elapsed(), 1.0f);
}

// A one-shot updated long after its period stops at exactly its period and is drawn once more
// there; the zone clears it in the next pass and shows its persistent effect in that same pass.
TEST_F(LEDEffectTest, OneShotStopsAtItsPeriodThenThePersistentEffectShows)
{
    LEDZone zone(0, 2, 0);
    zone.setEffectColor(PersistentEffectE::AuthorizationRequired, stl::color::RGB(0, 100, 255));
    zone.setEffectColor(TemporaryEffectE::RFIDRejected, stl::color::RGB(255, 0, 0));
    zone.setPersistentEffect(PersistentEffectE::AuthorizationRequired);
    zone.setTemporaryEffect(TemporaryEffectE::RFIDRejected);
    std::vector<RGBA> frame = drawAfter(zone, 1000);
    auto const* rejected = zone.effect(TemporaryEffectE::RFIDRejected);
    EXPECT_FALSE(rejected->running());
    EXPECT_EQ(rejected->elapsed(), 0.6f);
    EXPECT_EQ(frame[0], RGBA(255, 0, 0, 255));
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::RFIDRejected);

    qelt::test::LogCapture log(spdlog::level::debug);
    frame = drawAfter(zone, 25);
    EXPECT_TRUE(log.has("Effect RFIDRejected ended")) << log.text();
    EXPECT_EQ(zone.temporaryEffect(), TemporaryEffectE::None);
    EXPECT_EQ(frame[0], RGBA(0, 100, 255, 255));
}

// A fill effect is fully on whatever its elapsed time.
TEST_F(LEDEffectTest, FillIsAlwaysFullyOn)
{
    LEDZone zone(0, 3, 0);
    zone.setPersistentEffect(PersistentEffectE::VehicleConnected);
    expectPhases(zone, {{0, 255}, {300, 255}, {999, 255}, {1000, 255}, {5432, 255}});
}

// The names used in log lines.
TEST(LEDEffectNames, EveryValueHasItsName)
{
    char const* const persistent[] = {"None",           "AuthorizationRequired", "AuthorizationNotRequired",
                                      "Charging",       "ChargingDone",          "VehicleConnected",
                                      "CannotAuthorizeError", "Init",            "GeneralError",
                                      "EnergymeterOffline",   "RFIDReaderOffline", "TimerIdle",
                                      "InsufficientCurrent"};
    for (uint32_t i = 0; i < 13; ++i) {
        EXPECT_EQ(std::string(qelt::persistentEffectToString(static_cast<PersistentEffectE>(i)).c_str()), persistent[i]);
    }
    char const* const temporary[] = {"None", "RFIDAccepted", "RFIDRejected", "Identify"};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(std::string(qelt::temporaryEffectToString(static_cast<TemporaryEffectE>(i)).c_str()), temporary[i]);
    }
}

} // namespace
