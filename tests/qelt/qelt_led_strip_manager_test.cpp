// The LED render thread's cadence: passes while a zone shows an effect, sleep while none does.

#include "qelt/qelt_led_strip_manager.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/thread_wakeups.h"

namespace {

using qelt::LEDStripManager;
using qelt::LEDZone;
using qelt::PersistentEffectE;
using qelt::TemporaryEffectE;
using std::chrono::milliseconds;

// Without any effect a render pass has nothing to draw: the thread sleeps instead of running a
// pass every 50 ms (about 10 in half a second). A selected effect, persistent or temporary, wakes
// it and it renders at its frame period again until the zones go back to no effect.
TEST(LEDStripManagerTest, RenderThreadSleepsWhileNoZoneShowsAnEffect)
{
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
    ASSERT_TRUE(qelt::test::waitUntilAsleep(renderer));
    EXPECT_LE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 2) << "zones without effects";

    leds.setPersistentEffect(1, PersistentEffectE::Charging);
    EXPECT_GE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 3) << "a persistent effect runs";
    leds.setPersistentEffect(1, PersistentEffectE::None);
    leds.setTemporaryEffect(0, TemporaryEffectE::Identify);
    EXPECT_GE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 3) << "a temporary effect runs";
    leds.setTemporaryEffect(0, TemporaryEffectE::None);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(renderer));
    EXPECT_LE(qelt::test::wakeupsDuring(renderer, milliseconds(500)), 3) << "effects ended";

    leds.stop();
    EXPECT_FALSE(leds.running());
}

} // namespace
