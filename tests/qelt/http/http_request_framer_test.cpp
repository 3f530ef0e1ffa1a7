// Where a request ends in the received bytes: by its Content-Length, its chunked coding, or its
// head alone; with the head and the body bounded while they arrive, and in any pieces.

#include "qelt/http/http_request_framer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qelt::http::HttpRequestFramer;
using Status = HttpRequestFramer::Status;

constexpr std::size_t kHead = 256;
constexpr std::size_t kBody = 64;
constexpr std::size_t kLine = 64;

struct Case {
    char const* name;
    std::string bytes;
    Status status;
    std::size_t requestBytes; // when the verdict measures the request (measured())
};

bool measured(Status status)
{
    return status == Status::Complete || status == Status::Malformed || status == Status::VersionUnsupported ||
        status == Status::MethodUnknown;
}

std::string const kPost = "POST /t HTTP/1.1\r\nHost: s\r\n";

// Each case fed whole and then one byte at a time: the same verdict at the same byte.
TEST(HttpRequestFramer, FindsTheEndOfEachRequest)
{
    std::string const get = "GET /ping HTTP/1.1\r\nHost: s\r\n\r\n";
    std::string const chunked = kPost + "Transfer-Encoding: chunked\r\n\r\n" + "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n";
    std::string const coded = kPost + "Transfer-Encoding: chunked\r\n\r\n"; // 30 bytes after kPost
    std::vector<Case> const cases = {
        {"no body", get + "GET /next", Status::Complete, get.size()},
        {"length body", kPost + "Content-Length: 5\r\n\r\nhelloGET", Status::Complete, kPost.size() + 21 + 5},
        {"length zero", kPost + "Content-Length: 0\r\n\r\nX", Status::Complete, kPost.size() + 21},
        {"the same length twice", kPost + "content-length: 2\r\nContent-Length: 2\r\n\r\nabcdefghi",
         Status::Complete, kPost.size() + 40 + 2},
        {"a list of the same length", kPost + "Content-Length: 2, 02\r\n\r\nabc", Status::Complete,
         kPost.size() + 25 + 2},
        {"body still arriving", kPost + "Content-Length: 10\r\n\r\nabc", Status::NeedMore, 0},
        {"head still arriving", "GET /ping HTTP/1.1\r\nHost: s\r\n", Status::NeedMore, 0},
        {"length over the limit", kPost + "Content-Length: 65\r\n\r\n", Status::BodyTooLarge, 0},
        {"chunked", chunked + "GET", Status::Complete, chunked.size()},
        {"chunked, any case, with white space", kPost + "Transfer-Encoding:  Chunked \r\n\r\n0\r\n\r\n",
         Status::Complete, kPost.size() + 32 + 5},
        {"chunked with a trailer", coded + "1\r\na\r\n0\r\nX-T: 1\r\n\r\n", Status::Complete,
         kPost.size() + 30 + 6 + 3 + 8 + 2},
        {"chunked over the limit while it arrives", coded + "20\r\n" + std::string(32, 'a') + "\r\n" + "21\r\n",
         Status::BodyTooLarge, 0},
        {"head over the limit", get.substr(0, 20) + [] {
             std::string lines;
             for (std::size_t i = 0; i * 19 <= kHead; ++i) {
                 lines += "X-Pad: 0123456789\r\n";
             }
             return lines;
         }(), Status::HeadTooLarge, 0},
        // The library's own bound of one line (kLine here), with its CRLF.
        {"request line at the line limit", "GET /" + std::string(kLine - 16, 'a') + " HTTP/1.1\r\n\r\n",
         Status::Complete, kLine + 2},
        {"request line over the line limit", "GET /" + std::string(kLine - 15, 'a') + " HTTP/1.1\r\n\r\n",
         Status::TargetTooLong, 0},
        {"request line over the line limit before its end", "GET /" + std::string(kLine, 'a'),
         Status::TargetTooLong, 0},
        {"header line at the line limit", kPost + "X-A: " + std::string(kLine - 7, 'v') + "\r\n\r\n",
         Status::Complete, kPost.size() + kLine + 2},
        {"header line over the line limit", kPost + "X-A: " + std::string(kLine - 6, 'v') + "\r\n\r\n",
         Status::HeadTooLarge, 0},
        // RFC 9110 2.5: a later minor version is read as HTTP/1.1; another major one not at all,
        // and neither is a method the library does not read. The verdict falls at the request
        // line's end.
        {"a later minor version", "GET /ping HTTP/1.2\r\nHost: s\r\n\r\n", Status::Complete, 31},
        {"HTTP/2.0", "GET /ping HTTP/2.0\r\nHost: s\r\n\r\n", Status::VersionUnsupported, 20},
        {"the HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Status::VersionUnsupported, 16},
        {"HTTP/0.9", "GET /ping HTTP/0.9\r\n\r\n", Status::VersionUnsupported, 20},
        {"another major version with a body", kPost.substr(0, 13) + "3.0\r\nContent-Length: 1\r\n\r\nx",
         Status::VersionUnsupported, 18},
        {"an unknown method", "FOO /ping HTTP/1.1\r\nHost: s\r\n\r\n", Status::MethodUnknown, 20},
        {"a method in lower case", "get /ping HTTP/1.1\r\n\r\n", Status::MethodUnknown, 20},
        {"an unknown method in another major version", "FOO /ping HTTP/2.0\r\n\r\n", Status::VersionUnsupported,
         20},
        {"trailer fields over the head limit", coded + "0\r\nX-T: " + std::string(kHead, 't') + "\r\n\r\n",
         Status::HeadTooLarge, 0},
        // RFC 9112 6.3: the length of these cannot be told for sure; the verdict falls at the end
        // of the line (or the head, or the byte) that shows it.
        {"two lengths that differ", kPost + "Content-Length: 0\r\nContent-Length: 38\r\n\r\n", Status::Malformed,
         kPost.size() + 19 + 20},
        {"a list of lengths that differ", kPost + "Content-Length: 22, 5\r\n\r\n", Status::Malformed,
         kPost.size() + 23},
        {"space before the colon", kPost + "Content-Length : 38\r\n\r\n", Status::Malformed, kPost.size() + 21},
        {"length that is no number", kPost + "Content-Length: 1%30\r\n\r\n", Status::Malformed, kPost.size() + 22},
        {"negative length", kPost + "Content-Length: -1\r\n\r\n", Status::Malformed, kPost.size() + 20},
        {"empty length", kPost + "Content-Length: \r\n\r\n", Status::Malformed, kPost.size() + 18},
        {"length beyond 64 bits", kPost + "Content-Length: 18446744073709551616\r\n\r\n", Status::Malformed,
         kPost.size() + 38},
        {"length and chunked", kPost + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Status::Malformed, kPost.size() + 19 + 30},
        {"last coding not chunked", kPost + "Transfer-Encoding: xchunked\r\nContent-Length: 1\r\n\r\nx",
         Status::Malformed, kPost.size() + 29 + 19 + 2},
        {"coding only a URL decoder calls chunked", kPost + "Transfer-Encoding: chunke%64\r\n\r\n0\r\n\r\n",
         Status::Malformed, kPost.size() + 32},
        {"chunked not last", kPost + "Transfer-Encoding: chunked, gzip\r\n\r\n", Status::Malformed,
         kPost.size() + 36},
        {"chunked twice", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
         Status::Malformed, kPost.size() + 58},
        {"empty coding", kPost + "Transfer-Encoding: \r\n\r\n", Status::Malformed, kPost.size() + 21},
        {"chunked in HTTP/1.0", "POST /t HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         Status::Malformed, 18 + 30},
        {"another coding before chunked", kPost + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n",
         Status::CodingUnknown, kPost.size() + 25 + 30},
        {"line ended by LF alone", kPost + "Content-Length: 3\n\r\nabc", Status::Malformed, kPost.size() + 18},
        {"folded line", kPost + "X-A: 1\r\n Transfer-Encoding: chunked\r\n\r\n", Status::Malformed,
         kPost.size() + 8 + 29},
        {"line without a colon", kPost + "Content-Length 3\r\n\r\nabc", Status::Malformed, kPost.size() + 18},
        {"CR inside a value", kPost + "X-A: 1\rTransfer-Encoding: chunked\r\n\r\n", Status::Malformed,
         kPost.size() + 35},
        {"NUL inside a value", kPost + std::string("X-A: 1\0 2\r\n\r\n", 13), Status::Malformed,
         kPost.size() + 11},
        {"tab and bytes above ASCII in a value", kPost + "X-A: a\tb\xe9\r\n\r\n", Status::Complete, kPost.size() + 13},
        {"DEL inside a value", kPost + "X-A: a\x7f" "b\r\n\r\n", Status::Malformed, kPost.size() + 10},
        {"control byte deep in a long value", kPost + "X-A: 0123456789\x01" "abcdef\r\n\r\n", Status::Malformed,
         kPost.size() + 24},
        {"tab inside the target", "GET /a\tb HTTP/1.1\r\n\r\n", Status::Malformed, 19},
        {"request line with two spaces", "GET  /ping HTTP/1.1\r\n\r\n", Status::Malformed, 21},
        {"request line with a fourth part", "GET /ping HTTP/1.1 x\r\n\r\n", Status::Malformed, 22},
        {"request line without a version", "GET /ping\r\n\r\n", Status::Malformed, 11},
        {"a target with a second query", "GET /a?b?c HTTP/1.1\r\n\r\n", Status::Malformed, 21},
        {"a target whose '?'s leave two pieces", "GET /a??b? HTTP/1.1\r\n\r\n", Status::Complete, 23},
        {"chunk size that is no number", coded + "zz\r\n", Status::Malformed, kPost.size() + 30 + 1},
        {"chunk size with a 0x prefix", coded + "0x5\r\nhello\r\n0\r\n\r\n", Status::Malformed,
         kPost.size() + 30 + 2},
        {"chunk size after white space", coded + " 5\r\nhello\r\n0\r\n\r\n", Status::Malformed,
         kPost.size() + 30 + 1},
        {"chunk size line ended by LF alone", coded + "5\nhello\r\n0\r\n\r\n", Status::Malformed,
         kPost.size() + 30 + 2},
        {"chunk without its line end", coded + "1\r\nabcd", Status::Malformed, kPost.size() + 30 + 3 + 2},
        {"chunk end broken before a later LF", coded + "1\r\naXYZ\n0\r\n\r\n", Status::Malformed,
         kPost.size() + 30 + 3 + 2},
        {"chunk end that is LF alone", coded + "1\r\na\n0\r\n\r\n", Status::Malformed, kPost.size() + 30 + 3 + 2},
        {"trailer that is no field", coded + "0\r\nnot a field\r\n\r\n", Status::Malformed,
         kPost.size() + 30 + 3 + 13},
    };
    for (Case const& c : cases) {
        HttpRequestFramer whole(kHead, kBody, kLine);
        Status const status = whole.feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(status, c.status) << c.name;
        if (measured(status)) {
            EXPECT_EQ(whole.requestBytes(), c.requestBytes) << c.name;
        }
        HttpRequestFramer pieces(kHead, kBody, kLine);
        Status last = Status::NeedMore;
        for (std::size_t size = 1; size <= c.bytes.size() && last == Status::NeedMore; ++size) {
            last = pieces.feed(c.bytes.data(), size);
        }
        EXPECT_EQ(last, c.status) << c.name << " (byte by byte)";
        if (measured(last)) {
            EXPECT_EQ(pieces.requestBytes(), c.requestBytes) << c.name << " (byte by byte)";
        }
    }
}

// A chunked request reaches the HTTP library as a request it can read only one way: the head
// without its Transfer-Encoding, the decoded body's Content-Length, and that body; the chunk
// extensions and the trailer fields are gone.
TEST(HttpRequestFramer, ChunkedRequestIsHandedOnByItsLength)
{
    std::string const bytes = "POST /t HTTP/1.1\r\nHost: s\r\ntransfer-encoding: chunked\r\nX-A: 1\r\n\r\n"
                              "5;name=\"v\"\r\nhello\r\n001\r\n!\r\n0\r\nX-T: 1\r\n\r\nGET /next";
    HttpRequestFramer framer(kHead, kBody);
    ASSERT_EQ(framer.feed(bytes.data(), bytes.size()), Status::Complete);
    EXPECT_EQ(framer.bodyBytes(), 6u);
    std::string plain(framer.plainBytes(), '\0');
    framer.plainRequest(bytes.data(), &plain[0]);
    EXPECT_EQ(plain, "POST /t HTTP/1.1\r\nHost: s\r\nX-A: 1\r\nContent-Length: 6\r\n\r\nhello!");
}

// A request of a later HTTP/1 minor version reaches the library as HTTP/1.1, as it arrived or
// rewritten by its length; HTTP/1.0 and HTTP/1.1 stay as they are.
TEST(HttpRequestFramer, LaterMinorVersionIsHandedOnAsHttp11)
{
    struct Row {
        std::string bytes;
        std::string handed;
    };
    Row const rows[] = {
        {"GET /p HTTP/1.9\r\nHost: s\r\n\r\n", "GET /p HTTP/1.1\r\nHost: s\r\n\r\n"},
        {"GET /p HTTP/1.0\r\n\r\n", "GET /p HTTP/1.0\r\n\r\n"},
        {"GET /p HTTP/1.1\r\n\r\n", "GET /p HTTP/1.1\r\n\r\n"},
        {"POST /t HTTP/1.2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "POST /t HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"},
    };
    for (Row const& row : rows) {
        HttpRequestFramer framer(kHead, kBody);
        ASSERT_EQ(framer.feed(row.bytes.data(), row.bytes.size()), Status::Complete) << row.bytes;
        std::string handed = row.bytes.substr(0, framer.requestBytes());
        if (framer.chunked()) {
            handed.assign(framer.plainBytes(), '\0');
            framer.plainRequest(row.bytes.data(), &handed[0]);
        }
        framer.asHttp11(&handed[0]);
        EXPECT_EQ(handed, row.handed);
    }
}

// A chunked body is refused once its chunks pass the limit, not when its end arrives: a body of
// exactly the limit is taken, one byte more is not, and neither waits for more bytes.
TEST(HttpRequestFramer, ChunkedBodyCountsAgainstTheLimit)
{
    std::string const head = kPost + "Transfer-Encoding: chunked\r\n\r\n";
    std::string within = head;
    for (std::size_t i = 0; i < kBody / 16; ++i) {
        within += "10\r\n" + std::string(16, 'x') + "\r\n";
    }
    HttpRequestFramer taken(kHead, kBody);
    EXPECT_EQ(taken.feed(within.data(), within.size()), Status::NeedMore);
    EXPECT_EQ(taken.bodyBytes(), kBody);
    std::string const end = within + "0\r\n\r\n";
    EXPECT_EQ(taken.feed(end.data(), end.size()), Status::Complete);

    std::string const over = within + "1\r\n";
    HttpRequestFramer refused(kHead, kBody);
    EXPECT_EQ(refused.feed(over.data(), over.size()), Status::BodyTooLarge);
    EXPECT_TRUE(refused.chunked());
    EXPECT_EQ(refused.headBytes(), head.size());

    // Small chunks with long extensions: the coding's own bytes are bounded too (at most the head
    // limit beyond the body limit), a whole request as much as one still arriving.
    std::string padded = head;
    while (padded.size() <= head.size() + 2 * kBody + kHead) {
        padded += "1;" + std::string(100, 'p') + "\r\nx\r\n";
    }
    padded += "0\r\n\r\n";
    HttpRequestFramer framing(kHead, kBody);
    EXPECT_EQ(framing.feed(padded.data(), padded.size()), Status::BodyTooLarge);
    EXPECT_LT(framing.bodyBytes(), kBody);
    HttpRequestFramer arriving(kHead, kBody);
    Status last = Status::NeedMore;
    for (std::size_t size = head.size(); size <= padded.size() && last == Status::NeedMore; size += 7) {
        last = arriving.feed(padded.data(), size);
    }
    EXPECT_EQ(last, Status::BodyTooLarge);
    EXPECT_EQ(arriving.bodyBytes(), framing.bodyBytes());
}

// The head tells whether the client waits for "100 Continue" before its body.
TEST(HttpRequestFramer, ExpectContinue)
{
    std::string const bytes = kPost + "Expect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
    HttpRequestFramer framer(kHead, kBody);
    EXPECT_EQ(framer.feed(bytes.data(), bytes.size()), Status::NeedMore);
    EXPECT_TRUE(framer.headComplete());
    EXPECT_TRUE(framer.expectsContinue());
    EXPECT_TRUE(framer.hasExpect());
    EXPECT_EQ(framer.contentLength(), 4u);
}

} // namespace
