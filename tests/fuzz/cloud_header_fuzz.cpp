// Fuzz target of the cloud link's frame header and compressed payloads. The input gives the twelve
// header fields; the target seals them with their CRC, so the decoder's field reading is reached:
// a sealed header must decode to the same fields and re-encode to the same bytes, and the same
// header with one byte changed must be refused. The input's own first 40 bytes, read as a header,
// are accepted exactly when their CRC field is the CRC-32C of the 36 bytes before it. The rest of
// the input is offered to inflate, which must give nothing or exactly the length it announces.
//
// Input: version, stream id, sequence, total, chunk index, payload size, total size (u32 LE each),
// flags (u16 LE), data type, priority, status (u32 LE), spoil position and value, then the rest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/fuzz_input.h"
#include "qelt/cloud/crc32c.h"
#include "qelt/cloud/ws_message_header.h"

namespace {

using namespace qelt::ws;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

uint32_t be32(uint8_t const* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    qelt::fuzz::FuzzInput in(data, size);
    WSMessageHeader h;
    h.version = in.u32le();
    h.streamId = in.u32le();
    h.sequence = in.u32le();
    h.totalChunks = in.u32le();
    h.chunkIndex = in.u32le();
    h.payloadSize = in.u32le();
    h.totalSize = in.u32le();
    h.flags = in.u16le();
    h.dataType = in.u8();
    h.priority = in.u8();
    h.status = in.u32le();
    uint8_t const spoilAt = in.u8() % kHeaderSize;
    uint8_t const spoilXor = in.u8();

    uint8_t image[kHeaderSize];
    util::serializeHeader(h, image);
    require(be32(image + 36) == crc32c(0, image, 36));
    WSMessageHeader back;
    require(util::deserializeHeader(image, back));
    require(back.version == h.version && back.streamId == h.streamId && back.sequence == h.sequence &&
            back.totalChunks == h.totalChunks && back.chunkIndex == h.chunkIndex && back.payloadSize == h.payloadSize &&
            back.totalSize == h.totalSize && back.flags == h.flags && back.dataType == h.dataType &&
            back.priority == h.priority && back.status == h.status && back.crc == be32(image + 36));
    uint8_t again[kHeaderSize];
    util::serializeHeader(back, again);
    require(std::memcmp(image, again, kHeaderSize) == 0);
    if (spoilXor != 0) {
        image[spoilAt] ^= spoilXor;
        require(!util::deserializeHeader(image, back));
    }

    if (size >= kHeaderSize) {
        bool const valid = crc32c(0, data, 36) == be32(data + 36);
        require(util::deserializeHeader(data, back) == valid);
    }

    std::vector<uint8_t> const rest = in.rest();
    std::vector<uint8_t> const plain = compress::inflate(rest.data(), rest.size());
    if (!plain.empty()) {
        uint32_t const announced = rest[0] | rest[1] << 8 | rest[2] << 16 | static_cast<uint32_t>(rest[3]) << 24;
        require(plain.size() == announced);
    }
    std::vector<uint8_t> const packed = compress::deflate(rest.data(), rest.size());
    if (!packed.empty()) {
        require(packed.size() < rest.size());
        require(compress::inflate(packed.data(), packed.size()) == rest);
    }
    return 0;
}
