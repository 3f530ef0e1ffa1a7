#pragma once
// Queue variant: a source creates its own receivers, each with a filter, and replays the kept
// persistent events to receivers created later.
//
//     stl::event::EventSource m_events;                              // producer
//     auto receiver = m_events.createReceiver();                     // consumer, once
//     m_events.emit(stl::makeUnique<MeterEvent>(...));               // any thread
//     while (auto event = receiver->receive()) { ... }               // consumer's worker loop
//
// A consumer that sleeps while its receiver is empty gives the receiver a Wakeup to notify when an
// event arrives, instead of looking again and again.
//
// Lock order: the source's lock, then a receiver's lock, then the arrival wakeup's.

#include <list>
#include <vector>

#include "stl/event/event_base.h"
#include "stl/event/event_filter.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/wakeup.h"

namespace stl {
namespace event {

class EventReceiver;

class EventSource {
public:
    EventSource();
    EventSource(EventSource const&) = delete;
    EventSource& operator=(EventSource const&) = delete;
    // Receivers still alive keep their queued events but receive nothing more.
    virtual ~EventSource();

    // A new receiver, registered after the existing ones, holding clones of the kept persistent
    // events that pass its filter.
    stl::UniquePtr<EventReceiver> createReceiver(EventFilter filter = EventFilter());

    // Clones the event into every receiver; keeps it when persistent. False only for a null event.
    bool emit(stl::UniquePtr<EventBase> event);

    // Forgets the receiver; its destructor calls this.
    void releaseReceiver(EventReceiver* receiver);

private:
    friend class EventReceiver;
    void _release(EventReceiver* receiver);

    stl::Mutex m_mutex;
    std::list<stl::UniquePtr<EventBase>> m_persistentQueue; // at most one event per ID
    std::vector<EventReceiver*> m_receivers;                  // in registration order
};

class EventReceiver {
public:
    EventReceiver(EventReceiver const&) = delete;
    EventReceiver& operator=(EventReceiver const&) = delete;
    virtual ~EventReceiver();

    // Queues the event unless it is null or the filter refuses it. Called by the source.
    bool push(stl::UniquePtr<EventBase> event);

    // The oldest queued event, or empty; never blocks.
    stl::Optional<stl::UniquePtr<EventBase>> receive();

    // Notified after each event this receiver queues from now on; null for none. The caller keeps
    // it alive as long as the receiver.
    void setArrivalWakeup(stl::Wakeup* wakeup);

private:
    friend class EventSource;
    EventReceiver(EventSource* source, EventFilter filter);

    stl::Mutex m_mutex;
    std::list<stl::UniquePtr<EventBase>> m_queue; // arrival order, no size limit
    EventSource* m_source;                        // null once the source is gone
    EventFilter m_filter;
    stl::Wakeup* m_arrival = nullptr;             // not owned
};

} // namespace event
} // namespace stl
