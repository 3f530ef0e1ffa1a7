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

struct Case {
    char const* name;
    std::string bytes;
    Status status;
    std::size_t requestBytes; // when Complete or Malformed
};

std::string const kPost = "POST /t HTTP/1.1\r\nHost: s\r\n";

// Each case fed whole and then one byte at a time: the same verdict at the same byte.
TEST(HttpRequestFramer, FindsTheEndOfEachRequest)
{
    std::string const get = "GET /ping HTTP/1.1\r\nHost: s\r\n\r\n";
    std::string const chunked = kPost + "Transfer-Encoding: chunked\r\n\r\n" + "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n";
    std::vector<Case> const cases = {
        {"no body", get + "GET /next", Status::Complete, get.size()},
        {"length body", kPost + "Content-Length: 5\r\n\r\nhelloGET", Status::Complete, kPost.size() + 21 + 5},
        {"length zero", kPost + "Content-Length: 0\r\n\r\nX", Status::Complete, kPost.size() + 21},
        {"length of the first header counts", kPost + "content-length: 2\r\nContent-Length: 9\r\n\r\nabcdefghi",
         Status::Complete, kPost.size() + 40 + 2},
        {"line without CRLF is no header", kPost + "Content-Length: 3\n\r\nabc", Status::Complete,
         kPost.size() + 20},
        {"body still arriving", kPost + "Content-Length: 10\r\n\r\nabc", Status::NeedMore, 0},
        {"head still arriving", "GET /ping HTTP/1.1\r\nHost: s\r\n", Status::NeedMore, 0},
        {"length over the limit", kPost + "Content-Length: 65\r\n\r\n", Status::BodyTooLarge, 0},
        {"negative length", kPost + "Content-Length: -1\r\n\r\n", Status::BodyTooLarge, 0},
        {"chunked", chunked + "GET", Status::Complete, chunked.size()},
        {"chunked wins over length", kPost + "Content-Length: 100\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n",
         Status::Complete, kPost.size() + 51 + 5},
        {"chunked with a trailer", kPost + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-T: 1\r\n\r\n",
         Status::Complete, kPost.size() + 30 + 6 + 3 + 8 + 2},
        {"chunked over the limit while it arrives",
         kPost + "Transfer-Encoding: chunked\r\n\r\n" + "20\r\n" + std::string(32, 'a') + "\r\n" + "21\r\n",
         Status::BodyTooLarge, 0},
        {"chunk size that is no number", kPost + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", Status::Malformed,
         kPost.size() + 30 + 4},
        {"chunk without its line end", kPost + "Transfer-Encoding: chunked\r\n\r\n1\r\nabcd", Status::Malformed,
         kPost.size() + 30 + 3 + 1},
        {"head over the limit", "GET /" + std::string(kHead, 'a'), Status::HeadTooLarge, 0},
    };
    for (Case const& c : cases) {
        HttpRequestFramer whole(kHead, kBody);
        Status const status = whole.feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(status, c.status) << c.name;
        if (status == Status::Complete || status == Status::Malformed) {
            EXPECT_EQ(whole.requestBytes(), c.requestBytes) << c.name;
        }
        HttpRequestFramer pieces(kHead, kBody);
        Status last = Status::NeedMore;
        for (std::size_t size = 1; size <= c.bytes.size() && last == Status::NeedMore; ++size) {
            last = pieces.feed(c.bytes.data(), size);
        }
        EXPECT_EQ(last, c.status) << c.name << " (byte by byte)";
        if (last == Status::Complete || last == Status::Malformed) {
            EXPECT_EQ(pieces.requestBytes(), c.requestBytes) << c.name << " (byte by byte)";
        }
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

    // Small chunks with long extensions: the coding's own bytes are bounded too.
    std::string padded = head;
    while (padded.size() <= head.size() + 2 * kBody + kHead) {
        padded += "1;" + std::string(100, 'p') + "\r\nx\r\n";
    }
    HttpRequestFramer framing(kHead, kBody);
    EXPECT_EQ(framing.feed(padded.data(), padded.size()), Status::BodyTooLarge);
    EXPECT_LT(framing.bodyBytes(), kBody);
}

// The head tells whether the client waits for "100 Continue" before its body.
TEST(HttpRequestFramer, ExpectContinue)
{
    std::string const bytes = kPost + "Expect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
    HttpRequestFramer framer(kHead, kBody);
    EXPECT_EQ(framer.feed(bytes.data(), bytes.size()), Status::NeedMore);
    EXPECT_TRUE(framer.headComplete());
    EXPECT_TRUE(framer.expectsContinue());
    EXPECT_EQ(framer.contentLength(), 4u);
}

} // namespace
