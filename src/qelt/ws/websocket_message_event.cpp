#include "qelt/ws/websocket_message_event.h"

namespace qelt::ws {

WebsocketMessageEvent::WebsocketMessageEvent(nlohmann::json const& json)
    : SerializableEventBase(kEventId, stl::event::kCoalesceAppend, stl::event::kTransient), m_json(json)
{
}

stl::UniquePtr<stl::event::EventBase> WebsocketMessageEvent::clone() const
{
    return stl::UniquePtr<stl::event::EventBase>(new WebsocketMessageEvent(*this));
}

std::string WebsocketMessageEvent::serialize() const
{
    // A client's text was valid UTF-8 when it was parsed; replace rather than throw all the same.
    return m_json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qelt::ws
