#pragma once
// The front-panel push buttons: a contact line and, optionally, an LED line per button, as listed
// in the configuration section "buttons" ([{"contact_gpio", "led_gpio", "index"}]).
//
// So far the lines are requested and released; edge events, the LED commands of the websocket
// clients and the HTTP operations come with the rest of the front panel.

#include <cstdint>
#include <vector>

#include "drivers/board/gpio.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"

namespace qelt {

struct ButtonConfig {
    uint16_t contact_gpio = 0; // 0: none
    uint16_t led_gpio = 0;     // 0: no LED
    uint32_t index = 0;
    bool active_low = true;
};

class Button {
public:
    explicit Button(ButtonConfig const& config) : m_config(config) {}
    // Requests the contact line as an input and the LED line lit; DeviceNotReadyForOperation
    // when a line cannot be had.
    stl::ErrorE init();
    ButtonConfig const& config() const { return m_config; }

private:
    ButtonConfig m_config;
    stl::UniquePtr<stl::driver::board::GPIO> m_contact;
    stl::UniquePtr<stl::driver::board::GPIO> m_led;
};

class ButtonManager {
public:
    // Idle: no buttons.
    ButtonManager() = default;
    ButtonManager(ButtonManager const&) = delete;
    ButtonManager& operator=(ButtonManager const&) = delete;
    ~ButtonManager() { deinit(); }

    // Loads the section and sets up every button; the first failure is returned (the buttons set
    // up so far stay until deinit()).
    stl::ErrorE init();
    // Releases every button's lines; safe after a failed or without an init().
    void deinit();
    std::size_t buttonCount() const;

private:
    stl::ErrorE _configLoad();

    mutable stl::Mutex m_lock{stl::String("ButtonManager")};
    std::vector<ButtonConfig> m_config;
    std::vector<stl::UniquePtr<Button>> m_buttons;
};

} // namespace qelt
