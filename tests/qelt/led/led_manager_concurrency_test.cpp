// Effect selections, identifications, configuration changes and night-mode writes from many
// threads while the render thread runs its passes: the LED lock is taken before the
// configuration lock and never the reverse, and every frame on the strip stays whole.

#include "qelt/qelt_led_strip_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio_memory_chip.h"
#include "qelt/config_manager.h"
#include "support/sk9822_frames.h"
#include "support/station_scratch.h"

namespace {

using qelt::LEDStripManager;
using qelt::PersistentEffectE;
using qelt::TemporaryEffectE;

TEST(LEDManagerConcurrency, SelectionsAndChangesWhilePassesRun)
{
    qelt::test::ScratchStation station(false);
    station.initConfig();
    stl::driver::board::MemoryGPIOChip chip(64);
    LEDStripManager& leds = LEDStripManager::instance();
    qelt::ConfigManager::instance().setSection("led", nlohmann::json::object());
    ASSERT_EQ(leds.configLoad(), stl::ErrorE::Ok); // the generated section: one strip, three zones
    ASSERT_EQ(leds.get().common.ledZones.size(), 3u);
    chip.setTracing(true);
    ASSERT_TRUE(leds.start());

    constexpr int kRounds = 300;
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&leds, &done, t] {
            for (int i = 0; i < kRounds; ++i) {
                unsigned long const zone = static_cast<unsigned long>((i + t) % 4); // zone 3 does not exist
                leds.setPersistentEffect(zone, static_cast<PersistentEffectE>((i * 7 + t) % 13));
                leds.setTemporaryEffectIfZoned(stl::Optional<unsigned int>(static_cast<unsigned int>(zone)),
                                               static_cast<TemporaryEffectE>((i + t) % 4));
                if (i % 50 == t) {
                    (void)leds.identifyZone(zone);
                    (void)leds.identifyStrip(0);
                    leds.identify();
                }
            }
            ++done;
        });
    }
    // configuration changes: a copy of the current state handed back, as the HTTP API does
    threads.emplace_back([&leds, &done] {
        for (int i = 0; i < 30; ++i) {
            qelt::LEDStripConfigGet const now = leds.get();
            qelt::LEDStripConfigSet request;
            request.strips = now.strips;
            request.common = now.common;
            request.common.brightnessMax.set(static_cast<unsigned int>(20 + i));
            EXPECT_EQ(leds.set(request), stl::ErrorE::Ok);
        }
        ++done;
    });
    // the night-mode block written under the configuration lock alone, as the sunset scheduler does
    threads.emplace_back([&done] {
        for (int i = 0; i < 200; ++i) {
            auto led = qelt::ConfigManager::instance().edit("led");
            (*led)["night_mode"] = {{"enabled", i % 2 == 0}, {"brightness", i % 100}};
        }
        ++done;
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(done.load(), 6);
    leds.stop();

    auto const frames = qelt::test::sk9822Frames(chip, 22, 27, true, 29);
    ASSERT_GE(frames.size(), 2u);
    for (qelt::test::SK9822Led const& led : frames.back()) {
        EXPECT_EQ(led.brightness, 0) << "dark after the stop";
    }
}

} // namespace
