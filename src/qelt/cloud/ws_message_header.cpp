#include "qelt/cloud/ws_message_header.h"

#include <atomic>

#include <zlib.h>

namespace qelt::ws {

namespace {

void put32(uint8_t* out, uint32_t value)
{
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

uint32_t get32(uint8_t const* in)
{
    return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
           static_cast<uint32_t>(in[2]) << 8 | static_cast<uint32_t>(in[3]);
}

std::atomic<uint32_t> g_nextStreamId{1};

} // namespace

namespace util {

void serializeHeader(WSMessageHeader const& header, uint8_t* out)
{
    put32(out + 0, header.version);
    put32(out + 4, header.streamId);
    put32(out + 8, header.sequence);
    put32(out + 12, header.totalChunks);
    put32(out + 16, header.chunkIndex);
    put32(out + 20, header.payloadSize);
    put32(out + 24, header.totalSize);
    out[28] = static_cast<uint8_t>(header.flags >> 8);
    out[29] = static_cast<uint8_t>(header.flags);
    out[30] = header.dataType;
    out[31] = header.priority;
    put32(out + 32, header.status);
    put32(out + 36, crc32c(0, out, 36));
}

bool deserializeHeader(uint8_t const* in, WSMessageHeader& header)
{
    uint32_t const stored = get32(in + 36);
    if (crc32c(0, in, 36) != stored) {
        return false;
    }
    header.version = get32(in + 0);
    header.streamId = get32(in + 4);
    header.sequence = get32(in + 8);
    header.totalChunks = get32(in + 12);
    header.chunkIndex = get32(in + 16);
    header.payloadSize = get32(in + 20);
    header.totalSize = get32(in + 24);
    header.flags = static_cast<uint16_t>(in[28] << 8 | in[29]);
    header.dataType = in[30];
    header.priority = in[31];
    header.status = get32(in + 32);
    header.crc = stored;
    return true;
}

uint32_t calculateChunkCount(uint32_t size)
{
    if (size == 0) {
        return 1;
    }
    return size / kMaxSendPayload + (size % kMaxSendPayload != 0 ? 1 : 0);
}

uint32_t generateStreamId() { return g_nextStreamId.fetch_add(1); }

} // namespace util

namespace compress {

std::vector<uint8_t> deflate(uint8_t const* data, std::size_t length)
{
    if (data == nullptr || length < kMinDeflateInput || length > 0xFFFFFFFFu) {
        return {};
    }
    uLongf bound = compressBound(static_cast<uLong>(length));
    std::vector<uint8_t> out(4 + bound);
    out[0] = static_cast<uint8_t>(length);
    out[1] = static_cast<uint8_t>(length >> 8);
    out[2] = static_cast<uint8_t>(length >> 16);
    out[3] = static_cast<uint8_t>(length >> 24);
    if (compress2(out.data() + 4, &bound, data, static_cast<uLong>(length), Z_DEFAULT_COMPRESSION) != Z_OK) {
        return {};
    }
    if (4 + static_cast<std::size_t>(bound) >= length) {
        return {};
    }
    out.resize(4 + bound);
    return out;
}

uint32_t announcedSize(uint8_t const* data, std::size_t length)
{
    if (data == nullptr || length < 4) {
        return 0;
    }
    return static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 | static_cast<uint32_t>(data[2]) << 16 |
        static_cast<uint32_t>(data[3]) << 24;
}

std::vector<uint8_t> inflate(uint8_t const* data, std::size_t length)
{
    if (data == nullptr || length <= 4) {
        return {};
    }
    uint32_t const expected = announcedSize(data, length);
    if (expected == 0 || expected > kMaxInflatedSize) {
        return {};
    }
    std::vector<uint8_t> out(expected);
    uLongf produced = expected;
    if (uncompress(out.data(), &produced, data + 4, static_cast<uLong>(length - 4)) != Z_OK || produced != expected) {
        return {};
    }
    return out;
}

} // namespace compress

} // namespace qelt::ws
