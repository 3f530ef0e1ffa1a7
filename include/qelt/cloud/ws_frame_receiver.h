#pragma once
// Cuts the received byte stream of the cloud link back into frames (40-byte header and payload),
// whatever websocket message boundaries the bytes had. Bytes in front of a valid header are
// skipped one by one until a header's CRC matches; each run of skipped bytes is logged as one line
// with its length, when it ends (a valid header, or clear()). A valid header that announces more
// than the largest accepted payload is dropped alone (the first of them logged, then a count at
// most once a minute); the search goes on behind it. So the frames that come out do not depend on
// how the bytes were cut into receive calls. Pure: no threads, no I/O.
//
// The buffer holds a whole frame of the largest accepted payload (16 MiB) with its header, and
// input is taken in pieces that fit, so no frame the codec accepts ever overflows it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qelt/cloud/ws_message_header.h"
#include "qelt/rate_limited_log.h"
#include "stl/function.h"

namespace qelt::ws {

class WSFrameReceiver {
public:
    static constexpr std::size_t kCapacity = kHeaderSize + kMaxReceivePayload; // [bytes]

    // Called with one complete frame (header and payload).
    using FrameHandler = stl::Function<void(uint8_t const* frame, std::size_t length)>;

    // Appends the input and hands out every complete frame in order.
    void feed(uint8_t const* data, std::size_t length, FrameHandler const& onFrame);
    // Forgets the buffered bytes; a run of skipped bytes in progress is logged first.
    void clear();
    // Bytes held that do not make a complete frame yet.
    std::size_t buffered() const { return m_buffer.size() - m_start; }
    // Bytes skipped in search of a header since construction [bytes].
    uint64_t skippedBytes() const { return m_skippedTotal; }
    // Valid headers dropped for announcing more than the largest accepted payload, since construction.
    uint64_t oversizedHeaders() const { return m_oversizedTotal; }

private:
    void extract(FrameHandler const& onFrame);
    void compact();
    // Logs the current run of skipped bytes, if any, and starts a new one.
    void endSkippedRun();

    std::vector<uint8_t> m_buffer;
    std::size_t m_start = 0;        // first byte not consumed yet
    uint64_t m_skippedInRun = 0;    // bytes of the current run of garbage
    uint64_t m_skippedTotal = 0;
    uint64_t m_oversizedTotal = 0;
    RateLimitedLog m_refusals;      // lines of oversized headers
};

} // namespace qelt::ws
