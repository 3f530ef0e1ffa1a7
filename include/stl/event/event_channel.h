#pragma once
// Channel variant: receivers exist on their own and subscribe to any number of sources, with one
// filter per subscription, applied by the source before it pushes. Subscribing replays nothing.
//
// A consumer that sleeps while its receiver is empty gives the receiver a Wakeup to notify when an
// event arrives.
//
// Lock order: the source's lock, then a receiver's lock, then the arrival wakeup's.

#include <list>
#include <map>
#include <set>

#include "stl/event/event_base.h"
#include "stl/event/event_filter.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/wakeup.h"

namespace stl {
namespace event {
namespace channel {

class EventReceiver;

class EventSource {
public:
    EventSource();
    EventSource(EventSource const&) = delete;
    EventSource& operator=(EventSource const&) = delete;
    // Ends every subscription; the receivers keep their queued events.
    virtual ~EventSource();

    // False when the receiver is already subscribed to this source.
    bool subscribe(EventReceiver& receiver, EventFilter filter = EventFilter());

    // Clones the event into every subscribed receiver whose filter accepts it; keeps it when
    // persistent. False only for a null event.
    bool emit(stl::UniquePtr<EventBase> event);

    // Ends the receiver's subscription to this source (a receiver's destructor does this for
    // every source it is subscribed to).
    void releaseReceiver(EventReceiver* receiver);

private:
    friend class EventReceiver;
    void _release(EventReceiver* receiver);

    stl::Mutex m_mutex;
    std::list<stl::UniquePtr<EventBase>> m_persistentQueue; // at most one event per ID
    std::map<EventReceiver*, EventFilter> m_subscriptions;
};

class EventReceiver {
public:
    EventReceiver();
    EventReceiver(EventReceiver const&) = delete;
    EventReceiver& operator=(EventReceiver const&) = delete;
    virtual ~EventReceiver();

    // Queues the event unless it is null. Called by the sources.
    bool push(stl::UniquePtr<EventBase> event);

    // The oldest queued event, or empty; never blocks.
    stl::Optional<stl::UniquePtr<EventBase>> receive();

    // Notified after each event this receiver queues from now on; null for none. The caller keeps
    // it alive as long as the receiver.
    void setArrivalWakeup(stl::Wakeup* wakeup);

private:
    friend class EventSource;

    stl::Mutex m_mutex;
    std::list<stl::UniquePtr<EventBase>> m_queue; // arrival order, no size limit
    std::set<EventSource*> m_sources;
    stl::Wakeup* m_arrival = nullptr;             // not owned
};

} // namespace channel
} // namespace event
} // namespace stl
