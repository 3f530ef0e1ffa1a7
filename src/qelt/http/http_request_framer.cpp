#include "qelt/http/http_request_framer.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace qelt::http {

namespace {

constexpr std::size_t kMaxChunkLineBytes = 1024; // a chunk-size line with its extensions [bytes]

bool spaceOrTab(char c)
{
    return c == ' ' || c == '\t';
}

bool equalsNoCase(char const* begin, char const* end, char const* word)
{
    std::size_t const length = std::strlen(word);
    return static_cast<std::size_t>(end - begin) == length && ::strncasecmp(begin, word, length) == 0;
}

} // namespace

HttpRequestFramer::HttpRequestFramer(std::size_t maxHeadBytes, std::size_t maxBodyBytes)
    : m_maxHeadBytes(maxHeadBytes), m_maxBodyBytes(maxBodyBytes)
{
}

void HttpRequestFramer::reset()
{
    *this = HttpRequestFramer(m_maxHeadBytes, m_maxBodyBytes);
}

bool HttpRequestFramer::nextLine(char const* data, std::size_t size, std::size_t& lineEnd) const
{
    void const* const newline = std::memchr(data + m_scanned, '\n', size - m_scanned);
    if (newline == nullptr) {
        return false;
    }
    lineEnd = static_cast<std::size_t>(static_cast<char const*>(newline) - data);
    return true;
}

HttpRequestFramer::Status HttpRequestFramer::feed(char const* data, std::size_t size)
{
    switch (m_state) {
    case State::Done:
        return Status::Complete;
    case State::Failed:
        return Status::Malformed;
    case State::TooLarge:
        return Status::BodyTooLarge;
    case State::Head: {
        Status const status = scanHead(data, size);
        if (status != Status::Complete) {
            return status;
        }
        if (m_state == State::Done) {
            return Status::Complete;
        }
        return feed(data, size);
    }
    case State::LengthBody:
        if (size - m_headBytes >= m_contentLength) {
            m_requestBytes = m_headBytes + static_cast<std::size_t>(m_contentLength);
            m_bodyBytes = m_contentLength;
            m_state = State::Done;
            return Status::Complete;
        }
        m_bodyBytes = size - m_headBytes;
        return Status::NeedMore;
    default:
        return scanChunks(data, size);
    }
}

HttpRequestFramer::Status HttpRequestFramer::scanHead(char const* data, std::size_t size)
{
    std::size_t lineEnd = 0;
    while (nextLine(data, size, lineEnd)) {
        char const* const begin = data + m_scanned;
        std::size_t const length = lineEnd + 1 - m_scanned; // with its '\n'
        m_scanned = lineEnd + 1;
        if (m_scanned > m_maxHeadBytes) {
            return Status::HeadTooLarge;
        }
        if (m_requestLine) {
            m_requestLine = false;
            continue;
        }
        bool const crlf = length >= 2 && begin[length - 2] == '\r';
        if (!crlf) {
            continue; // not a header line: the library skips it
        }
        if (length == 2) {
            m_headBytes = m_scanned;
            if (m_chunked) {
                m_state = State::ChunkSize;
            } else if (m_contentLength > m_maxBodyBytes) {
                m_state = State::TooLarge;
                return Status::BodyTooLarge;
            } else if (m_contentLength > 0) {
                m_state = State::LengthBody;
            } else {
                m_requestBytes = m_headBytes;
                m_state = State::Done;
            }
            return Status::Complete;
        }
        headerLine(begin, begin + length - 2);
    }
    return size > m_maxHeadBytes ? Status::HeadTooLarge : Status::NeedMore;
}

void HttpRequestFramer::headerLine(char const* begin, char const* end)
{
    while (begin < end && spaceOrTab(end[-1])) {
        --end;
    }
    char const* colon = static_cast<char const*>(std::memchr(begin, ':', static_cast<std::size_t>(end - begin)));
    if (colon == nullptr) {
        return;
    }
    char const* value = colon + 1;
    while (value < end && spaceOrTab(*value)) {
        ++value;
    }
    if (value == end) {
        return; // a header without a value is not kept
    }
    if (equalsNoCase(begin, colon, "Transfer-Encoding")) {
        if (!m_seenCoding) {
            m_seenCoding = true;
            m_chunked = equalsNoCase(value, end, "chunked");
        }
    } else if (equalsNoCase(begin, colon, "Content-Length")) {
        if (!m_seenLength) {
            m_seenLength = true;
            std::string const text(value, end);
            m_contentLength = std::strtoull(text.c_str(), nullptr, 10);
        }
    } else if (equalsNoCase(begin, colon, "Expect")) {
        if (!m_seenExpect) {
            m_seenExpect = true;
            m_expectsContinue = equalsNoCase(value, end, "100-continue");
        }
    }
}

HttpRequestFramer::Status HttpRequestFramer::scanChunks(char const* data, std::size_t size)
{
    Status const status = scanChunkLines(data, size);
    // While the request is still arriving every byte is its own: the coding's bytes (size lines,
    // line ends, trailers) are bounded too, at most the head limit beyond twice the body limit.
    if (status == Status::NeedMore && size - m_headBytes > 2 * m_maxBodyBytes + m_maxHeadBytes) {
        m_state = State::TooLarge;
        return Status::BodyTooLarge;
    }
    return status;
}

HttpRequestFramer::Status HttpRequestFramer::scanChunkLines(char const* data, std::size_t size)
{
    for (;;) {
        std::size_t lineEnd = 0;
        switch (m_state) {
        case State::ChunkSize: {
            if (!nextLine(data, size, lineEnd)) {
                if (size - m_scanned > kMaxChunkLineBytes) {
                    m_requestBytes = m_scanned;
                    m_state = State::Failed;
                    return Status::Malformed;
                }
                return Status::NeedMore;
            }
            std::string const line(data + m_scanned, lineEnd + 1 - m_scanned);
            m_scanned = lineEnd + 1;
            if (line.size() > kMaxChunkLineBytes) {
                m_requestBytes = m_scanned;
                m_state = State::Failed;
                return Status::Malformed;
            }
            // As the library reads it: hexadecimal by strtoul.
            char* parsedEnd = nullptr;
            errno = 0;
            unsigned long const length = std::strtoul(line.c_str(), &parsedEnd, 16);
            if (parsedEnd == line.c_str() || length == ULONG_MAX) {
                m_requestBytes = m_scanned;
                m_state = State::Failed;
                return Status::Malformed;
            }
            if (length == 0) {
                m_state = State::Trailer;
                break;
            }
            if (length > m_maxBodyBytes - m_bodyBytes) {
                m_state = State::TooLarge;
                return Status::BodyTooLarge;
            }
            m_chunkLeft = length;
            m_state = State::ChunkData;
            break;
        }
        case State::ChunkData: {
            std::size_t const available = size - m_scanned;
            if (available < m_chunkLeft) {
                m_bodyBytes += available;
                m_chunkLeft -= available;
                m_scanned = size;
                return Status::NeedMore;
            }
            m_scanned += static_cast<std::size_t>(m_chunkLeft);
            m_bodyBytes += m_chunkLeft;
            m_chunkLeft = 0;
            m_state = State::ChunkEnd;
            break;
        }
        case State::ChunkEnd: {
            if (!nextLine(data, size, lineEnd)) {
                if (size - m_scanned > 2) {
                    m_requestBytes = m_scanned;
                    m_state = State::Failed;
                    return Status::Malformed;
                }
                return Status::NeedMore;
            }
            bool const crlf = lineEnd == m_scanned + 1 && data[m_scanned] == '\r';
            m_scanned = lineEnd + 1;
            if (!crlf) {
                m_requestBytes = m_scanned;
                m_state = State::Failed;
                return Status::Malformed;
            }
            m_state = State::ChunkSize;
            break;
        }
        case State::Trailer: {
            if (!nextLine(data, size, lineEnd)) {
                return Status::NeedMore;
            }
            bool const empty = lineEnd == m_scanned + 1 && data[m_scanned] == '\r';
            m_scanned = lineEnd + 1;
            if (empty) {
                m_requestBytes = m_scanned;
                m_state = State::Done;
                return Status::Complete;
            }
            break;
        }
        default:
            return Status::Malformed;
        }
    }
}

} // namespace qelt::http
