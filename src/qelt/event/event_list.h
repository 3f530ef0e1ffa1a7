#pragma once
// Queue rules shared by both event variants; the callers hold the owning lock.

#include <list>

#include "stl/event/event_base.h"
#include "stl/memory.h"

namespace stl {
namespace event {
namespace detail {

using EventList = std::list<stl::UniquePtr<EventBase>>;

// Queues a non-null event: with coalesce mode 0 it takes the place of the oldest queued event with
// its ID and every later one with that ID is dropped; otherwise, or when none is queued, it is
// appended.
void queueEvent(EventList& queue, stl::UniquePtr<EventBase> event);

// Keeps a non-null event as the one kept event of its ID.
void keepLatest(EventList& kept, stl::UniquePtr<EventBase> event);

} // namespace detail
} // namespace event
} // namespace stl
