// Fuzz target of the cloud link's receive side: the byte stream is cut into frames and each frame
// is routed to the station's request streams or to the handler of the cloud's requests. The input
// is a list of pieces, each a sealed frame (built with its CRC), a run of raw bytes or a header
// that announces more than 16 MiB; the stream is fed in receive calls of an input-chosen size.
// Every delivered frame has a valid header and exactly its announced length; with sealed frames
// only, the frames come out exactly as they went in, in order, and nothing is skipped. The frames
// that come out do not depend on the cut: the same stream fed in one call gives the same frames.
// Skipped bytes are logged once per run: a run ends only at a valid header or when the buffer is
// cleared.
//
// Input: feed size (u16 LE), then pieces: kind (u8: 0-5 frame, 6 raw bytes, 7 oversized header),
// and for a frame stream id (u8), flags (u8), data type (u8), status (u8), payload length (u8)
// and the payload; for raw bytes their count (u8) and the bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fuzz_input.h"
#include "qelt/cloud/wire_log.h"
#include "qelt/cloud/ws_frame_receiver.h"
#include "qelt/cloud/ws_stream_manager.h"

namespace {

using namespace qelt::ws;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

std::size_t g_runLines = 0; // "Invalid message header CRC, skipped %llu bytes"

void countLine(qelt::wire::LogLevel, char const* format, va_list)
{
    std::string const text(format);
    g_runLines += text.rfind("Invalid message header CRC", 0) == 0 ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    qelt::fuzz::FuzzInput in(data, size);
    std::size_t const feedSize = 1 + in.u16le() % 70000;
    std::vector<uint8_t> stream;
    std::vector<std::vector<uint8_t>> sealed;
    bool onlySealed = true;

    WSStreamManager manager;
    auto const open = manager.createStream(); // one request of the station, so answers can match it
    while (in.remaining() > 0 && sealed.size() < 200) {
        uint8_t const kind = in.u8() % 8;
        if (kind <= 5) {
            WSMessageHeader h;
            h.streamId = open->streamId() + in.u8() % 3;
            h.flags = in.u8();
            h.dataType = in.u8() % 3;
            h.status = in.u8();
            h.totalChunks = 1;
            std::vector<uint8_t> const payload = in.bytes(in.u8());
            h.payloadSize = static_cast<uint32_t>(payload.size());
            h.totalSize = h.payloadSize;
            std::vector<uint8_t> frame(kHeaderSize + payload.size());
            util::serializeHeader(h, frame.data());
            std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
            stream.insert(stream.end(), frame.begin(), frame.end());
            sealed.push_back(std::move(frame));
        } else if (kind == 6) {
            std::vector<uint8_t> const raw = in.bytes(in.u8());
            stream.insert(stream.end(), raw.begin(), raw.end());
            onlySealed = onlySealed && raw.empty();
        } else {
            WSMessageHeader h;
            h.payloadSize = kMaxReceivePayload + 1 + in.u8();
            uint8_t header[kHeaderSize];
            util::serializeHeader(h, header);
            stream.insert(stream.end(), header, header + kHeaderSize);
            onlySealed = false;
        }
    }

    g_runLines = 0;
    qelt::wire::setLogger(&countLine);
    std::size_t unmatched = 0;
    manager.setOnUnmatchedMessage([&unmatched](WSMessageHeader const&, uint8_t const*, std::size_t) { ++unmatched; });
    std::vector<std::vector<uint8_t>> delivered;
    WSFrameReceiver receiver;
    for (std::size_t at = 0; at < stream.size(); at += feedSize) {
        std::size_t const n = std::min(feedSize, stream.size() - at);
        receiver.feed(stream.data() + at, n, [&](uint8_t const* frame, std::size_t length) {
            WSMessageHeader h;
            require(length >= kHeaderSize && util::deserializeHeader(frame, h));
            require(length == kHeaderSize + h.payloadSize && length <= WSFrameReceiver::kCapacity);
            delivered.emplace_back(frame, frame + length);
            manager.processMessage(frame, length);
        });
        require(receiver.buffered() <= WSFrameReceiver::kCapacity);
    }
    if (onlySealed) {
        require(delivered == sealed);
        require(receiver.buffered() == 0);
        require(receiver.skippedBytes() == 0);
    }
    require(unmatched <= delivered.size());
    // A run ends at a valid header (a delivered frame, an oversized header, or the one still
    // waiting for its payload) or at the clear: one line each at most, none per skipped byte.
    receiver.clear();
    qelt::wire::setLogger(nullptr);
    require(g_runLines <= delivered.size() + receiver.oversizedHeaders() + 2);

    WSFrameReceiver whole;
    std::vector<std::vector<uint8_t>> wholeDelivered;
    whole.feed(stream.data(), stream.size(), [&](uint8_t const* frame, std::size_t length) {
        wholeDelivered.emplace_back(frame, frame + length);
    });
    require(wholeDelivered == delivered);
    require(whole.oversizedHeaders() == receiver.oversizedHeaders());
    return 0;
}
