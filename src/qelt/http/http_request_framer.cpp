#include "qelt/http/http_request_framer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <strings.h>

#include "stl/hex.h"

namespace qelt::http {

namespace {

constexpr std::size_t kMaxChunkLineBytes = 1024; // a chunk-size line with its extensions [bytes]

// The methods the HTTP library reads a request of (others it refuses before any route).
constexpr char const* kMethods[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

// The bytes of RFC 9110 tokens (field names, methods, codings).
struct TokenBytes {
    bool token[256] = {};
    constexpr TokenBytes()
    {
        for (int c = 0; c < 256; ++c) {
            bool const alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool special = false;
            for (char const* s = "!#$%&'*+-.^_`|~"; *s != '\0'; ++s) {
                special = special || c == *s;
            }
            token[c] = alnum || special;
        }
    }
};
constexpr TokenBytes kTokenBytes;

bool tokenByte(char c)
{
    return kTokenBytes.token[static_cast<unsigned char>(c)];
}

// A byte of a field value: field-vchar, SP or HTAB, no other control character (CR, LF and NUL
// among them).
bool valueByte(char c)
{
    auto const u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u != 0x7f) || u == '\t';
}

// [p, end) holds no byte below `lowest` (but HTAB where `tab`) and no DEL. Every byte of every
// head is looked at: eight at a time, and one by one only in a word that has a byte below
// `lowest` or a DEL (a tab, mostly).
bool noControl(char const* p, char const* end, unsigned char lowest, bool tab)
{
    auto const good = [lowest, tab](char c) {
        auto const u = static_cast<unsigned char>(c);
        return (u >= lowest && u != 0x7f) || (tab && u == '\t');
    };
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
        uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        uint64_t const del = word ^ (0x7f * kOnes);
        // Some byte is below `lowest` (at most 128), or some byte is DEL.
        if (((((word - lowest * kOnes) & ~word) | ((del - kOnes) & ~del)) & kHighs) != 0) {
            for (int i = 0; i < 8; ++i) {
                if (!good(p[i])) {
                    return false;
                }
            }
        }
    }
    for (; p < end; ++p) {
        if (!good(*p)) {
            return false;
        }
    }
    return true;
}

bool valueBytes(char const* p, char const* end)
{
    return noControl(p, end, 0x20, true);
}

bool spaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}

bool digit(char c)
{
    return c >= '0' && c <= '9';
}

bool equalsNoCase(char const* begin, char const* end, char const* word)
{
    std::size_t const length = std::strlen(word);
    return static_cast<std::size_t>(end - begin) == length && ::strncasecmp(begin, word, length) == 0;
}

char const* skipSpace(char const* p, char const* end)
{
    while (p < end && spaceOrTab(*p)) {
        ++p;
    }
    return p;
}

// A field line "name: value" (without its CRLF): the name is a token right before the colon, the
// value holds no control character. `value`..`valueEnd` is the value without white space around.
bool fieldLine(char const* begin, char const* end, char const*& nameEnd, char const*& value, char const*& valueEnd)
{
    char const* const p = static_cast<char const*>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
    if (p == nullptr || p == begin) {
        return false;
    }
    for (char const* q = begin; q < p; ++q) {
        if (!tokenByte(*q)) {
            return false;
        }
    }
    if (!valueBytes(p + 1, end)) {
        return false;
    }
    nameEnd = p;
    value = skipSpace(p + 1, end);
    valueEnd = end;
    while (valueEnd > value && spaceOrTab(valueEnd[-1])) {
        --valueEnd;
    }
    return true;
}

} // namespace

HttpRequestFramer::HttpRequestFramer(std::size_t maxHeadBytes, std::size_t maxBodyBytes, std::size_t maxLineBytes)
    : m_maxHeadBytes(maxHeadBytes), m_maxBodyBytes(maxBodyBytes), m_maxLineBytes(maxLineBytes)
{
}

void HttpRequestFramer::reset()
{
    *this = HttpRequestFramer(m_maxHeadBytes, m_maxBodyBytes, m_maxLineBytes);
}

HttpRequestFramer::Status HttpRequestFramer::fail(std::size_t at)
{
    m_requestBytes = at;
    m_state = State::Failed;
    return Status::Malformed;
}

HttpRequestFramer::Status HttpRequestFramer::refuse(State state, Status status)
{
    m_requestBytes = m_scanned;
    m_state = state;
    return status;
}

HttpRequestFramer::Status HttpRequestFramer::feed(char const* data, std::size_t size)
{
    if (m_state == State::Head) {
        Status const status = scanHead(data, size);
        if (m_state == State::Head || status != Status::NeedMore) {
            return status;
        }
    }
    switch (m_state) {
    case State::Done:
        return Status::Complete;
    case State::Failed:
        return Status::Malformed;
    case State::TooLarge:
        return Status::BodyTooLarge;
    case State::HeadFailed:
        return Status::HeadTooLarge;
    case State::Unknown:
        return Status::CodingUnknown;
    case State::Version:
        return Status::VersionUnsupported;
    case State::Method:
        return Status::MethodUnknown;
    case State::LongTarget:
        return Status::TargetTooLong;
    case State::LengthBody:
        if (size - m_headBytes >= m_contentLength) {
            m_requestBytes = m_headBytes + static_cast<std::size_t>(m_contentLength);
            m_bodyBytes = m_contentLength;
            m_state = State::Done;
            return Status::Complete;
        }
        m_bodyBytes = size - m_headBytes;
        return Status::NeedMore;
    case State::Trailer:
        return scanTrailer(data, size);
    default:
        return scanChunks(data, size);
    }
}

HttpRequestFramer::Line HttpRequestFramer::takeLine(char const* data, std::size_t size, std::size_t from,
                                                   std::size_t limit, std::size_t lineLimit, char const*& begin,
                                                   char const*& end)
{
    // Each line is looked at once its '\n' is here: the verdict falls at the same line however
    // the bytes came. The bytes may reach `bound`, and the bound passed first decides, whether
    // the line's end is here or not.
    std::size_t const headBound = from + limit;
    std::size_t const lineBound = m_scanned + std::min(lineLimit, limit);
    std::size_t const bound = std::min(headBound, lineBound);
    Line const over = headBound <= lineBound ? Line::TooLong : Line::LineTooLong;
    void const* const newline = std::memchr(data + m_scanned, '\n', size - m_scanned);
    if (newline == nullptr) {
        return size > bound ? over : Line::None;
    }
    std::size_t const lineEnd = static_cast<std::size_t>(static_cast<char const*>(newline) - data);
    if (lineEnd + 1 > bound) {
        return over;
    }
    begin = data + m_scanned;
    bool const crlf = lineEnd > m_scanned && data[lineEnd - 1] == '\r';
    m_scanned = lineEnd + 1;
    end = data + lineEnd - 1;
    return crlf ? Line::Whole : Line::BareLf;
}

HttpRequestFramer::Status HttpRequestFramer::scanHead(char const* data, std::size_t size)
{
    for (;;) {
        char const* begin = nullptr;
        char const* end = nullptr;
        switch (takeLine(data, size, 0, m_maxHeadBytes, m_maxLineBytes, begin, end)) {
        case Line::None:
            return Status::NeedMore;
        case Line::LineTooLong:
            if (m_requestLine) {
                m_state = State::LongTarget;
                return Status::TargetTooLong;
            }
            [[fallthrough]]; // a header line over the line limit: its head is too large for the library
        case Line::TooLong:
            m_state = State::HeadFailed;
            return Status::HeadTooLarge;
        case Line::BareLf:
            return fail(m_scanned); // a bare LF ends no line here
        case Line::Whole:
            break;
        }
        if (m_requestLine) {
            m_requestLine = false;
            Status const verdict = requestLine(begin, end);
            if (verdict != Status::NeedMore) {
                return verdict;
            }
        } else if (begin == end) {
            m_headBytes = m_scanned;
            return endOfHead();
        } else if (!headerLine(begin, end, m_scanned - static_cast<std::size_t>(begin - data))) {
            return fail(m_scanned);
        }
    }
}

HttpRequestFramer::Status HttpRequestFramer::requestLine(char const* begin, char const* end)
{
    // method SP request-target SP HTTP-version
    char const* p = begin;
    while (p < end && tokenByte(*p)) {
        ++p;
    }
    char const* const methodEnd = p;
    if (p == begin || p == end || *p != ' ') {
        return fail(m_scanned);
    }
    char const* const target = ++p;
    p = static_cast<char const*>(std::memchr(target, ' ', static_cast<std::size_t>(end - target)));
    if (p == nullptr || p == target || !noControl(target, p, 0x21, false)) {
        return fail(m_scanned);
    }
    // The library splits the target at each '?' and refuses it, having read only this line, when
    // more than two of the pieces are non-empty ("/a?b?c"): refused here alike, so that no request
    // is read two ways.
    std::size_t pieces = 0;
    for (char const* q = target; q < p; ++q) {
        pieces += *q != '?' && (q == target || q[-1] == '?') ? 1 : 0;
    }
    if (pieces > 2) {
        return fail(m_scanned);
    }
    ++p;
    if (end - p != 8 || std::memcmp(p, "HTTP/", 5) != 0 || !digit(p[5]) || p[6] != '.' || !digit(p[7])) {
        return fail(m_scanned);
    }
    // RFC 9110 2.5 and 15.6.6: another major version is not read as HTTP/1 at all; a later minor
    // one is read as the latest the library knows.
    if (p[5] != '1') {
        return refuse(State::Version, Status::VersionUnsupported);
    }
    bool const known = std::any_of(std::begin(kMethods), std::end(kMethods),
                                   [begin, methodEnd](char const* method) {
                                       std::size_t const length = std::strlen(method);
                                       return static_cast<std::size_t>(methodEnd - begin) == length &&
                                           std::memcmp(begin, method, length) == 0; // case-sensitive
                                   });
    if (!known) {
        return refuse(State::Method, Status::MethodUnknown);
    }
    m_http10 = p[7] == '0';
    m_laterMinorAt = p[7] > '1' ? static_cast<std::size_t>(p + 7 - begin) : 0;
    return Status::NeedMore;
}

bool HttpRequestFramer::headerLine(char const* begin, char const* end, std::size_t lineBytes)
{
    char const* nameEnd = nullptr;
    char const* value = nullptr;
    char const* valueEnd = nullptr;
    if (!fieldLine(begin, end, nameEnd, value, valueEnd)) {
        return false;
    }
    switch (nameEnd - begin) {
    case 6:
        if (equalsNoCase(begin, nameEnd, "Expect")) {
            m_hasExpect = true;
            if (!m_seenExpect) {
                m_seenExpect = true;
                m_expectsContinue = equalsNoCase(value, valueEnd, "100-continue");
            }
        }
        break;
    case 14:
        if (equalsNoCase(begin, nameEnd, "Content-Length")) {
            return contentLengthValue(value, valueEnd);
        }
        break;
    case 17:
        if (equalsNoCase(begin, nameEnd, "Transfer-Encoding")) {
            m_codingLineBytes += lineBytes;
            return transferCodings(value, valueEnd);
        }
        break;
    default:
        break;
    }
    return true;
}

bool HttpRequestFramer::contentLengthValue(char const* begin, char const* end)
{
    // 1*DIGIT, or a list of the same number; every Content-Length field gives that number.
    char const* p = begin;
    for (;;) {
        if (p == end || !digit(*p)) {
            return false;
        }
        uint64_t length = 0;
        for (; p < end && digit(*p); ++p) {
            unsigned const d = static_cast<unsigned>(*p - '0');
            if (length > (UINT64_MAX - d) / 10) {
                return false;
            }
            length = length * 10 + d;
        }
        if (m_seenLength && length != m_contentLength) {
            return false;
        }
        m_seenLength = true;
        m_contentLength = length;
        p = skipSpace(p, end);
        if (p == end) {
            return true;
        }
        if (*p != ',') {
            return false;
        }
        p = skipSpace(p + 1, end);
    }
}

bool HttpRequestFramer::transferCodings(char const* begin, char const* end)
{
    // #transfer-coding: codings separated by commas (empty elements skipped), each a token with
    // optional ";" parameters. Several fields are one list in their order.
    std::size_t const before = m_codings;
    char const* p = begin;
    for (;;) {
        char const* comma = static_cast<char const*>(std::memchr(p, ',', static_cast<std::size_t>(end - p)));
        char const* const elementEnd = comma == nullptr ? end : comma;
        char const* const name = skipSpace(p, elementEnd);
        if (name != elementEnd) {
            char const* nameEnd = name;
            while (nameEnd < elementEnd && tokenByte(*nameEnd)) {
                ++nameEnd;
            }
            char const* const rest = skipSpace(nameEnd, elementEnd);
            if (nameEnd == name || (rest != elementEnd && *rest != ';')) {
                return false;
            }
            bool const chunked = rest == elementEnd && equalsNoCase(name, nameEnd, "chunked");
            ++m_codings;
            m_chunkedCodings += chunked ? 1 : 0;
            m_lastChunked = chunked;
        }
        if (comma == nullptr) {
            break;
        }
        p = comma + 1;
    }
    return m_codings > before;
}

HttpRequestFramer::Status HttpRequestFramer::endOfHead()
{
    if (m_codings > 0) {
        // RFC 9112 6.1 and 6.3: with a Content-Length beside it, in an HTTP/1.0 request, or
        // without chunked as its last (and only once applied) coding, the body's length is unknown.
        if (m_seenLength || m_http10 || !m_lastChunked || m_chunkedCodings > 1) {
            return fail(m_headBytes);
        }
        if (m_codings > 1) {
            m_requestBytes = m_headBytes;
            m_state = State::Unknown;
            return Status::CodingUnknown;
        }
        m_chunked = true;
        m_state = State::ChunkSize;
        m_lineStart = m_headBytes;
        return Status::NeedMore;
    }
    if (m_contentLength > m_maxBodyBytes) {
        m_state = State::TooLarge;
        return Status::BodyTooLarge;
    }
    if (m_contentLength > 0) {
        m_state = State::LengthBody;
        return Status::NeedMore;
    }
    m_requestBytes = m_headBytes;
    m_state = State::Done;
    return Status::Complete;
}

HttpRequestFramer::Status HttpRequestFramer::scanChunks(char const* data, std::size_t size)
{
    // Byte by byte (the chunks' data in one step): each check falls at the byte that decides it.
    while (m_scanned < size) {
        if (m_state == State::ChunkData) {
            std::size_t const taken = static_cast<std::size_t>(std::min<uint64_t>(m_chunkLeft, size - m_scanned));
            m_scanned += taken;
            m_bodyBytes += taken;
            m_chunkLeft -= taken;
            if (m_chunkLeft == 0) {
                m_state = State::ChunkDataCr;
            }
            continue;
        }
        if (m_state == State::Trailer) {
            return scanTrailer(data, size);
        }
        char const c = data[m_scanned++];
        // The coding's own bytes are bounded too: at most the head limit beyond the body limit.
        if (++m_codingBytes > m_maxBodyBytes + m_maxHeadBytes) {
            m_state = State::TooLarge;
            return Status::BodyTooLarge;
        }
        bool const sizeLine = m_state == State::ChunkSize || m_state == State::ChunkSizeEnd ||
            m_state == State::ChunkExt || m_state == State::ChunkSizeLf;
        if (sizeLine && m_scanned - m_lineStart > kMaxChunkLineBytes) {
            return fail(m_scanned);
        }
        switch (m_state) {
        case State::ChunkSize: {
            int const value = stl::string::hexToNibble(c);
            if (value >= 0) {
                m_chunkLeft = m_chunkLeft * 16 + static_cast<unsigned>(value);
                if (m_chunkLeft > m_maxBodyBytes - m_bodyBytes) {
                    m_state = State::TooLarge;
                    return Status::BodyTooLarge;
                }
                break;
            }
            if (m_scanned - 1 == m_lineStart) {
                return fail(m_scanned); // chunk-size is 1*HEXDIG
            }
            m_state = State::ChunkSizeEnd;
        }
            [[fallthrough]];
        case State::ChunkSizeEnd:
            if (c == '\r') {
                m_state = State::ChunkSizeLf;
            } else if (c == ';') {
                m_state = State::ChunkExt;
            } else if (!spaceOrTab(c)) {
                return fail(m_scanned);
            }
            break;
        case State::ChunkExt:
            if (c == '\r') {
                m_state = State::ChunkSizeLf;
            } else if (!valueByte(c)) {
                return fail(m_scanned);
            }
            break;
        case State::ChunkSizeLf:
            if (c != '\n') {
                return fail(m_scanned);
            }
            m_lineStart = m_scanned;
            m_state = m_chunkLeft == 0 ? State::Trailer : State::ChunkData;
            break;
        case State::ChunkDataCr:
            if (c != '\r') {
                return fail(m_scanned);
            }
            m_state = State::ChunkDataLf;
            break;
        case State::ChunkDataLf:
            if (c != '\n') {
                return fail(m_scanned);
            }
            m_lineStart = m_scanned;
            m_state = State::ChunkSize;
            break;
        default:
            return fail(m_scanned);
        }
    }
    if (m_state == State::Trailer) {
        return scanTrailer(data, size);
    }
    return Status::NeedMore;
}

HttpRequestFramer::Status HttpRequestFramer::scanTrailer(char const* data, std::size_t size)
{
    // Trailer fields, from m_lineStart on, within what the head left of the head limit; they are
    // checked as field lines and then dropped.
    for (;;) {
        char const* begin = nullptr;
        char const* end = nullptr;
        // Trailer fields never reach the library: only the head limit bounds them.
        std::size_t const limit = m_maxHeadBytes - m_headBytes;
        switch (takeLine(data, size, m_lineStart, limit, limit, begin, end)) {
        case Line::None:
            return Status::NeedMore;
        case Line::TooLong:
        case Line::LineTooLong:
            m_state = State::HeadFailed;
            return Status::HeadTooLarge;
        case Line::BareLf:
            return fail(m_scanned);
        case Line::Whole:
            break;
        }
        if (begin == end) {
            m_requestBytes = m_scanned;
            m_state = State::Done;
            return Status::Complete;
        }
        char const* nameEnd = nullptr;
        char const* value = nullptr;
        char const* valueEnd = nullptr;
        if (!fieldLine(begin, end, nameEnd, value, valueEnd)) {
            return fail(m_scanned);
        }
    }
}

void HttpRequestFramer::asHttp11(char* request) const
{
    if (m_laterMinorAt != 0) {
        request[m_laterMinorAt] = '1';
    }
}

std::size_t HttpRequestFramer::plainBytes() const
{
    // The head less its Transfer-Encoding lines, "Content-Length: N\r\n", and the body.
    return m_headBytes - m_codingLineBytes + 18 + std::to_string(m_bodyBytes).size() +
        static_cast<std::size_t>(m_bodyBytes);
}

void HttpRequestFramer::plainRequest(char const* data, char* out) const
{
    auto const put = [&out](char const* bytes, std::size_t count) {
        std::memcpy(out, bytes, count);
        out += count;
    };
    // The request line and the field lines, without the final empty line.
    std::size_t at = 0;
    while (at + 2 < m_headBytes) {
        char const* const begin = data + at;
        std::size_t const lineBytes =
            static_cast<std::size_t>(static_cast<char const*>(std::memchr(begin, '\n', m_headBytes - at)) - begin) + 1;
        char const* const colon = static_cast<char const*>(std::memchr(begin, ':', lineBytes));
        if (at == 0 || colon == nullptr || !equalsNoCase(begin, colon, "Transfer-Encoding")) {
            put(begin, lineBytes);
        }
        at += lineBytes;
    }
    std::string const length = "Content-Length: " + std::to_string(m_bodyBytes) + "\r\n\r\n";
    put(length.data(), length.size());
    // The chunks as feed() checked them: size, the rest of its line, the data and its CRLF.
    at = m_headBytes;
    for (;;) {
        uint64_t chunk = 0;
        for (int value = stl::string::hexToNibble(data[at]); value >= 0; value = stl::string::hexToNibble(data[++at])) {
            chunk = chunk * 16 + static_cast<unsigned>(value);
        }
        at = static_cast<std::size_t>(static_cast<char const*>(std::memchr(data + at, '\n', m_requestBytes - at)) - data) + 1;
        if (chunk == 0) {
            break;
        }
        put(data + at, static_cast<std::size_t>(chunk));
        at += static_cast<std::size_t>(chunk) + 2;
    }
}

} // namespace qelt::http
