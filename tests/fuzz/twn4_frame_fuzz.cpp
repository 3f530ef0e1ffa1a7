// Fuzz target of the TWN4 answer-frame decoder. The input mostly describes answers that the target
// frames itself (line noise before the start byte, the big-endian length, the payload, the XOR check
// byte), sometimes with one field spoiled (check byte, a length above the limit); some inputs are
// fed unchanged. Fed byte by byte, a sound frame must give back exactly its payload at its last byte,
// a spoiled one must be refused at the byte that shows it and leave nothing behind, and no stream
// may yield a payload longer than the limit or one that differs from its length field.
//
// Input: a mode byte (bit 0: raw bytes; bit 1: spoil; bit 2: which; bits 3..4: noise bytes), then
// per frame a length byte and that many payload bytes, or the raw stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "drivers/rfid/serial/twn4_protocol.h"
#include "support/fuzz_input.h"
#include "log/logger.h"

using stl::driver::rfid::TWN4FrameDecoder;

namespace {

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void checkRaw(uint8_t const* data, std::size_t size)
{
    TWN4FrameDecoder decoder;
    for (std::size_t i = 0; i < size; ++i) {
        switch (decoder.feed(data[i])) {
        case TWN4FrameDecoder::ResultE::Complete:
            require(decoder.payload().size() == decoder.length() && decoder.length() <= TWN4FrameDecoder::kMaxPayload);
            decoder.reset();
            break;
        case TWN4FrameDecoder::ResultE::CheckMismatch:
            require(decoder.payload().empty());
            decoder.reset();
            break;
        case TWN4FrameDecoder::ResultE::TooLong:
            require(decoder.length() > TWN4FrameDecoder::kMaxPayload && decoder.payload().empty());
            decoder.reset();
            break;
        case TWN4FrameDecoder::ResultE::NeedMore:
        case TWN4FrameDecoder::ResultE::Stray:
            require(decoder.payload().size() <= TWN4FrameDecoder::kMaxPayload);
            break;
        }
    }
}

// One framed answer fed to a fresh decoder, byte by byte.
void checkFrame(std::vector<uint8_t> const& noise, std::vector<uint8_t> const& payload, bool spoil, bool tooLong)
{
    using ResultE = TWN4FrameDecoder::ResultE;
    std::size_t const length = tooLong ? TWN4FrameDecoder::kMaxPayload + 1 + payload.size() : payload.size();
    std::vector<uint8_t> frame = noise;
    frame.push_back(stl::driver::rfid::TWN4_STX);
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(static_cast<uint8_t>(length & 0xFF));
    uint8_t check = static_cast<uint8_t>((length >> 8) ^ (length & 0xFF));
    for (uint8_t b : payload) {
        frame.push_back(b);
        check ^= b;
    }
    frame.push_back(spoil ? static_cast<uint8_t>(check ^ 0x5A) : check);

    TWN4FrameDecoder decoder;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        ResultE const result = decoder.feed(frame[i]);
        if (i < noise.size()) {
            require(result == ResultE::Stray);
            continue;
        }
        std::size_t const at = i - noise.size(); // position within the frame
        if (tooLong && at == 2) {
            // Refused at the second length byte, before any payload is read.
            require(result == ResultE::TooLong && decoder.payload().empty() && decoder.length() == length);
            return;
        }
        if (i + 1 < frame.size()) {
            require(result == ResultE::NeedMore);
            continue;
        }
        if (spoil) {
            require(result == ResultE::CheckMismatch && decoder.payload().empty());
            require(decoder.receivedCheck() == static_cast<uint8_t>(check ^ 0x5A) && decoder.computedCheck() == check);
        } else {
            require(result == ResultE::Complete && decoder.payload() == payload && decoder.length() == payload.size());
        }
    }
    // The station's own framing of the payload is the same frame.
    if (!spoil && !tooLong) {
        std::vector<uint8_t> const own = stl::driver::rfid::twn4Frame(payload.data(), payload.size());
        require(own.size() + noise.size() == frame.size() &&
                std::equal(own.begin(), own.end(), frame.begin() + static_cast<std::ptrdiff_t>(noise.size())));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    qelt::fuzz::FuzzInput in(data, size);
    uint8_t const mode = in.u8();
    if ((mode & 1) != 0) {
        std::vector<uint8_t> const raw = in.rest();
        checkRaw(raw.data(), raw.size());
        return 0;
    }
    bool const spoil = (mode & 2) != 0;
    bool const tooLong = spoil && (mode & 4) != 0;
    std::vector<uint8_t> noise;
    for (int i = 0; i < ((mode >> 3) & 3); ++i) {
        uint8_t const b = in.u8();
        noise.push_back(b == stl::driver::rfid::TWN4_STX ? static_cast<uint8_t>(0x0D) : b);
    }
    std::vector<uint8_t> stream;
    while (in.remaining() > 0) {
        std::vector<uint8_t> const payload = in.bytes(in.u8());
        checkFrame(noise, payload, spoil && !tooLong, tooLong);
        std::vector<uint8_t> const frame = stl::driver::rfid::twn4Frame(payload.data(), payload.size());
        stream.insert(stream.end(), noise.begin(), noise.end());
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    // Sound frames back to back, each with its noise: one payload per frame, in order.
    TWN4FrameDecoder decoder;
    qelt::fuzz::FuzzInput again(data, size);
    again.u8();
    for (int i = 0; i < ((mode >> 3) & 3); ++i) {
        again.u8();
    }
    for (uint8_t b : stream) {
        TWN4FrameDecoder::ResultE const result = decoder.feed(b);
        if (result == TWN4FrameDecoder::ResultE::Complete) {
            std::vector<uint8_t> const payload = again.bytes(again.u8());
            require(decoder.payload() == payload);
            decoder.reset();
        } else {
            require(result == TWN4FrameDecoder::ResultE::NeedMore || result == TWN4FrameDecoder::ResultE::Stray);
        }
    }
    require(decoder.stage() == TWN4FrameDecoder::StageE::Start);
    checkRaw(stream.data(), stream.size());
    return 0;
}
