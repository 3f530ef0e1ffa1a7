#pragma once
// What the station's websocket clients are told when a front-panel button is pressed or released:
//
//     {"event":"button_event","payload":{"gpio_pin":5,"index":0,"state":"press"}}
//
// Every event is appended to the publisher's queue: a release that arrives while its press still
// waits there must not replace it, or the client would never see the press.

#include <cstdint>
#include <string>

#include "stl/event/event_base.h"
#include "stl/memory.h"

namespace qelt {

class ButtonEvent : public stl::event::SerializableEventBase {
public:
    static constexpr uint32_t kEventId = 1;

    // `gpio`: the contact line; `index`: the button's own number.
    ButtonEvent(unsigned short gpio, bool pressed, unsigned int index);
    ~ButtonEvent() override = default;

    stl::UniquePtr<stl::event::EventBase> clone() const override;
    std::string serialize() const override;

private:
    ButtonEvent(ButtonEvent const&) = default;

    unsigned short m_gpio;
    bool m_pressed;
    unsigned int m_index;
};

} // namespace qelt
