#pragma once
// Frames of the cloud link built field by field for the tests, independent of the chunked sender.

#include <cstdint>
#include <string>
#include <vector>

#include "qelt/cloud/ws_message_header.h"

namespace qelt::test {

struct FrameFields {
    uint32_t streamId = 1;
    uint32_t sequence = 0;
    uint32_t totalChunks = 1;
    uint16_t flags = 0x01 | 0x04 | 0x08;
    uint8_t dataType = 1;
    uint32_t status = 0;
    std::vector<uint8_t> payload;
    uint32_t totalSize = 0; // 0: the payload size
};

inline std::vector<uint8_t> bytesOf(std::string const& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline qelt::ws::WSMessageHeader headerOf(FrameFields const& s)
{
    qelt::ws::WSMessageHeader h;
    h.version = 1;
    h.streamId = s.streamId;
    h.sequence = s.sequence;
    h.totalChunks = s.totalChunks;
    h.chunkIndex = s.sequence;
    h.payloadSize = static_cast<uint32_t>(s.payload.size());
    h.totalSize = s.totalSize != 0 ? s.totalSize : static_cast<uint32_t>(s.payload.size());
    h.flags = s.flags;
    h.dataType = s.dataType;
    h.priority = 128;
    h.status = s.status;
    return h;
}

inline std::vector<uint8_t> frameOf(FrameFields const& s)
{
    std::vector<uint8_t> frame(qelt::ws::kHeaderSize + s.payload.size());
    qelt::ws::util::serializeHeader(headerOf(s), frame.data());
    std::copy(s.payload.begin(), s.payload.end(), frame.begin() + qelt::ws::kHeaderSize);
    return frame;
}

} // namespace qelt::test
