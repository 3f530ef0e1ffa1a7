// Effect selection on the LED zones: a zone the strip has, a zone past the list, and a station built
// without LEDs.

#include "qelt/qelt_led_strip_manager.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

using qelt::LEDStripManager;
using qelt::PersistentEffectE;
using qelt::TemporaryEffectE;

// A station without LED zones is built that way: selecting an effect there is no fault, so it logs
// no error (each would become an incident), for persistent and one-shot effects alike.
TEST(LEDStripManagerTest, NoZonesIsNoError)
{
    qelt::LEDStripConfigSet none;
    ASSERT_EQ(LEDStripManager::instance().set(none), stl::ErrorE::Ok);
    qelt::test::LogCapture log(spdlog::level::debug);
    LEDStripManager::instance().setPersistentEffect(0, PersistentEffectE::Init);
    LEDStripManager::instance().setTemporaryEffect(0, TemporaryEffectE::Identify);
    for (qelt::test::LogCapture::Entry const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
    }
    EXPECT_TRUE(log.has("info Cannot set persistent effect")) << log.text();
}

// With zones configured, a zone index past them names a zone the strip lacks: an error, nothing changes.
TEST(LEDStripManagerTest, ZonePastTheListIsAnError)
{
    qelt::LEDStripConfigSet two;
    two.common.ledZones.emplace_back(0, 10, 0);
    two.common.ledZones.emplace_back(10, 10, 1);
    ASSERT_EQ(LEDStripManager::instance().set(two), stl::ErrorE::Ok);
    qelt::test::LogCapture log;
    LEDStripManager::instance().setPersistentEffect(2, PersistentEffectE::Init);
    EXPECT_TRUE(log.has("error Cannot set persistent effect")) << log.text();
    LEDStripManager::instance().setPersistentEffect(1, PersistentEffectE::Init);
    EXPECT_EQ(LEDStripManager::instance().get().common.ledZones.at(1).persistentEffect(), PersistentEffectE::Init);
    EXPECT_EQ(LEDStripManager::instance().get().common.ledZones.at(0).persistentEffect(), PersistentEffectE::None);
}

} // namespace
