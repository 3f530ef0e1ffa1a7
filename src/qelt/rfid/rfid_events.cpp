#include "qelt/rfid/rfid_events.h"

#include <string>

namespace qelt {
namespace rfid {

namespace {

using nlohmann::json;

std::string text(stl::String const& value) { return std::string(value.c_str(), value.length()); }

json idList(std::vector<cp::InternalId> const& ids)
{
    json out = json::array();
    for (cp::InternalId const& id : ids) {
        out.push_back(id.value());
    }
    return out;
}

template <typename E>
stl::UniquePtr<stl::event::EventBase> copyOf(E const& event)
{
    return stl::UniquePtr<stl::event::EventBase>(new E(event));
}

} // namespace

json RFIDEventBase::toJson() const
{
    return json{{"event", "rfid_event"}, {"rfid_event_type", static_cast<uint32_t>(m_type)}};
}

stl::UniquePtr<stl::event::EventBase> RFIDCardAddedEvent::clone() const { return copyOf(*this); }
stl::UniquePtr<stl::event::EventBase> RFIDCardRemovedEvent::clone() const { return copyOf(*this); }
stl::UniquePtr<stl::event::EventBase> RFIDCardDeletedEvent::clone() const { return copyOf(*this); }
stl::UniquePtr<stl::event::EventBase> RFIDCardAcceptedEvent::clone() const { return copyOf(*this); }
stl::UniquePtr<stl::event::EventBase> RFIDCardRejectedEvent::clone() const { return copyOf(*this); }
stl::UniquePtr<stl::event::EventBase> RFIDReaderStatusEvent::clone() const { return copyOf(*this); }
stl::UniquePtr<stl::event::EventBase> RFIDCardPendingEvent::clone() const { return copyOf(*this); }

json RFIDCardAcceptedEvent::toJson() const
{
    return json{{"event", "rfid_card_accepted"}, {"uid", text(uid)}, {"cp_internal_ids", idList(cp_internal_ids)}};
}

json RFIDCardRejectedEvent::toJson() const
{
    return json{{"event", "rfid_card_rejected"},
                {"uid", text(uid)},
                {"reason", text(reason)},
                {"cp_internal_ids", idList(cp_internal_ids)}};
}

json RFIDReaderStatusEvent::toJson() const
{
    return json{{"event", "rfid_reader_status"},
                {"reader_internal_id", reader.get().value()},
                {"connection_state",
                 connection_state == stl::driver::rfid::RFIDConnectionStateE::Online ? "online" : "offline"}};
}

json RFIDCardPendingEvent::toJson() const { return json{{"event", "rfid_card_pending"}, {"uid", text(uid)}}; }

} // namespace rfid
} // namespace qelt
