#include "qelt/button_event.h"

#include <nlohmann/json.hpp>

namespace qelt {

ButtonEvent::ButtonEvent(unsigned short gpio, bool pressed, unsigned int index)
    : SerializableEventBase(kEventId, stl::event::kCoalesceAppend, stl::event::kTransient),
      m_gpio(gpio),
      m_pressed(pressed),
      m_index(index)
{
}

stl::UniquePtr<stl::event::EventBase> ButtonEvent::clone() const
{
    return stl::UniquePtr<stl::event::EventBase>(new ButtonEvent(*this));
}

std::string ButtonEvent::serialize() const
{
    nlohmann::json const event = {
        {"event", "button_event"},
        {"payload", {{"gpio_pin", m_gpio}, {"state", m_pressed ? "press" : "release"}, {"index", m_index}}},
    };
    return event.dump();
}

} // namespace qelt
