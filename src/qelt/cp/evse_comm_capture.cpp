#include "qelt/cp/evse_comm_capture.h"

#include <utility>

#include "stl/time.h"

namespace qelt {
namespace cp {

EvseCommCapture& EvseCommCapture::instance()
{
    static EvseCommCapture capture;
    return capture;
}

void EvseCommCapture::setEnabled(InternalId id, bool on)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (on) {
        m_frames[id].clear();
        m_enabled[id] = true;
    } else {
        m_enabled.erase(id);
        m_frames.erase(id);
    }
}

void EvseCommCapture::record(InternalId id, Dir dir, uint8_t const* bytes, std::size_t length)
{
    if (bytes == nullptr || length == 0) {
        return;
    }
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const on = m_enabled.find(id);
    if (on == m_enabled.end() || !on->second) {
        return;
    }
    std::deque<Frame>& list = m_frames[id];
    Frame frame;
    frame.dir = dir;
    frame.timestamp = static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
    frame.bytes.assign(bytes, bytes + length);
    list.push_back(std::move(frame));
    while (list.size() > kMaxFrames) {
        list.pop_front();
    }
}

bool EvseCommCapture::enabled(InternalId id) const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const it = m_enabled.find(id);
    return it != m_enabled.end() && it->second;
}

std::vector<EvseCommCapture::Frame> EvseCommCapture::frames(InternalId id) const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const it = m_frames.find(id);
    if (it == m_frames.end()) {
        return std::vector<Frame>();
    }
    return std::vector<Frame>(it->second.begin(), it->second.end());
}

} // namespace cp
} // namespace qelt
