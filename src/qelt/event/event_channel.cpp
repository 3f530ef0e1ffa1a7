#include "stl/event/event_channel.h"

#include <utility>
#include <vector>

#include "log/logger.h"
#include "event_list.h"

namespace stl {
namespace event {
namespace channel {

namespace {

// Guards the pairing of sources and receivers while either side is destroyed or a subscription
// is released, so neither side calls into the other while it is being destroyed on another
// thread. Taken before any source's lock; never destroyed, as sources and receivers may live
// until static destruction.
stl::Mutex& linkMutex()
{
    static stl::Mutex* const mutex = new stl::Mutex(stl::String("EventChannelLink"));
    return *mutex;
}

} // namespace

EventSource::EventSource() = default;

EventSource::~EventSource()
{
    stl::LockGuard<stl::Mutex> link(linkMutex());
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        for (auto& subscription : m_subscriptions) {
            EventReceiver* const receiver = subscription.first;
            stl::LockGuard<stl::Mutex> receiverLock(receiver->m_mutex);
            receiver->m_sources.erase(this);
        }
        m_subscriptions.clear();
    }
    m_persistentQueue.clear();
}

bool EventSource::subscribe(EventReceiver& receiver, EventFilter filter)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_subscriptions.find(&receiver) != m_subscriptions.end()) {
        LOG_WARN("Receiver already subscribed to this source");
        return false;
    }
    {
        stl::LockGuard<stl::Mutex> receiverLock(receiver.m_mutex);
        if (!receiver.m_sources.insert(this).second) {
            LOG_WARN("Receiver already has this source registered");
            return false;
        }
    }
    m_subscriptions.emplace(&receiver, std::move(filter));
    return true;
}

bool EventSource::emit(stl::UniquePtr<EventBase> event)
{
    if (!event) {
        LOG_WARN("Cannot emit null event");
        return false;
    }
    LOG_DEBUG("Emitting event: {}", event->eventId());
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_subscriptions.empty()) {
        LOG_WARN("No receivers registered, event will not be processed");
    }
    bool accepted = false;
    for (auto& subscription : m_subscriptions) {
        EventFilter& filter = subscription.second;
        if (filter && !filter(*event)) {
            LOG_DEBUG("Event filtered out by receiver filter, not pushing");
            continue;
        }
        if (subscription.first->push(event->clone())) {
            accepted = true;
        }
    }
    if (!accepted) {
        LOG_WARN("No in-memory receiver accepted the event");
    }
    if (event->isPersistent()) {
        // Kept like the queue variant's, though subscribing replays nothing.
        detail::keepLatest(m_persistentQueue, std::move(event));
    }
    return true;
}

void EventSource::releaseReceiver(EventReceiver* receiver)
{
    stl::LockGuard<stl::Mutex> link(linkMutex());
    _release(receiver);
}

void EventSource::_release(EventReceiver* receiver)
{
    if (receiver == nullptr) {
        LOG_WARN("Cannot destroy null receiver");
        return;
    }
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_subscriptions.erase(receiver);
    // The receiver forgets this source too, or it would later call into a source that is gone.
    stl::LockGuard<stl::Mutex> receiverLock(receiver->m_mutex);
    receiver->m_sources.erase(this);
}

EventReceiver::EventReceiver() = default;

EventReceiver::~EventReceiver()
{
    {
        stl::LockGuard<stl::Mutex> link(linkMutex());
        std::vector<EventSource*> sources;
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            sources.assign(m_sources.begin(), m_sources.end());
        }
        // This receiver's lock is not held while a source's lock is awaited.
        for (EventSource* source : sources) {
            source->_release(this);
        }
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        m_sources.clear();
    }
    m_queue.clear();
}

bool EventReceiver::push(stl::UniquePtr<EventBase> event)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!event) {
        LOG_WARN("Cannot push null event");
        return false;
    }
    detail::queueEvent(m_queue, std::move(event));
    if (m_arrival != nullptr) {
        m_arrival->notify();
    }
    return true;
}

void EventReceiver::setArrivalWakeup(stl::Wakeup* wakeup)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_arrival = wakeup;
}

stl::Optional<stl::UniquePtr<EventBase>> EventReceiver::receive()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_queue.empty()) {
        return {};
    }
    stl::UniquePtr<EventBase> event = std::move(m_queue.front());
    m_queue.pop_front();
    LOG_DEBUG("Received event with ID: {}", event->eventId());
    return stl::Optional<stl::UniquePtr<EventBase>>(std::move(event));
}

} // namespace channel
} // namespace event
} // namespace stl
