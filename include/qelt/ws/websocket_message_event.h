#pragma once
// What an ordinary websocket client sent (anything but a coordination message), handed to the
// in-process subscribers of the websocket service's message channel.

#include <memory>
#include <string>
#include <utility>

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

    // Kept by this event and every clone of it; released with the last of them (the websocket
    // service counts what waits for the subscribers this way).
    void holdWhileQueued(std::shared_ptr<void const> ticket) { m_ticket = std::move(ticket); }

private:
    WebsocketMessageEvent(WebsocketMessageEvent const&) = default;

    nlohmann::json m_json;
    std::shared_ptr<void const> m_ticket;
};

} // namespace qelt::ws
