#pragma once
// Base of every event handed between managers through event queues and channels.

#include <cstdint>
#include <string>

#include "stl/memory.h"

namespace stl {
namespace event {

// Coalesce modes: a queued event with the same ID is replaced by the new one / always appended.
constexpr std::uint32_t kCoalesceReplace = 0;
constexpr std::uint32_t kCoalesceAppend = 1;
// Persistence: the source keeps the latest persistent event of each ID for receivers created later.
constexpr std::uint32_t kTransient = 0;
constexpr std::uint32_t kPersistent = 1;

class EventBase {
public:
    explicit EventBase(std::uint32_t eventId, std::uint32_t coalesceMode = kCoalesceReplace,
                       std::uint32_t persistence = kTransient)
        : EventBase(eventId, coalesceMode, persistence, false)
    {
    }
    virtual ~EventBase() = default;

    // A copy of the whole derived event; every receiver gets its own.
    virtual stl::UniquePtr<EventBase> clone() const = 0;

    std::uint32_t eventId() const { return m_eventId; }
    std::uint32_t coalesceMode() const { return m_coalesceMode; }
    std::uint32_t persistence() const { return m_persistence; }
    bool isPersistent() const { return m_persistence == kPersistent; }
    // True exactly for events derived from SerializableEventBase.
    bool isSerializable() const { return m_serializable; }

protected:
    EventBase(std::uint32_t eventId, std::uint32_t coalesceMode, std::uint32_t persistence, bool serializable)
        : m_eventId(eventId), m_coalesceMode(coalesceMode), m_persistence(persistence), m_serializable(serializable)
    {
    }
    EventBase(EventBase const&) = default;
    EventBase& operator=(EventBase const&) = default;

private:
    std::uint32_t m_eventId;
    std::uint32_t m_coalesceMode;
    std::uint32_t m_persistence;
    bool m_serializable;
};

// An event the local websocket clients can be sent.
class SerializableEventBase : public EventBase {
public:
    explicit SerializableEventBase(std::uint32_t eventId, std::uint32_t coalesceMode = kCoalesceReplace,
                                   std::uint32_t persistence = kTransient)
        : EventBase(eventId, coalesceMode, persistence, true)
    {
    }

    // The event as JSON text.
    virtual std::string serialize() const = 0;

protected:
    SerializableEventBase(SerializableEventBase const&) = default;
    SerializableEventBase& operator=(SerializableEventBase const&) = default;
};

} // namespace event
} // namespace stl
