#pragma once
// The send queue of the cloud link: complete frames ordered on insertion, higher priorities first
// and equal priorities in arrival order, bounded to 1024 frames. Not locked: its owner holds the
// lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qelt::ws {

class WSSendQueue {
public:
    static constexpr std::size_t kMaxFrames = 1024;

    struct Entry {
        uint8_t priority = 0;
        std::vector<uint8_t> frame;
    };

    // False (nothing queued) when kMaxFrames frames wait.
    bool push(uint8_t priority, std::vector<uint8_t> frame);
    // The front frame; the queue must not be empty.
    Entry pop();
    bool empty() const { return m_entries.empty(); }
    std::size_t size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }

private:
    std::deque<Entry> m_entries;
};

} // namespace qelt::ws
