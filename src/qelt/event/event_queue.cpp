#include "stl/event/event_queue.h"

#include <algorithm>
#include <utility>

#include "log/logger.h"
#include "event_list.h"

namespace stl {
namespace event {

namespace {

// Guards the pairing of sources and receivers while either side is destroyed, so a receiver never
// calls into a source that is being destroyed on another thread, and vice versa. Taken before
// any source's lock; never destroyed, as sources and receivers may live until static destruction.
stl::Mutex& linkMutex()
{
    static stl::Mutex* const mutex = new stl::Mutex(stl::String("EventQueueLink"));
    return *mutex;
}

} // namespace

EventSource::EventSource() = default;

EventSource::~EventSource()
{
    stl::LockGuard<stl::Mutex> link(linkMutex());
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        for (EventReceiver* receiver : m_receivers) {
            receiver->m_source = nullptr;
        }
        m_receivers.clear();
    }
    m_persistentQueue.clear();
}

stl::UniquePtr<EventReceiver> EventSource::createReceiver(EventFilter filter)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    stl::UniquePtr<EventReceiver> receiver(new EventReceiver(this, std::move(filter)));
    m_receivers.push_back(receiver.get());
    for (auto const& kept : m_persistentQueue) {
        receiver->push(kept->clone());
    }
    return receiver;
}

bool EventSource::emit(stl::UniquePtr<EventBase> event)
{
    if (!event) {
        LOG_WARN("Cannot emit null event");
        return false;
    }
    LOG_DEBUG("Emitting event: {}", event->eventId());
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_receivers.empty()) {
        LOG_WARN("No receivers registered, event will not be processed");
    }
    bool accepted = false;
    for (EventReceiver* receiver : m_receivers) {
        if (receiver->push(event->clone())) {
            accepted = true;
        }
    }
    if (!accepted) {
        LOG_WARN("No in-memory receiver accepted the event");
    }
    if (event->isPersistent()) {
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
    auto const it = std::find(m_receivers.begin(), m_receivers.end(), receiver);
    if (it != m_receivers.end()) {
        receiver->m_source = nullptr;
        m_receivers.erase(it);
    }
}

EventReceiver::EventReceiver(EventSource* source, EventFilter filter)
    : m_source(source), m_filter(std::move(filter))
{
}

EventReceiver::~EventReceiver()
{
    {
        // Only the link lock is held while the source's lock is awaited, never this receiver's.
        stl::LockGuard<stl::Mutex> link(linkMutex());
        if (m_source != nullptr) {
            m_source->_release(this);
        }
    }
    m_filter.reset();
    m_queue.clear();
}

bool EventReceiver::push(stl::UniquePtr<EventBase> event)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!event) {
        LOG_WARN("Cannot push null event");
        return false;
    }
    if (m_filter && !m_filter(*event)) {
        LOG_DEBUG("Event filtered out by receiver filter");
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

} // namespace event
} // namespace stl
