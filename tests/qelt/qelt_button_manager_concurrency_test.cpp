// The buttons under concurrent use (run under ThreadSanitizer too): edges on the watch workers,
// simulated presses and LED changes from request threads and a reconfiguration, all at once. The
// manager's lock comes before the websocket service's and the configuration manager's; the edge
// callbacks take neither the manager's lock nor wait for it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio_memory_chip.h"
#include "qelt/button_event.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_button_manager.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "support/station_scratch.h"

namespace {

using stl::driver::board::GPIOEdgeEvent;
using stl::driver::board::GPIOLvlE;

// Every operation may run while edges arrive; the events all reach the websocket service.
TEST(ButtonManagerConcurrency, EdgesSimulationLedsAndReconfigure)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    stl::driver::board::MemoryGPIOChip chip(54);
    qelt::ConfigManager::instance().setSection(
        "buttons", nlohmann::json::array({{{"contact_gpio", 5}, {"led_gpio", 12}}, {{"contact_gpio", 6}, {"led_gpio", 13}}}));
    auto receiver = qelt::ws::QELTWebsocketService::instance().events().createReceiver();
    qelt::ButtonManager buttons;
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);

    std::atomic<bool> stop{false};
    std::thread edges([&] {
        for (int i = 0; !stop.load(); ++i) {
            chip.queueEvent(5, i % 2 == 0 ? GPIOEdgeEvent::kRising : GPIOEdgeEvent::kFalling);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread requests([&] {
        for (int i = 0; !stop.load(); ++i) {
            (void)buttons.simulateButton(1, i % 2 == 0);
            (void)buttons.setLedState(0, i % 2 == 0 ? GPIOLvlE::Low : GPIOLvlE::High);
            (void)buttons.configList();
        }
    });
    for (int i = 0; i < 20; ++i) {
        std::vector<qelt::ButtonConfig> const list = {{5, 12, 0, true}, {6, 13, 1, i % 2 == 0}};
        EXPECT_EQ(buttons.reconfigure(list), stl::ErrorE::Ok);
    }
    stop.store(true);
    edges.join();
    requests.join();
    buttons.deinit();

    std::size_t events = 0;
    while (auto event = receiver->receive()) {
        if ((*event)->eventId() == qelt::ButtonEvent::kEventId) {
            ++events;
        }
    }
    EXPECT_GT(events, 0u);
    EXPECT_EQ(buttons.buttonCount(), 0u);
}

} // namespace
