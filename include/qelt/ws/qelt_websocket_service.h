#pragma once
// The station's local websocket service, as far as the station managers hand it events.
//
// emit() queues an event for the clients on the service's event source; the publisher thread
// takes them from its receiver and sends them. m_dirty asks the publisher to run its periodic
// checks and push the charging-point status on its next pass. The server, the publisher and the
// peer connections come with the rest of the service.

#include <atomic>

#include "stl/event/event_base.h"
#include "stl/event/event_queue.h"
#include "stl/memory.h"

namespace qelt::ws {

class QELTWebsocketService {
public:
    static QELTWebsocketService& instance();

    QELTWebsocketService(QELTWebsocketService const&) = delete;
    QELTWebsocketService& operator=(QELTWebsocketService const&) = delete;

    // Queues the event for the clients (persistent events are also replayed to later clients);
    // false for a null event. Takes only the event source's lock.
    bool emit(stl::UniquePtr<stl::event::EventBase> event);
    // The source the publisher reads from.
    stl::event::EventSource& events() { return m_events; }

    // Raised by every charging-point event, a maintenance change, the end of a temporary
    // deactivation and every new client connection; lowered by the publisher.
    std::atomic<bool> m_dirty{false};

private:
    QELTWebsocketService() = default;
    ~QELTWebsocketService() = default;

    stl::event::EventSource m_events;
};

} // namespace qelt::ws
