#pragma once
// One front-panel push button at run time: its contact line, watched for edges, and its optional
// LED line. The contact's watch worker calls back with this object's address, so a button never
// moves in memory while it exists (not copyable, not movable).
//
// Accepted edges become a ButtonEvent for the local websocket clients. Edges closer than 80 ms to
// the previous accepted one (press or release) are contact bounce and dropped; the GPIO layer has
// already filtered the line for 50 ms before it calls back.

#include <cstdint>

#include "drivers/board/gpio.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/time.h"

namespace qelt {

struct ButtonConfig {
    uint16_t contact_gpio = 0; // 0: no contact line
    uint16_t led_gpio = 0;     // 0: no LED line
    uint32_t index = 0;        // the button's own number (LED commands, simulation, events)
    // Carried and logged only: the contact is always requested active-low, and the flag is never
    // written to the configuration file.
    bool active_low = true;
};

class Button {
public:
    static constexpr int64_t kDebounceMs = 80; // between accepted edges [ms]

    explicit Button(ButtonConfig const& config) : m_config(config) {}
    Button(Button const&) = delete;
    Button& operator=(Button const&) = delete;
    ~Button() { deinit(); }

    // Requests the contact line (active-low input, both edges watched) and the LED line (lit);
    // DeviceNotReadyForOperation when a line cannot be had.
    stl::ErrorE init();
    // Stops watching (joins the watch worker) and releases both lines.
    void deinit();
    ButtonConfig const& config() const { return m_config; }

    void setLedState(stl::driver::board::GPIOLvlE level);
    // Sends the event of a press (true) or a release to the websocket clients.
    void emitEvent(bool pressed);
    // Exactly the event of a real edge, without the debounce and without changing its state.
    void simulatePress();
    void simulateRelease();

    // The contact's edge callback: `context` is the button, `level` the new logical level (High:
    // the contact closed).
    static void callback(void* context, stl::driver::board::GPIOLvlE level);

private:
    ButtonConfig m_config;
    stl::UniquePtr<stl::driver::board::GPIO> m_contact; // empty without a contact line
    stl::UniquePtr<stl::driver::board::GPIO> m_led;     // empty without an LED line
    // Debounce state, touched only by the contact's watch worker.
    stl::time::TimeValue m_lastEdge;  // of the last accepted edge [monotonic]
    bool m_edgeAccepted = false;
};

} // namespace qelt
