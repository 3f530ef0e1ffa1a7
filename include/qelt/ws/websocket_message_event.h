#pragma once
// What an ordinary websocket client sent (anything but a coordination message), handed to the
// in-process subscribers of the websocket service's message channel.

#include <string>

#include <nlohmann/json.hpp>

#include "stl/event/event_base.h"
#include "stl/memory.h"

namespace qelt::ws {

class WebsocketMessageEvent : public stl::event::SerializableEventBase {
public:
    static constexpr uint32_t kEventId = 30;

    explicit WebsocketMessageEvent(nlohmann::json const& json);
    ~WebsocketMessageEvent() override = default;

    stl::UniquePtr<stl::event::EventBase> clone() const override;
    // The message as compact JSON text.
    std::string serialize() const override;

    nlohmann::json const& getJSON() const { return m_json; }

private:
    WebsocketMessageEvent(WebsocketMessageEvent const&) = default;

    nlohmann::json m_json;
};

} // namespace qelt::ws
