#include "event_list.h"

#include <cstdint>
#include <utility>

#include "log/logger.h"

namespace stl {
namespace event {
namespace detail {

void queueEvent(EventList& queue, stl::UniquePtr<EventBase> event)
{
    std::uint32_t const id = event->eventId();
    LOG_DEBUG("Pushing event with ID: {}", id);
    if (event->coalesceMode() == kCoalesceReplace) {
        bool replaced = false;
        for (auto it = queue.begin(); it != queue.end();) {
            if ((*it)->eventId() != id) {
                ++it;
            } else if (!replaced) {
                LOG_DEBUG("Overriding existing event with ID: {}", id);
                *it = std::move(event);
                replaced = true;
                ++it;
            } else {
                LOG_DEBUG("Removing existing event with ID: {}", id);
                it = queue.erase(it);
            }
        }
        if (replaced) {
            LOG_DEBUG("Event with ID: {} was overridden, not adding to queue", id);
            return;
        }
    }
    LOG_DEBUG("Adding new event with ID: {}", id);
    queue.push_back(std::move(event));
}

void keepLatest(EventList& kept, stl::UniquePtr<EventBase> event)
{
    for (auto& old : kept) {
        if (old->eventId() == event->eventId()) {
            old = std::move(event);
            return;
        }
    }
    kept.push_back(std::move(event));
}

} // namespace detail
} // namespace event
} // namespace stl
