// Fuzz target of the HTTP server's request framer: any bytes, fed whole and in growing pieces of
// an input-chosen step, give a verdict without reading past them; a request found whole is the
// same request whichever way its bytes came, and lies within the bytes and the limits.
//
// Input: step (u8, the piece size of the second feed), then the received bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qelt/http/http_request_framer.h"

namespace {

using qelt::http::HttpRequestFramer;
using Status = HttpRequestFramer::Status;

constexpr std::size_t kHead = 512;
constexpr std::size_t kBody = 256;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    std::size_t const step = 1 + data[0] % 64;
    char const* const bytes = reinterpret_cast<char const*>(data + 1);
    std::size_t const length = size - 1;

    HttpRequestFramer whole(kHead, kBody);
    Status const verdict = whole.feed(bytes, length);
    if (verdict == Status::Complete || verdict == Status::Malformed) {
        require(whole.requestBytes() <= length);
        require(whole.headBytes() <= whole.requestBytes());
        require(whole.headBytes() <= kHead);
    }
    if (verdict == Status::Complete) {
        require(whole.bodyBytes() <= kBody);
    }

    HttpRequestFramer pieces(kHead, kBody);
    Status last = Status::NeedMore;
    std::size_t fed = 0;
    while (last == Status::NeedMore && fed < length) {
        fed = fed + step < length ? fed + step : length;
        last = pieces.feed(bytes, fed);
    }
    if (last == Status::Complete) {
        // A prefix that holds a whole request holds the same one in any longer run of bytes.
        require(verdict == Status::Complete);
        require(pieces.requestBytes() == whole.requestBytes());
        require(pieces.requestBytes() <= fed);
    }
    return 0;
}
