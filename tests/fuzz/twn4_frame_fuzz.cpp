// Fuzz target of the TWN4 answer-frame decoder: any byte stream, fed byte by byte, must never
// yield a payload longer than the limit or one that differs from its length field, and a
// refused frame leaves nothing behind.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/rfid/serial/twn4_protocol.h"
#include "log/logger.h"

using stl::driver::rfid::TWN4FrameDecoder;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    TWN4FrameDecoder decoder;
    for (size_t i = 0; i < size; ++i) {
        switch (decoder.feed(data[i])) {
        case TWN4FrameDecoder::ResultE::Complete:
            if (decoder.payload().size() != decoder.length() || decoder.length() > TWN4FrameDecoder::kMaxPayload) {
                std::abort();
            }
            decoder.reset();
            break;
        case TWN4FrameDecoder::ResultE::CheckMismatch:
            if (!decoder.payload().empty()) {
                std::abort();
            }
            decoder.reset();
            break;
        case TWN4FrameDecoder::ResultE::TooLong:
            if (decoder.length() <= TWN4FrameDecoder::kMaxPayload || !decoder.payload().empty()) {
                std::abort();
            }
            decoder.reset();
            break;
        case TWN4FrameDecoder::ResultE::NeedMore:
        case TWN4FrameDecoder::ResultE::Stray:
            if (decoder.payload().size() > TWN4FrameDecoder::kMaxPayload) {
                std::abort();
            }
            break;
        }
    }
    return 0;
}
