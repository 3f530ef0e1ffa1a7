// The bound on refusal lines: the first refusal of a kind from a source is logged, later ones are
// counted and reported at most once per interval; sources beyond the table share one count.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/rate_limited_log.h"
#include "test_clock.h"

namespace {

struct Line {
    bool written;
    std::string note;
};

Line refuse(qelt::RateLimitedLog& log, char const* kind, std::string const& source)
{
    Line line{false, ""};
    line.written = log.refuse(kind, source, [&line](std::string const& more) { line.note = more; });
    return line;
}

} // namespace

// One line for the first refusal, none within the interval, then one with the count since.
TEST(RateLimitedLog, FirstThenOneLinePerInterval)
{
    qelt::test::TestClock clock;
    qelt::RateLimitedLog log(10000, 8);
    Line const first = refuse(log, "crc", "10.0.0.1");
    EXPECT_TRUE(first.written);
    EXPECT_EQ(first.note, "");
    for (int i = 0; i < 99; ++i) {
        EXPECT_FALSE(refuse(log, "crc", "10.0.0.1").written);
    }
    EXPECT_TRUE(refuse(log, "crc", "10.0.0.2").written) << "another source";
    EXPECT_TRUE(refuse(log, "unsigned", "10.0.0.1").written) << "another kind";
    clock.advanceMonotonic(stl::time::Millis(9999));
    EXPECT_FALSE(refuse(log, "crc", "10.0.0.1").written);
    clock.advanceMonotonic(stl::time::Millis(1));
    Line const summary = refuse(log, "crc", "10.0.0.1");
    EXPECT_TRUE(summary.written);
    EXPECT_EQ(summary.note, " (101 refused from 10.0.0.1 in the last 10 s)");
    EXPECT_FALSE(refuse(log, "crc", "10.0.0.1").written) << "the count starts again";

    // A clock set back does not silence a source until it has caught up.
    clock.setMonotonic(stl::time::Millis(0));
    EXPECT_TRUE(refuse(log, "crc", "10.0.0.1").written);
}

// Beyond the bound, new sources share one count per kind; a source quiet for an interval makes
// room for a new one.
TEST(RateLimitedLog, SourcesBeyondTheBoundShareACount)
{
    qelt::test::TestClock clock;
    qelt::RateLimitedLog log(10000, 2);
    EXPECT_TRUE(refuse(log, "crc", "A").written);
    EXPECT_TRUE(refuse(log, "crc", "B").written);
    Line const overflow = refuse(log, "crc", "C");
    EXPECT_TRUE(overflow.written);
    EXPECT_NE(overflow.note.find("further senders beyond the first 2"), std::string::npos) << overflow.note;
    for (int i = 0; i < 500; ++i) {
        EXPECT_FALSE(refuse(log, "crc", "F" + std::to_string(i)).written);
    }
    clock.advanceMonotonic(stl::time::Millis(10000));
    EXPECT_TRUE(refuse(log, "crc", "D").written) << "A and B were quiet for an interval";
    EXPECT_EQ(refuse(log, "crc", "D").written, false);
}

// A source is a host: every connection of one host (a new port each time, inbound over the IPv6
// wildcard listener as an IPv4-mapped address, or dialled by its plain address) is one source.
TEST(RateLimitedLog, SourceIsTheHostWithoutItsPort)
{
    struct Case {
        char const* given;
        char const* host;
    };
    Case const cases[] = {
        {"[::ffff:10.0.0.7]:40512", "10.0.0.7"},
        {"10.0.0.7:5", "10.0.0.7"},
        {"10.0.0.7", "10.0.0.7"},
        {"[::1]:4000", "::1"},
        {"[fe80::1]", "fe80::1"},
        {"fe80::1", "fe80::1"},          // no brackets: every colon belongs to the address
        {"fe80::1:4000", "fe80::1:4000"},
        {"[::1]x", "[::1]x"},            // not an endpoint text: as given
        {"host:port", "host:port"},
        {"Unknown", "Unknown"},
        {"", ""},
    };
    for (Case const& c : cases) {
        EXPECT_EQ(qelt::RateLimitedLog::sourceAddress(c.given), c.host) << c.given;
    }

    qelt::test::TestClock clock;
    qelt::RateLimitedLog log(10000, 8);
    EXPECT_TRUE(refuse(log, "unsigned", "[::ffff:10.0.0.7]:40512").written);
    for (char const* again : {"[::ffff:10.0.0.7]:40513", "10.0.0.7:6", "10.0.0.7"}) {
        EXPECT_FALSE(refuse(log, "unsigned", again).written) << again;
    }
    EXPECT_TRUE(refuse(log, "unsigned", "[::ffff:10.0.0.8]:40514").written) << "another host";
    clock.advanceMonotonic(stl::time::Millis(10000));
    Line const summary = refuse(log, "unsigned", "[::ffff:10.0.0.7]:40999");
    EXPECT_TRUE(summary.written);
    EXPECT_EQ(summary.note, " (4 refused from 10.0.0.7 in the last 10 s)");
}
