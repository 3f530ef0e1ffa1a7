#pragma once
// Where one HTTP/1.1 request ends in the bytes a connection has received: the request line, the
// header lines up to the empty line, and the body by its Content-Length or by its chunked coding.
// The HTTP server reads a whole request with it before a worker takes the request, and bounds the
// head and the body while they arrive (a chunked body is counted as it is decoded).
//
// It reads lines as the HTTP library does (split at '\n'; a header line counts only when it ends
// in "\r\n"; the head ends at a line that is just "\r\n"; of a repeated header the first one
// counts), so both find the same request. Pure: no I/O, no threads.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qelt::http {

class HttpRequestFramer {
public:
    enum class Status {
        NeedMore,     // the request has not fully arrived
        Complete,     // requestBytes() bytes are the whole request
        HeadTooLarge, // the request line and headers passed the head limit
        BodyTooLarge, // the body (its Content-Length, or its chunks so far) passed the body limit
        Malformed,    // the chunked coding broke its framing: requestBytes() bytes can be answered
    };

    HttpRequestFramer(std::size_t maxHeadBytes, std::size_t maxBodyBytes);

    // Starts a new request.
    void reset();
    // Looks at the request's bytes received so far: `data` starts at the request's first byte
    // and holds every byte given before (it only grows between calls until reset()).
    Status feed(char const* data, std::size_t size);

    bool headComplete() const { return m_state != State::Head; }
    std::size_t headBytes() const { return m_headBytes; }
    // Bytes of the request, once Complete or Malformed.
    std::size_t requestBytes() const { return m_requestBytes; }
    bool chunked() const { return m_chunked; }
    uint64_t contentLength() const { return m_contentLength; }
    // The client waits for "100 Continue" before it sends the body.
    bool expectsContinue() const { return m_expectsContinue; }
    // Body bytes so far (decoded when chunked).
    uint64_t bodyBytes() const { return m_bodyBytes; }

private:
    enum class State { Head, LengthBody, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Failed, TooLarge };

    Status scanHead(char const* data, std::size_t size);
    Status scanChunks(char const* data, std::size_t size);
    Status scanChunkLines(char const* data, std::size_t size);
    void headerLine(char const* begin, char const* end);
    // The line that starts at m_scanned, without its '\n'; false while its end has not arrived.
    bool nextLine(char const* data, std::size_t size, std::size_t& lineEnd) const;

    std::size_t m_maxHeadBytes;
    std::size_t m_maxBodyBytes;
    State m_state = State::Head;
    std::size_t m_scanned = 0;      // bytes looked at [bytes]
    bool m_requestLine = true;      // the next line is the request line
    std::size_t m_headBytes = 0;
    std::size_t m_requestBytes = 0;
    bool m_chunked = false;
    bool m_seenLength = false;
    bool m_seenCoding = false;
    bool m_seenExpect = false;
    bool m_expectsContinue = false;
    uint64_t m_contentLength = 0;
    uint64_t m_bodyBytes = 0;
    uint64_t m_chunkLeft = 0;       // bytes of the current chunk still to come
};

} // namespace qelt::http
