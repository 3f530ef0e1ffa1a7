// A simulated charging point's state changes shown on its LED zone end to end: the charging-point
// core selects the zone's effect, the render pass draws it and the SK9822 strip on the in-memory
// GPIO chip receives it, on the test clock.

#include <chrono>
#include <thread>

#include "../cp/manufacturer/simulator/simulator_fixture.h"
#include "drivers/board/gpio_memory_chip.h"
#include "qelt/config_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_startup.h"
#include "qelt/qelt_led_strip_manager.h"
#include "support/sk9822_frames.h"

namespace {

using qelt::LEDStripManager;
using qelt::cp::InternalId;
using qelt::test::SimulatorTest;
using qelt::test::SK9822Frame;
namespace sim = qelt::cp::simulator;

constexpr uint32_t kPointId = 4242;

class LEDSimulatedPointTest : public SimulatorTest {
protected:
    // A strip of 29 LEDs; the point shows on zone 1 (LEDs 11 to 17) of the default zones.
    void SetUp() override
    {
        SimulatorTest::SetUp();
        qelt::ConfigManager::instance().setSection("led", nlohmann::json::object());
        ASSERT_EQ(LEDStripManager::instance().configLoad(), stl::ErrorE::Ok);
        {
            auto section = qelt::ConfigManager::instance().editArray("charging_points");
            *section = nlohmann::json::array({{{"internal_id", kPointId},
                                               {"manufacturer", "qelt_tech"},
                                               {"model", "simulator"},
                                               {"current_flow", "ac"},
                                               {"name", "Zoned"},
                                               {"led_zone_index", 1}}});
        }
        qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
        limits.setPhaseCount(1);
        ASSERT_EQ(limits.setMainBreakerCurrent(16.0f), stl::ErrorE::Ok);
        ASSERT_EQ(limits.setChargerBreakerCurrent(16.0f), stl::ErrorE::Ok);
        uint64_t const ticks = simulator().threadTicks();
        sim::startSimulatorBackend();
        ASSERT_TRUE(simulator().exists(InternalId(kPointId)));
        waitForTicks(ticks + 1);
        chip.setTracing(true);
    }

    void TearDown() override
    {
        sim::stopSimulatorBackend();
        SimulatorTest::TearDown();
    }

    void waitForTicks(uint64_t count)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (simulator().threadTicks() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(simulator().threadTicks(), count);
    }
    void threadTick()
    {
        uint64_t const before = simulator().threadTicks();
        clock.advance(stl::time::Sec(1));
        waitForTicks(before + 1);
    }

    static qelt::cp::general::GeneralStatus coreStatus()
    {
        qelt::cp::general::GeneralStatus status;
        EXPECT_EQ(core().userGetStatus(InternalId(kPointId), status), stl::ErrorE::Ok);
        return status;
    }

    // The core hands effects to the LED manager when it releases its lock, on the thread that
    // reported the change: wait for the zone's selection before looking at the frames.
    static void waitForZoneEffect(qelt::PersistentEffectE effect)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (LEDStripManager::instance().get().common.ledZones.at(1).persistentEffect() != effect &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(LEDStripManager::instance().get().common.ledZones.at(1).persistentEffect(), effect);
    }

    // One render pass 25 ms on; the frame the strip received.
    SK9822Frame pass()
    {
        clock.advanceMonotonic(stl::time::Millis(25));
        chip.clearTrace();
        LEDStripManager::instance().renderPass();
        auto const frames = qelt::test::sk9822Frames(chip, 22, 27, true, 29);
        EXPECT_EQ(frames.size(), 1u);
        return frames.empty() ? SK9822Frame(29) : frames.front();
    }

    // Zone 1 is lit in (r, g, b) on every LED and nothing else is lit.
    static void expectZoneFill(SK9822Frame const& frame, uint8_t r, uint8_t g, uint8_t b, char const* what)
    {
        for (std::size_t i = 0; i < frame.size(); ++i) {
            if (i >= 11 && i <= 17) {
                EXPECT_EQ(frame[i].brightness, 31) << what << ", LED " << i;
                EXPECT_TRUE(frame[i].red == r && frame[i].green == g && frame[i].blue == b) << what << ", LED " << i;
            } else {
                EXPECT_EQ(frame[i].brightness, 0) << what << ", LED " << i;
            }
        }
    }

    stl::driver::board::MemoryGPIOChip chip{64};
};

// Registered: the white start-up snake; plugged in: authorization required (blue fill);
// authorized: green fill; charging: the green snake travelling over the zone; unplugged:
// authorization required again.
TEST_F(LEDSimulatedPointTest, StateChangesReachTheStrip)
{
    InternalId const id(kPointId);
    waitForZoneEffect(qelt::PersistentEffectE::Init);
    SK9822Frame const init = pass();
    for (std::size_t led = 11; led <= 17; ++led) {
        EXPECT_TRUE(init[led].red == 255 && init[led].green == 255 && init[led].blue == 255) << led;
    }

    ASSERT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
    waitForZoneEffect(qelt::PersistentEffectE::AuthorizationRequired);
    expectZoneFill(pass(), 0, 100, 255, "plugged in");
    stl::Optional<InternalId> chosen;
    ASSERT_EQ(core().authorizeSession(stl::String("04A1B2C3"), qelt::cp::common::AuthorizedByE::RFID,
                                      stl::Optional<InternalId>(), false, &chosen),
              stl::ErrorE::Ok);
    waitForZoneEffect(qelt::PersistentEffectE::AuthorizationNotRequired);
    expectZoneFill(pass(), 0, 255, 20, "authorized");

    threadTick();
    ASSERT_TRUE(coreStatus().charging.get());
    waitForZoneEffect(qelt::PersistentEffectE::Charging);
    // The snake enters from the zone's first LED: in its first 2.5 s cycle the arc passes every LED.
    std::vector<int> peak(29, 0);
    for (int i = 0; i < 100; ++i) {
        SK9822Frame const frame = pass();
        for (std::size_t led = 0; led < 29; ++led) {
            peak[led] = std::max<int>(peak[led], frame[led].brightness);
            if (led < 11 || led > 17) {
                ASSERT_EQ(frame[led].brightness, 0) << led;
            } else {
                ASSERT_EQ(frame[led].green, 255);
                ASSERT_EQ(frame[led].red, 0);
            }
        }
    }
    for (std::size_t led = 12; led <= 16; ++led) {
        EXPECT_GE(peak[led], 20) << "the arc passed LED " << led;
    }

    ASSERT_TRUE(apply(id, sim::SimActionTypeE::DisconnectVehicle));
    waitForZoneEffect(qelt::PersistentEffectE::AuthorizationRequired);
    expectZoneFill(pass(), 0, 100, 255, "unplugged");
}

} // namespace
