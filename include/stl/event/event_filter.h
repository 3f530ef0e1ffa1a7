#pragma once
// The filter a receiver (queue variant) or a subscription (channel variant) applies to events.

#include "stl/event/event_base.h"
#include "stl/function.h"

namespace stl {
namespace event {

// True: deliver the event. An empty filter delivers every event. Runs under the source's (and,
// for queue receivers, the receiver's) lock: it must not emit or receive on them.
using EventFilter = stl::Function<bool(EventBase&)>;

} // namespace event
} // namespace stl
