#pragma once
// The send queue of the cloud link: complete frames ordered on insertion, higher priorities first
// and equal priorities in arrival order, bounded to 1024 frames. Not locked: its owner holds the
// lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

namespace qelt::ws {

// One frame waiting to be written: complete, header and payload. Moved, never copied: a frame
// may be 16 MiB.
struct WSOutgoingMessage {
    WSOutgoingMessage(uint8_t priority, std::vector<uint8_t> frame) : priority(priority), frame(std::move(frame)) {}
    WSOutgoingMessage(WSOutgoingMessage&&) = default;
    WSOutgoingMessage& operator=(WSOutgoingMessage&&) = default;
    WSOutgoingMessage(WSOutgoingMessage const&) = delete;
    WSOutgoingMessage& operator=(WSOutgoingMessage const&) = delete;

    uint8_t priority = 0;
    std::vector<uint8_t> frame;
};

class WSSendQueue {
public:
    static constexpr std::size_t kMaxFrames = 1024;

    // False (nothing queued) when kMaxFrames frames wait.
    bool push(uint8_t priority, std::vector<uint8_t> frame);
    // The front frame; the queue must not be empty.
    WSOutgoingMessage pop();
    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }

private:
    std::deque<WSOutgoingMessage> m_entries;
};

} // namespace qelt::ws
