#pragma once
// The table of the streams that the station's own requests opened. A received frame that answers
// one of them (flag Response, no flag Request) goes to its stream; every other frame goes to the
// unmatched-message handler (requests and notifications of the cloud).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>

#include "qelt/cloud/ws_stream.h"
#include "stl/function.h"

namespace qelt::ws {

class WSStreamManager {
public:
    static constexpr std::size_t kMaxStreams = 256;

    using UnmatchedHandler = stl::Function<void(WSMessageHeader const& header, uint8_t const* payload, std::size_t length)>;

    // A new stream under a fresh id; empty when the table is full (the id is spent all the same).
    std::shared_ptr<WSStream> createStream();
    std::shared_ptr<WSStream> getStream(uint32_t streamId) const;
    // Takes a stream out of the table at once (a wait that gave up, a send that failed).
    void removeStream(uint32_t streamId);
    // Parses one complete frame (header and payload) and routes it.
    void processMessage(uint8_t const* frame, std::size_t length);
    void setOnUnmatchedMessage(UnmatchedHandler handler);
    // Removes complete streams and those idle for the inactivity limit.
    void cleanupStreams();
    void clearAllStreams();
    std::size_t size() const;

private:
    mutable std::shared_mutex m_lock;
    std::map<uint32_t, std::shared_ptr<WSStream>> m_streams;
    UnmatchedHandler m_unmatched;
};

} // namespace qelt::ws
