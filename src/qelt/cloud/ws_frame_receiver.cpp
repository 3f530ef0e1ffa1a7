#include "qelt/cloud/ws_frame_receiver.h"

#include <algorithm>

#include "qelt/cloud/wire_log.h"

namespace qelt::ws {

void WSFrameReceiver::endSkippedRun()
{
    if (m_skippedInRun == 0) {
        return;
    }
    wire::logMessage(wire::LogLevel::Error, "Invalid message header CRC, skipped %llu bytes",
                     static_cast<unsigned long long>(m_skippedInRun));
    m_skippedInRun = 0;
}

void WSFrameReceiver::clear()
{
    endSkippedRun();
    std::vector<uint8_t>().swap(m_buffer);
    m_start = 0;
    m_skippedInRun = 0;
}

void WSFrameReceiver::compact()
{
    if (m_start == 0) {
        return;
    }
    m_buffer.erase(m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start));
    m_start = 0;
}

void WSFrameReceiver::feed(uint8_t const* data, std::size_t length, FrameHandler const& onFrame)
{
    while (length > 0) {
        compact();
        std::size_t const room = kCapacity - m_buffer.size();
        std::size_t const piece = std::min(room, length);
        m_buffer.insert(m_buffer.end(), data, data + piece);
        data += piece;
        length -= piece;
        extract(onFrame);
    }
    // A buffer that went back to empty gives its memory back after a large frame.
    if (m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
        if (m_buffer.capacity() > 4 * kMaxSendPayload) {
            m_buffer.shrink_to_fit();
        }
    }
}

void WSFrameReceiver::extract(FrameHandler const& onFrame)
{
    while (m_buffer.size() - m_start >= kHeaderSize) {
        uint8_t const* front = m_buffer.data() + m_start;
        WSMessageHeader header;
        if (!util::deserializeHeader(front, header)) {
            // Nothing is logged per byte: a flood of garbage would cost a line per byte. The run is
            // reported once, with its length, when a header is found or the buffer is cleared.
            ++m_skippedInRun;
            ++m_skippedTotal;
            ++m_start;
            continue;
        }
        endSkippedRun();
        if (header.payloadSize > kMaxReceivePayload) {
            // Only the header goes: the bytes behind it are searched for the next header, as they
            // would be had they come in a later receive call.
            m_refusals.refuse("oversized", "the cloud", [&header](std::string const& more) {
                wire::logMessage(wire::LogLevel::Error, "Payload size exceeds maximum: %u%s", header.payloadSize,
                                 more.c_str());
            });
            ++m_oversizedTotal;
            m_start += kHeaderSize;
            continue;
        }
        std::size_t const frameSize = kHeaderSize + header.payloadSize;
        if (m_buffer.size() - m_start < frameSize) {
            return;
        }
        if (onFrame) {
            onFrame(front, frameSize);
        }
        m_start += frameSize;
    }
}

} // namespace qelt::ws
