// Effect selection on the LED zones (a zone the strip has, a zone past the list, a station built
// without LEDs) and the render thread's cadence: passes while a strip shows an effect, sleep while
// there is nothing to show.

#include "qelt/qelt_led_strip_manager.h"

#include <gtest/gtest.h>

#include <chrono>

#include "drivers/board/gpio_memory_chip.h"
#include "support/log_capture.h"
#include "support/thread_wakeups.h"

namespace {

using qelt::LEDStripManager;
using qelt::LEDZone;
using qelt::PersistentEffectE;
using qelt::TemporaryEffectE;
using std::chrono::milliseconds;

// A station without LED zones is built that way: selecting an effect there is no fault, so it logs
// no error (each would become an incident), for persistent and one-shot effects alike.
TEST(LEDStripManagerTest, NoZonesIsNoError)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    LEDStripManager::instance().setPersistentEffect(0, PersistentEffectE::Init);
    LEDStripManager::instance().setTemporaryEffect(0, TemporaryEffectE::Identify);
    for (qelt::test::LogCapture::Entry const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
    }
    EXPECT_TRUE(log.has("debug Cannot set persistent effect")) << log.text();
}

// With zones configured, a zone index past them names a zone the strip lacks: a warning, nothing changes.
TEST(LEDStripManagerTest, ZonePastTheListChangesNothing)
{
    qelt::LEDStripConfigSet two;
    two.common.ledZones.emplace_back(0, 10, 0);
    two.common.ledZones.emplace_back(10, 10, 1);
    ASSERT_EQ(LEDStripManager::instance().set(two), stl::ErrorE::Ok);
    qelt::test::LogCapture log;
    LEDStripManager::instance().setPersistentEffect(3, PersistentEffectE::Init);
    EXPECT_TRUE(log.has("warning Cannot set persistent effect")) << log.text();
    LEDStripManager::instance().setPersistentEffect(1, PersistentEffectE::Init);
    EXPECT_EQ(LEDStripManager::instance().get().common.ledZones.at(1).persistentEffect(), PersistentEffectE::Init);
    EXPECT_EQ(LEDStripManager::instance().get().common.ledZones.at(0).persistentEffect(), PersistentEffectE::None);
}

// Without a strip, or without any effect, a render pass has nothing to show: the thread sleeps
// instead of running a pass every 25 ms (about 20 in half a second). An effect on a driven strip,
// persistent or temporary, wakes it and it renders at its pass interval until the zones go back
// to no effect.
TEST(LEDStripManagerTest, RenderThreadSleepsWhileThereIsNothingToShow)
{
    stl::driver::board::MemoryGPIOChip chip(64);
    LEDStripManager& leds = LEDStripManager::instance();
    auto const before = qelt::test::threadIds();
    ASSERT_TRUE(leds.start());
    auto const renderer = qelt::test::newThreads(before);
    ASSERT_FALSE(renderer.empty());
    ASSERT_TRUE(qelt::test::waitUntilAsleep(renderer));
    EXPECT_LE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 2) << "no zones";

    qelt::LEDStripConfigSet zones;
    zones.common.ledZones = {LEDZone(0, 10, 0), LEDZone(10, 10, 1)};
    ASSERT_EQ(leds.set(zones), stl::ErrorE::Ok);
    leds.setPersistentEffect(1, PersistentEffectE::Charging);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(renderer));
    EXPECT_LE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 2) << "an effect but no strip";

    zones.strips.resize(1);
    zones.strips[0].ledCount.set(20);
    ASSERT_EQ(leds.set(zones), stl::ErrorE::Ok);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(renderer));
    EXPECT_LE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 3) << "a strip, zones without effects";

    leds.setPersistentEffect(1, PersistentEffectE::Charging);
    EXPECT_GE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 5) << "a persistent effect runs";
    leds.setPersistentEffect(1, PersistentEffectE::None);
    leds.setTemporaryEffect(0, TemporaryEffectE::Identify);
    EXPECT_GE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 5) << "a temporary effect runs";
    leds.setTemporaryEffect(0, TemporaryEffectE::None);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(renderer));
    EXPECT_LE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 3) << "effects ended";

    leds.stop();
    EXPECT_FALSE(leds.running());
}

} // namespace
