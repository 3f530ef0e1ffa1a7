#include "qelt/cloud/ws_send_queue.h"

#include <algorithm>

namespace qelt::ws {

bool WSSendQueue::push(uint8_t priority, std::vector<uint8_t> frame)
{
    if (m_entries.size() >= kMaxFrames) {
        return false;
    }
    // Before the first entry of lower priority: after every entry of equal or higher priority.
    auto const at = std::find_if(m_entries.begin(), m_entries.end(),
                                 [priority](WSOutgoingMessage const& e) { return e.priority < priority; });
    m_entries.insert(at, WSOutgoingMessage(priority, std::move(frame)));
    return true;
}

WSOutgoingMessage WSSendQueue::pop()
{
    WSOutgoingMessage front = std::move(m_entries.front());
    m_entries.pop_front();
    return front;
}

} // namespace qelt::ws
