#pragma once
// Events of the RFID manager's event source.
//
// Every RFID event has event id 100 and is appended to its receiver's queue: with several readers
// and taps close together, a card's accepted or rejected event must reach its receiver even when
// another card's or a reader's event follows before the receiver's next pass. The pending,
// accepted and rejected events also go to the websocket clients as the compact text of
// serialize(), without a wrapper.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/rfid/rfid_device_base.h"
#include "qelt/cp/internal_id.h"
#include "qelt/rfid/rfid_card_data.h"
#include "stl/event/event_base.h"
#include "stl/memory.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {
namespace rfid {

enum class RFIDEventTypeE : uint32_t {
    CardAdded = 1,
    CardRemoved = 3, // a card taken off a reader
    CardDeleted = 4,
    CardAccepted = 6,
    CardRejected = 7,
    ReaderStatus = 10,
    CardPending = 11,
};

class RFIDEventBase : public stl::event::SerializableEventBase {
public:
    static constexpr uint32_t kEventId = 100;

    explicit RFIDEventBase(RFIDEventTypeE type)
        : stl::event::SerializableEventBase(kEventId, stl::event::kCoalesceAppend, stl::event::kTransient),
          m_type(type)
    {
    }

    // {"event": "rfid_event", "rfid_event_type": the type number} unless a subclass has its own form.
    virtual nlohmann::json toJson() const;
    // toJson() as compact text.
    // Text that is not valid UTF-8 (a reader's garbage) is written with replacement characters.
    std::string serialize() const final
    {
        return toJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    RFIDEventTypeE type() const { return m_type; }

protected:
    RFIDEventBase(RFIDEventBase const&) = default;

private:
    RFIDEventTypeE m_type;
};

class RFIDCardAddedEvent : public RFIDEventBase {
public:
    RFIDCardAddedEvent() : RFIDEventBase(RFIDEventTypeE::CardAdded) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override;

    RFIDCardData card;
};

class RFIDCardRemovedEvent : public RFIDEventBase {
public:
    RFIDCardRemovedEvent() : RFIDEventBase(RFIDEventTypeE::CardRemoved) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override;
};

class RFIDCardDeletedEvent : public RFIDEventBase {
public:
    RFIDCardDeletedEvent() : RFIDEventBase(RFIDEventTypeE::CardDeleted) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override;

    stl::String uid;
};

class RFIDCardAcceptedEvent : public RFIDEventBase {
public:
    RFIDCardAcceptedEvent() : RFIDEventBase(RFIDEventTypeE::CardAccepted) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override;
    // "rfid_card_accepted", "uid", "cp_internal_ids" (list order).
    nlohmann::json toJson() const override;

    stl::String uid;
    std::vector<cp::InternalId> cp_internal_ids;
};

class RFIDCardRejectedEvent : public RFIDEventBase {
public:
    // Reasons the station gives: "deactivated", "expired", "not_found", "server_rejected",
    // "ambiguous_target".
    RFIDCardRejectedEvent(stl::String uid, stl::String const& reason, std::vector<cp::InternalId> cpInternalIds)
        : RFIDEventBase(RFIDEventTypeE::CardRejected), uid(std::move(uid)), reason(reason),
          cp_internal_ids(std::move(cpInternalIds))
    {
    }
    stl::UniquePtr<stl::event::EventBase> clone() const override;
    // "rfid_card_rejected", "uid", "reason", "cp_internal_ids".
    nlohmann::json toJson() const override;

    stl::String uid;
    stl::String reason;
    std::vector<cp::InternalId> cp_internal_ids;
};

class RFIDReaderStatusEvent : public RFIDEventBase {
public:
    RFIDReaderStatusEvent() : RFIDEventBase(RFIDEventTypeE::ReaderStatus) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override;
    // "rfid_reader_status", "reader_internal_id", "connection_state" ("online" / "offline").
    nlohmann::json toJson() const override;

    stl::Parameter<cp::InternalId> reader;
    stl::driver::rfid::RFIDConnectionStateE connection_state = stl::driver::rfid::RFIDConnectionStateE::Offline;
};

class RFIDCardPendingEvent : public RFIDEventBase {
public:
    RFIDCardPendingEvent() : RFIDEventBase(RFIDEventTypeE::CardPending) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override;
    // "rfid_card_pending", "uid".
    nlohmann::json toJson() const override;

    stl::String uid;
};

} // namespace rfid
} // namespace qelt
