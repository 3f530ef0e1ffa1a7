#include "qelt/ws/qelt_websocket_service.h"

namespace qelt::ws {

QELTWebsocketService& QELTWebsocketService::instance()
{
    static QELTWebsocketService service;
    return service;
}

bool QELTWebsocketService::emit(stl::UniquePtr<stl::event::EventBase> event)
{
    return m_events.emit(std::move(event));
}

} // namespace qelt::ws
