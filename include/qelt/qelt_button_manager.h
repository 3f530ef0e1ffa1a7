#pragma once
// The front-panel push buttons: a contact line and, optionally, an LED line per button, as listed
// in the configuration section "buttons" ([{"contact_gpio", "led_gpio", "index"}]).
//
// Accepted edges reach every client of the local websocket service as "button_event". Clients
// switch the button LEDs with an LED command, any message of the form
//
//     {"payload": {"leds": [{"index": 0, "level": 0}, {"index": 1, "level": 1}]}}
//
// which the event worker takes from the websocket message channel: it sleeps until a message
// arrives (or the stop), then takes every message that waits.
//
// Lock order: the manager's lock before the websocket service's and the configuration manager's.
// The edge callbacks never take the manager's lock.

#include <atomic>
#include <cstddef>
#include <deque>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/gpio.h"
#include "qelt/qelt_button.h"
#include "stl/error.h"
#include "stl/event/event_channel.h"
#include "stl/mutex.h"
#include "stl/thread.h"
#include "stl/wakeup.h"

namespace qelt {

class ButtonManager {
public:
    // No buttons, no configuration, no worker.
    ButtonManager() = default;
    ButtonManager(ButtonManager const&) = delete;
    ButtonManager& operator=(ButtonManager const&) = delete;
    ~ButtonManager() { deinit(); }

    // Loads the section, sets up every button, subscribes to the websocket messages and starts the
    // event worker. InvalidConfig for a wrong-typed value; the first failing button's result (the
    // buttons set up so far stay until deinit(), no worker runs).
    stl::ErrorE init();
    // Releases every button's lines and stops the worker; safe after a failed or without an init().
    void deinit();
    // Replaces the configuration, rebuilds every button and saves the section: Ok, the first
    // failing button's result (not saved; the buttons before it run), or the save's result.
    stl::ErrorE reconfigure(std::vector<ButtonConfig> const& configs);
    // As reconfigure, but all or nothing: when a button of the new list cannot be set up, the
    // buttons of the previous list are set up again and the section is left as it was; the
    // failing button's result.
    stl::ErrorE reconfigureOrKeep(std::vector<ButtonConfig> const& configs);
    std::vector<ButtonConfig> configList() const;
    // The LED of the first button with `index`: Ok, InvalidConfig without buttons, NotFound.
    stl::ErrorE setLedState(unsigned int index, stl::driver::board::GPIOLvlE level);
    // A press (true) or a release of the first button with `index`: Ok or NotFound.
    stl::ErrorE simulateButton(unsigned int index, bool pressed);
    std::size_t buttonCount() const;

private:
    stl::ErrorE _configLoad();
    stl::ErrorE _configSave() const;
    // Creates and sets up a button for every record; the caller holds the lock.
    stl::ErrorE _createButtons();
    static void eventWorker(void* manager);
    // One event of the websocket channel, and the message it carries.
    void _handleEvent(stl::event::EventBase const& received);
    void _handleMessage(nlohmann::json const& message);

    mutable stl::Mutex m_lock{stl::String("ButtonManager")};
    std::vector<ButtonConfig> m_config;
    std::deque<Button> m_buttons; // never relocates a button: the watch workers hold their addresses
    stl::Wakeup m_workerWakeup; // a message arrived, or the stop
    stl::event::channel::EventReceiver m_receiver;
    stl::Thread m_worker;
    std::atomic<bool> m_workerStop{false};
};

} // namespace qelt
