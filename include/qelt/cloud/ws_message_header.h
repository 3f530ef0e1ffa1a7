#pragma once
// The frame of the cloud link: one binary websocket message per frame, a fixed 40-byte header
// followed by the payload. Multi-byte fields are big-endian on the wire; the record holds host
// order. Pure functions only: no threads, no I/O.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qelt/cloud/crc32c.h"

namespace qelt {

// Payload type of a frame. A message may start as JSON and go on as binary in one stream.
enum class DataTypeE : uint8_t { JSON = 1, Binary = 2 };

namespace ws {

inline constexpr std::size_t kHeaderSize = 40;                  // [bytes]
inline constexpr uint32_t kMaxSendPayload = 65536;              // payload of one frame the station sends [bytes]
inline constexpr uint32_t kMaxReceivePayload = 16u * 1024 * 1024; // payload of one frame accepted [bytes]
inline constexpr uint8_t kPriorityJson = 128;
inline constexpr uint8_t kPriorityFile = 0;

// Bits of the flags field; the bits not named here are 0 on send and ignored on receipt.
namespace flags {
inline constexpr uint16_t Request = 0x01;
inline constexpr uint16_t Response = 0x02;
inline constexpr uint16_t Chunk = 0x04;
inline constexpr uint16_t Last = 0x08;
inline constexpr uint16_t File = 0x10;
inline constexpr uint16_t Notification = 0x40;
inline constexpr uint16_t Compressed = 0x80;
} // namespace flags

struct WSMessageHeader {
    uint32_t version = 1;     // never examined on receipt
    uint32_t streamId = 0;
    uint32_t sequence = 0;    // position in the message; the receiver orders by it
    uint32_t totalChunks = 0; // 0: not announced
    uint32_t chunkIndex = 0;  // as the sender counted; ignored on receipt
    uint32_t payloadSize = 0; // payload of this frame [bytes]
    uint32_t totalSize = 0;   // whole message payload, after compression [bytes]
    uint16_t flags = 0;
    uint8_t dataType = 0;     // DataTypeE
    uint8_t priority = 0;     // informational on receipt
    uint32_t status = 0;      // stl::ErrorE number in the first frame of a response
    uint32_t crc = 0;         // CRC-32C of wire bytes 0..35
};

namespace util {

// Writes the 40-byte image; the record's crc is not read but computed over the first 36 bytes.
void serializeHeader(WSMessageHeader const& header, uint8_t* out);
// Reads 40 bytes; true when the stored CRC matches (the record then holds every field, crc
// included); false otherwise, and the record is not to be used.
bool deserializeHeader(uint8_t const* in, WSMessageHeader& header);
// Frames needed for a message of `size` payload bytes: 1 for 0, else size / 64 KiB rounded up.
uint32_t calculateChunkCount(uint32_t size);
// Stream id of a new request of the station: a process-wide counter from 1 (wraps unhandled).
uint32_t generateStreamId();

} // namespace util

namespace compress {

// The compressed-payload format: u32 little-endian uncompressed length, then one zlib stream.
// Empty result: send the data uncompressed (too short, did not shrink, or zlib failed).
std::vector<uint8_t> deflate(uint8_t const* data, std::size_t length);
// The uncompressed bytes, or empty on any failure (bad prefix, zlib error, length mismatch).
std::vector<uint8_t> inflate(uint8_t const* data, std::size_t length);
// The uncompressed length a compressed payload announces in its first 4 bytes; 0 when it holds
// fewer [bytes].
uint32_t announcedSize(uint8_t const* data, std::size_t length);

inline constexpr std::size_t kMinDeflateInput = 64;                 // [bytes]
inline constexpr uint32_t kMaxInflatedSize = 64u * 1024 * 1024;    // [bytes]

} // namespace compress

} // namespace ws
} // namespace qelt
