#pragma once
// Where one HTTP/1.1 request ends in the bytes a connection has received: the request line, the
// header lines up to the empty line, and the body by its Content-Length or by its chunked coding.
// The HTTP server reads a whole request with it before a worker takes the request, and bounds the
// head and the body while they arrive (a chunked body is counted as it is decoded).
//
// Its reading is the one that counts: a request it does not find well framed by RFC 9112 (a line
// not ended by CRLF, a field name that is no token or has white space before its colon, a control
// character in a field value, Content-Length values that differ or are no number, a
// Transfer-Encoding together with a Content-Length or whose last coding is not chunked, a broken
// chunk) is Malformed and is answered without the HTTP library ever seeing it; so is what the
// library would refuse before any route runs (another major version of HTTP, a method it does
// not know, a request line or a header line over its line bound). A request it finds whole is
// handed to the library in a form the library cannot read otherwise: a Content-Length request as
// it arrived (its lengths agree, and it has no Transfer-Encoding), a chunked one as plainRequest()
// rewrites it, and either with a later HTTP/1 minor version named 1.1 (asHttp11()). Its verdict
// depends on the bytes alone, not on how they arrived: each check is made at the byte (or the
// line end) that decides it. Pure: no I/O, no threads.

#include <cstddef>
#include <cstdint>

namespace qelt::http {

class HttpRequestFramer {
public:
    enum class Status {
        NeedMore,        // the request has not fully arrived
        Complete,        // requestBytes() bytes are the whole request
        HeadTooLarge,    // the request line and headers (or the trailer fields) passed the head limit
        BodyTooLarge,    // the body (its Content-Length, or its chunks so far) passed the body limit
        Malformed,       // not well framed: requestBytes() bytes reach the line or byte that broke it
        CodingUnknown,   // a transfer coding other than chunked comes before the chunked one
        // By its request line (requestBytes() bytes):
        VersionUnsupported, // an HTTP major version other than 1
        MethodUnknown,      // a method the HTTP library does not read
        TargetTooLong,      // the request line passed the line limit
    };

    // The HTTP library's bound of one request line or header line, with its CRLF [bytes].
    static constexpr std::size_t kMaxLineBytes = 8192;

    HttpRequestFramer(std::size_t maxHeadBytes, std::size_t maxBodyBytes, std::size_t maxLineBytes = kMaxLineBytes);

    // Starts a new request.
    void reset();
    // Looks at the request's bytes received so far: `data` starts at the request's first byte
    // and holds every byte given before (it only grows between calls until reset()).
    Status feed(char const* data, std::size_t size);

    bool headComplete() const { return m_headBytes != 0; }
    std::size_t headBytes() const { return m_headBytes; }
    // Bytes of the request, once Complete or Malformed, or refused by its request line.
    std::size_t requestBytes() const { return m_requestBytes; }
    bool chunked() const { return m_chunked; }
    // The head has a Content-Length (neither it nor chunked: the body is empty).
    bool hasLength() const { return m_seenLength; }
    uint64_t contentLength() const { return m_contentLength; }
    // The client waits for "100 Continue" before it sends the body.
    bool expectsContinue() const { return m_expectsContinue; }
    // The head has an Expect field (whatever it asks): the server answers it itself.
    bool hasExpect() const { return m_hasExpect; }
    // Body bytes so far (decoded when chunked).
    uint64_t bodyBytes() const { return m_bodyBytes; }

    // A Complete chunked request as the HTTP library is to read it: the request line and the
    // header lines without Transfer-Encoding, a Content-Length of the decoded body, and that body;
    // the trailer fields are dropped. It is plainBytes() long, written to `out`; `data` is what
    // the Complete feed() looked at.
    std::size_t plainBytes() const;
    void plainRequest(char const* data, char* out) const;
    // RFC 9110 2.5: a request of a later HTTP/1 minor version is read as HTTP/1.1, the latest one
    // the library knows. Rewrites the version of the request that starts at `request` (as it
    // arrived, or as plainRequest() wrote it) in place.
    void asHttp11(char* request) const;

private:
    enum class State {
        Head,
        LengthBody,
        ChunkSize,    // the hexadecimal digits of a chunk's size
        ChunkSizeEnd, // after the digits: white space, ';' or the line end
        ChunkExt,     // a chunk extension, up to the line end
        ChunkSizeLf,
        ChunkData,
        ChunkDataCr,
        ChunkDataLf,
        Trailer,
        // Verdicts, kept until reset().
        Done,
        Failed,
        TooLarge,
        HeadFailed,
        Unknown,
        Version,
        Method,
        LongTarget,
    };

    enum class Line { None, TooLong, LineTooLong, BareLf, Whole };
    // The line from m_scanned on, once its '\n' is here, it ends within `limit` bytes from `from`
    // (TooLong) and it is at most `lineLimit` bytes long (LineTooLong); `begin`..`end` without its
    // CRLF. Where both bounds fall at the same byte, TooLong.
    Line takeLine(char const* data, std::size_t size, std::size_t from, std::size_t limit, std::size_t lineLimit,
                  char const*& begin, char const*& end);
    Status scanHead(char const* data, std::size_t size);
    Status scanChunks(char const* data, std::size_t size);
    Status scanTrailer(char const* data, std::size_t size);
    // The head is whole: how its framing fields say the body is framed.
    Status endOfHead();
    // NeedMore for a request line the library reads; otherwise the verdict on it.
    Status requestLine(char const* begin, char const* end);
    bool headerLine(char const* begin, char const* end, std::size_t lineBytes);
    bool contentLengthValue(char const* begin, char const* end);
    bool transferCodings(char const* begin, char const* end);
    Status fail(std::size_t at);
    Status refuse(State state, Status status);

    std::size_t m_maxHeadBytes;
    std::size_t m_maxBodyBytes;
    std::size_t m_maxLineBytes;
    State m_state = State::Head;
    std::size_t m_scanned = 0;      // bytes looked at [bytes]
    std::size_t m_lineStart = 0;    // where the chunk-size line, or the trailer fields, began [bytes]
    std::size_t m_headBytes = 0;
    std::size_t m_requestBytes = 0;
    bool m_requestLine = true;      // the next line is the request line
    bool m_http10 = false;
    std::size_t m_laterMinorAt = 0; // where a later HTTP/1 minor version's digit is (0: none)
    bool m_chunked = false;
    bool m_seenLength = false;
    bool m_seenExpect = false;
    bool m_hasExpect = false;
    bool m_expectsContinue = false;
    // Transfer codings of every Transfer-Encoding field, in order.
    std::size_t m_codings = 0;
    std::size_t m_chunkedCodings = 0;
    bool m_lastChunked = false;
    std::size_t m_codingLineBytes = 0; // Transfer-Encoding lines of the head, with their CRLF [bytes]
    uint64_t m_contentLength = 0;
    uint64_t m_bodyBytes = 0;
    uint64_t m_chunkLeft = 0;       // bytes of the current chunk still to come, or its size so far
    uint64_t m_codingBytes = 0;     // bytes of chunk-size lines and chunk ends [bytes]
};

} // namespace qelt::http
