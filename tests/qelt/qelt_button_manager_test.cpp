// Front-panel buttons on the in-memory GPIO chip: the "buttons" section, the lines each button
// requests, the debounce on the station clock, the "button_event" that reaches websocket clients,
// the LED commands those clients send, simulation and reconfiguration.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio_memory_chip.h"
#include "qelt/button_event.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_button_manager.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"
#include "support/wait_until.h"
#include "support/ws_peer.h"
#include "support/peer_requirement.h"

namespace {

using qelt::test::waitUntil;
using qelt::Button;
using qelt::ButtonConfig;
using qelt::ButtonManager;
using qelt::ConfigManager;
using qelt::test::LogCapture;
using qelt::test::WsPeer;
using qelt::ws::QELTWebsocketService;
using stl::driver::board::GPIOEdgeEvent;
using stl::driver::board::GPIOLvlE;
using stl::driver::board::MemoryGPIOChip;

std::string pressJson(unsigned gpio, unsigned index, char const* state)
{
    return nlohmann::json{{"event", "button_event"},
                          {"payload", {{"gpio_pin", gpio}, {"index", index}, {"state", state}}}}
        .dump();
}

// The events the buttons handed to the websocket service, as the clients would get their text.
std::vector<std::string> drain(stl::event::EventReceiver& receiver)
{
    std::vector<std::string> texts;
    while (auto event = receiver.receive()) {
        if ((*event)->eventId() == qelt::ButtonEvent::kEventId) {
            texts.push_back(static_cast<stl::event::SerializableEventBase const&>(**event).serialize());
        }
    }
    return texts;
}

class ButtonManagerTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }

    // The "buttons" section, and a websocket service on a loopback port the system picks.
    static void configure(nlohmann::json const& buttons)
    {
        ConfigManager::instance().setSection("services", {{"websocket", {{"port", 0u}, {"ip", "127.0.0.1"}}}});
        ConfigManager::instance().setSection("buttons", buttons);
    }

    qelt::test::ScratchStation station;
    MemoryGPIOChip chip{54};
};

// Needs the websocket service and a real client.
class ButtonWebsocketTest : public ButtonManagerTest {
protected:
    void SetUp() override
    {
        std::string const reason = WsPeer::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        ButtonManagerTest::SetUp();
    }
    void TearDown() override
    {
        buttons.deinit();
        QELTWebsocketService::instance().stop();
    }

    // Starts the service and connects the client.
    void connect()
    {
        QELTWebsocketService& service = QELTWebsocketService::instance();
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(waitUntil([&] { return service.running(); }));
        ASSERT_TRUE(peer.connect("ws://127.0.0.1:" + std::to_string(service.port())));
    }

    LogCapture log{spdlog::level::debug};
    ButtonManager buttons;
    WsPeer peer;
};

// An empty section gives no buttons and Ok; each listed button requests its contact and its LED
// line (the LED lit), and deinit releases them.
TEST_F(ButtonManagerTest, ButtonsRequestAndReleaseTheirLines)
{
    ButtonManager empty;
    EXPECT_EQ(empty.init(), stl::ErrorE::Ok);
    EXPECT_EQ(empty.buttonCount(), 0u);

    ConfigManager::instance().setSection(
        "buttons", nlohmann::json::array({{{"contact_gpio", 17}, {"led_gpio", 27}}, {{"contact_gpio", 22}, {"led_gpio", 0}}}));
    ButtonManager buttons;
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);
    EXPECT_EQ(buttons.buttonCount(), 2u);
    EXPECT_TRUE(chip.requested(17));
    EXPECT_TRUE(chip.requested(22));
    EXPECT_TRUE(chip.requested(27));
    EXPECT_TRUE(chip.physical(27)); // LED driven high
    // The contact closes to ground: an active-low input with the pull-up and both edges.
    EXPECT_EQ(chip.settings(17).direction, stl::driver::board::GPIODirE::Input);
    EXPECT_TRUE(chip.settings(17).activeLow);
    EXPECT_TRUE(chip.settings(17).pullUp);
    EXPECT_EQ(chip.settings(17).edge, stl::driver::board::GPIOEdgeE::Both);
    buttons.deinit();
    EXPECT_FALSE(chip.requested(17));
    EXPECT_FALSE(chip.requested(27));
}

// A line that cannot be had ends the set-up with DeviceNotReadyForOperation; a value of the wrong
// type ends the load with InvalidConfig; missing keys only warn, and a missing index is the
// element's position.
TEST_F(ButtonManagerTest, FailuresAndMissingKeys)
{
    chip.setFailing(17, true);
    ConfigManager::instance().setSection("buttons", nlohmann::json::array({{{"contact_gpio", 17}, {"led_gpio", 0}}}));
    ButtonManager failing;
    EXPECT_EQ(failing.init(), stl::ErrorE::DeviceNotReadyForOperation);
    failing.deinit();

    ConfigManager::instance().setSection("buttons", nlohmann::json::array({{{"contact_gpio", "seventeen"}}}));
    ButtonManager wrongType;
    EXPECT_EQ(wrongType.init(), stl::ErrorE::InvalidConfig);

    LogCapture log;
    ConfigManager::instance().setSection("buttons", nlohmann::json::array({nlohmann::json::object()}));
    ButtonManager bare;
    EXPECT_EQ(bare.init(), stl::ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("Missing 'contact_gpio' in button config"));
    EXPECT_TRUE(log.hasMessage("Missing 'led_gpio' in button config"));

    ConfigManager::instance().setSection(
        "buttons", nlohmann::json::array({{{"contact_gpio", 5}, {"led_gpio", 12}}, {{"contact_gpio", 6}, {"led_gpio", 13}}}));
    ButtonManager positional;
    ASSERT_EQ(positional.init(), stl::ErrorE::Ok);
    std::vector<ButtonConfig> const list = positional.configList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].index, 0u);
    EXPECT_EQ(list[1].index, 1u);
    EXPECT_TRUE(list[0].active_low);
}

// Bounce: the first edge is accepted, an edge less than 80 ms after the last accepted one is
// dropped (press or release alike), one exactly 80 ms after is accepted; simulated edges pass no
// debounce and leave its state alone.
TEST_F(ButtonManagerTest, DebounceBetweenAcceptedEdges)
{
    qelt::test::TestClock clock;
    auto receiver = QELTWebsocketService::instance().events().createReceiver();
    Button button(ButtonConfig{5, 0, 3, true});
    ASSERT_EQ(button.init(), stl::ErrorE::Ok);

    enum class Act { High, Low, Simulate };
    struct Step {
        int64_t atMs; // since the first edge [ms]
        Act act;
        char const* delivered; // the state sent, or null when dropped
    };
    Step const steps[] = {
        {0, Act::High, "press"},      // first edge after creation
        {79, Act::Low, nullptr},      // 79 ms after the accepted press
        {80, Act::Low, "release"},    // 80 ms after it
        {80, Act::Simulate, "press"}, // simulation: no debounce
        {159, Act::High, nullptr},    // 79 ms after the accepted release
        {160, Act::High, "press"},    // 80 ms after it, although 80 ms after the simulation too
        {200, Act::Simulate, "press"},
        {239, Act::Low, nullptr},     // the simulation at 200 did not move the accepted edge (160)
        {240, Act::Low, "release"},
    };
    stl::time::TimeValue const start = stl::time::getUpTime();
    for (Step const& step : steps) {
        SCOPED_TRACE(step.atMs);
        clock.setMonotonic(start + stl::time::Millis(step.atMs));
        switch (step.act) {
        case Act::High:
            Button::callback(&button, GPIOLvlE::High);
            break;
        case Act::Low:
            Button::callback(&button, GPIOLvlE::Low);
            break;
        case Act::Simulate:
            button.simulatePress();
            break;
        }
        std::vector<std::string> const sent = drain(*receiver);
        if (step.delivered == nullptr) {
            EXPECT_TRUE(sent.empty());
        } else {
            EXPECT_EQ(sent, std::vector<std::string>{pressJson(5, 3, step.delivered)});
        }
    }
    button.deinit();
}

// A release that comes while its press still waits for the publisher is queued after it: no
// press is lost.
TEST_F(ButtonManagerTest, ReleaseNeverReplacesAWaitingPress)
{
    configure(nlohmann::json::array({{{"contact_gpio", 5}, {"led_gpio", 0}, {"index", 2}}}));
    auto receiver = QELTWebsocketService::instance().events().createReceiver();
    ButtonManager buttons;
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);
    EXPECT_EQ(buttons.simulateButton(2, true), stl::ErrorE::Ok);
    EXPECT_EQ(buttons.simulateButton(2, false), stl::ErrorE::Ok);
    EXPECT_EQ(buttons.simulateButton(7, true), stl::ErrorE::NotFound);
    EXPECT_EQ(drain(*receiver), (std::vector<std::string>{pressJson(5, 2, "press"), pressJson(5, 2, "release")}));
    buttons.deinit();
}

// An edge on the contact wire reaches a real websocket client as the exact "button_event" text:
// closing the contact (wire pulled low, logical high) is a press, opening it a release.
TEST_F(ButtonWebsocketTest, EdgeOnTheWireReachesClients)
{
    qelt::test::TestClock clock;
    configure(nlohmann::json::array({{{"contact_gpio", 5}, {"led_gpio", 12}}}));
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);
    connect();
    chip.queueEvent(5, GPIOEdgeEvent::kRising);
    EXPECT_EQ(peer.nextFrameWith("button_event"), pressJson(5, 0, "press"));
    clock.advance(stl::time::Millis(Button::kDebounceMs));
    chip.queueEvent(5, GPIOEdgeEvent::kFalling);
    EXPECT_EQ(peer.nextFrameWith("button_event"), pressJson(5, 0, "release"));
    // Simulated press and release, back to back, arrive in order.
    ASSERT_EQ(buttons.simulateButton(0, true), stl::ErrorE::Ok);
    ASSERT_EQ(buttons.simulateButton(0, false), stl::ErrorE::Ok);
    EXPECT_EQ(peer.nextFrameWith("button_event"), pressJson(5, 0, "press"));
    EXPECT_EQ(peer.nextFrameWith("button_event"), pressJson(5, 0, "release"));
    // Every worker that reads the clocks ends before the test clock does.
    buttons.deinit();
    QELTWebsocketService::instance().stop();
}

// LED commands of the clients: the known index switches its LED, an unknown one is refused with
// NotFound (35); wrong-typed values are refused with a warning and the worker goes on; messages
// that are no LED command are only debug lines.
TEST_F(ButtonWebsocketTest, LedCommandsFromClients)
{
    configure(nlohmann::json::array({{{"contact_gpio", 5}, {"led_gpio", 12}}, {{"contact_gpio", 6}, {"led_gpio", 0}}}));
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);
    connect();
    ASSERT_TRUE(chip.physical(12)); // lit after initialisation

    peer.send(R"({"payload":{"leds":[{"index":0,"level":0},{"index":9,"level":1}]}})");
    EXPECT_TRUE(waitUntil([&] { return log.has("Failed to set LED state for custom ID: 9, level: 1, error: 35"); }));
    EXPECT_FALSE(chip.physical(12));
    EXPECT_TRUE(log.hasMessage("LED state set successfully for custom ID: 0, level: 0"));
    EXPECT_LT(log.indexOfMessage("LED state set successfully for custom ID: 0, level: 0"),
              log.indexOfMessage("Failed to set LED state for custom ID: 9, level: 1, error: 35"));

    log.clear();
    peer.send(R"({"payload":{"leds":[{"index":"0","level":1},{"index":0,"level":null},{"index":-1,"level":1},)"
              R"({"index":0,"level":1.5},{"index":0,"level":{}},{"index":4294967296,"level":1},{"index":0},7]}})");
    peer.send(R"({"payload":{"leds":"on"}})");
    peer.send(R"({"type":"hello"})");
    peer.send(R"({"payload":{"text":"hi"}})");
    peer.send(R"({"payload":{"leds":[{"index":1,"level":1}]}})"); // the button without an LED line
    peer.send(R"({"payload":{"leds":[{"index":0,"level":1}]}})");
    EXPECT_TRUE(waitUntil([&] { return log.hasMessage("LED state set successfully for custom ID: 0, level: 1"); }));
    EXPECT_TRUE(chip.physical(12));
    EXPECT_TRUE(log.hasMessage("LED state set successfully for custom ID: 1, level: 1"));
    EXPECT_EQ(log.count("warning LED command element refused"), 6u);
    EXPECT_TRUE(log.has("warning Could not find index in received message"));
    EXPECT_TRUE(log.has("warning LED command refused: 'leds' is not an array"));
    EXPECT_TRUE(log.has("debug LED control message missing 'level' field for index 0, ignoring"));
    EXPECT_TRUE(log.has("debug Could not find payload in received message"));
    EXPECT_TRUE(log.has("debug Could not find leds in received message"));
    EXPECT_FALSE(log.has("error Could not find"));
}

// A burst of LED commands is taken as a whole when the worker wakes, not one message per pass of
// a fixed pace: 60 commands (which at one per 100 ms would take 6 s; fewer than a client may have
// waiting) all reach the LED well within 3 s, in their order, the last one deciding its level.
TEST_F(ButtonWebsocketTest, BurstOfLedCommandsIsTakenAtOnce)
{
    configure(nlohmann::json::array({{{"contact_gpio", 5}, {"led_gpio", 12}}}));
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);
    connect();
    constexpr int kCommands = 60;
    auto const started = std::chrono::steady_clock::now();
    for (int i = 0; i < kCommands; ++i) {
        peer.send(R"({"payload":{"leds":[{"index":0,"level":)" + std::to_string(i % 2) + "}]}}");
    }
    ASSERT_TRUE(waitUntil([&] { return log.countMessage("LED state set successfully for custom ID: 0, level: 1") ==
                                       kCommands / 2; }))
        << log.text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    EXPECT_TRUE(chip.physical(12)) << "the last command (level 1) holds";
}

// A section that is missing (null in the file), an object or an empty array is no failure: zero
// buttons and a running worker, which answers every LED element with "No buttons initialized!" and
// InvalidConfig (20).
TEST_F(ButtonWebsocketTest, NoButtonsConfigured)
{
    nlohmann::json const sections[] = {nullptr, nlohmann::json::object(), nlohmann::json::array()};
    bool connected = false;
    std::size_t failures = 0;
    for (nlohmann::json const& section : sections) {
        SCOPED_TRACE(section.dump());
        configure(section);
        ButtonManager none;
        ASSERT_EQ(none.init(), stl::ErrorE::Ok);
        EXPECT_EQ(none.buttonCount(), 0u);
        EXPECT_EQ(none.setLedState(0, GPIOLvlE::High), stl::ErrorE::InvalidConfig);
        if (!connected) {
            connect();
            connected = true;
        }
        peer.send(R"({"payload":{"leds":[{"index":0,"level":1}]}})");
        ++failures;
        EXPECT_TRUE(waitUntil([&] {
            return log.count("Failed to set LED state for custom ID: 0, level: 1, error: 20") == failures;
        }));
        EXPECT_TRUE(log.has("warning No buttons initialized!"));
        none.deinit();
    }
    EXPECT_EQ(log.countMessage("ButtonManager event worker started."), 3u);
}

// Reconfiguration: a line that cannot be had stops the rebuild there with DeviceNotReadyForOperation
// and leaves the section on disk as it was, the buttons before it running; a successful one saves
// the records without "active_low", which the next load sets true again.
TEST_F(ButtonManagerTest, ReconfigureStopsAtAFailureAndSavesOnSuccess)
{
    configure(nlohmann::json::array({{{"contact_gpio", 5}, {"led_gpio", 12}, {"index", 0}}}));
    ASSERT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
    ButtonManager buttons;
    ASSERT_EQ(buttons.init(), stl::ErrorE::Ok);
    std::string const saved = qelt::test::readFile(station.path("config.json"));

    chip.setFailing(7, true);
    std::vector<ButtonConfig> const failing = {{6, 13, 1, true}, {7, 0, 2, true}};
    EXPECT_EQ(buttons.reconfigure(failing), stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(qelt::test::readFile(station.path("config.json")), saved);
    EXPECT_EQ(buttons.configList().size(), 2u);
    EXPECT_FALSE(chip.requested(5)); // the old buttons were released first
    EXPECT_TRUE(chip.requested(6));
    EXPECT_EQ(buttons.setLedState(1, GPIOLvlE::Low), stl::ErrorE::Ok);
    EXPECT_FALSE(chip.physical(13));

    chip.setFailing(7, false);
    std::vector<ButtonConfig> const good = {{6, 13, 1, false}, {7, 0, 2, true}};
    EXPECT_EQ(buttons.reconfigure(good), stl::ErrorE::Ok);
    EXPECT_FALSE(buttons.configList()[0].active_low);
    EXPECT_TRUE(chip.settings(6).activeLow); // the contact is active-low whatever the record says
    nlohmann::json const onDisk = nlohmann::json::parse(qelt::test::readFile(station.path("config.json")));
    EXPECT_EQ(onDisk.at("buttons"), nlohmann::json::parse(R"([{"contact_gpio":6,"index":1,"led_gpio":13},
                                                              {"contact_gpio":7,"index":2,"led_gpio":0}])"));
    buttons.deinit();

    ButtonManager reloaded;
    ASSERT_EQ(reloaded.init(), stl::ErrorE::Ok);
    EXPECT_TRUE(reloaded.configList()[0].active_low);
    reloaded.deinit();
}

} // namespace
