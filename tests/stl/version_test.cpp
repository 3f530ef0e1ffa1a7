#include "stl/version.h"

#include <gtest/gtest.h>

#include <string>

#include "capture.h"
#include "log/logger.h"

namespace {

using stl::Version;

std::string text(Version const& v)
{
    return std::string(v.toString().c_str());
}

std::size_t countLines(std::string const& s)
{
    std::size_t n = 0;
    for (char c : s) {
        n += c == '\n' ? 1 : 0;
    }
    return n;
}

// A default version is 1.0.0; three numbers are kept as given.
TEST(VersionTest, Construction)
{
    EXPECT_EQ(text(Version()), "1.0.0");
    Version const v(7, 23, 3);
    EXPECT_EQ(v.major(), 7u);
    EXPECT_EQ(v.minor(), 23u);
    EXPECT_EQ(v.revision(), 3u);
    Version w = v;
    w.minor() = 24;
    w.revision() += 1;
    EXPECT_EQ(text(w), "7.24.4");
    EXPECT_EQ(text(v), "7.23.3");
}

// Missing minor and revision numbers are 0; text after the revision is ignored.
TEST(VersionTest, ParseAccepted)
{
    struct Case {
        char const* input;
        char const* expected;
    };
    Case const cases[] = {
        {"3.0.0", "3.0.0"},   {"7", "7.0.0"},       {"7.9", "7.9.0"},
        {"7.9.5-beta", "7.9.5"}, {"10.20.30.40", "10.20.30"}, {" 1.2.3", "1.2.3"},
        {"007.01.002", "7.1.2"},
    };
    for (auto const& c : cases) {
        Version v(9, 9, 9);
        testsupport::StdoutCapture capture;
        EXPECT_TRUE(v.parse(stl::String(c.input))) << c.input;
        EXPECT_EQ(text(v), c.expected) << c.input;
        EXPECT_EQ(capture.text(), "") << c.input;
    }
}

// A rejected text leaves the numbers as they were and logs one error line naming the failed step.
TEST(VersionTest, ParseRejected)
{
    logging::getLogger();
    struct Case {
        char const* input;
        char const* message;
    };
    Case const cases[] = {
        {"", "Failed to parse major version"},
        {"a1.2.3", "Failed to parse major version"},
        {"-1.2.3", "Failed to parse major version"},
        {"1-2", "Unexpected character at offset 1"},
        {"1.", "Failed to parse minor version"},
        {"1.x", "Failed to parse minor version"},
        {"12.5_3", "Unexpected character at offset 4"},
        {"1.2.", "Failed to parse revision version"},
        {"1.2.-3", "Failed to parse revision version"},
    };
    for (auto const& c : cases) {
        Version v(4, 5, 6);
        testsupport::StdoutCapture capture;
        EXPECT_FALSE(v.parse(stl::String(c.input))) << c.input;
        std::string const out = capture.text();
        EXPECT_EQ(text(v), "4.5.6") << c.input;
        EXPECT_EQ(countLines(out), 1u) << c.input << ": " << out;
        EXPECT_NE(out.find(c.message), std::string::npos) << c.input << ": " << out;
        EXPECT_NE(out.find("erro"), std::string::npos) << out;
        EXPECT_NE(out.find("version.cpp"), std::string::npos) << out;
    }
}

// A version built from a text that does not parse is 0.0.0, after a second error line.
TEST(VersionTest, ConstructedFromBadText)
{
    logging::getLogger();
    testsupport::StdoutCapture capture;
    Version const v(stl::String("abc"));
    std::string const out = capture.text();
    EXPECT_EQ(text(v), "0.0.0");
    EXPECT_EQ(countLines(out), 2u) << out;
    EXPECT_NE(out.find("Failed to parse major version"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed to parse version string"), std::string::npos) << out;
    EXPECT_EQ(text(Version(stl::String("3.0.0"))), "3.0.0");
}

// Versions order by major, then minor, then revision, as numbers.
TEST(VersionTest, Ordering)
{
    EXPECT_TRUE(Version(7, 7, 0) < Version(7, 9, 5));
    EXPECT_TRUE(Version(7, 23, 3) > Version(7, 9, 5));
    EXPECT_TRUE(Version(9, 15, 4) >= Version(9, 15, 4));
    EXPECT_TRUE(Version(9, 15, 4) <= Version(9, 15, 4));
    EXPECT_FALSE(Version(9, 15, 4) < Version(9, 15, 4));
    EXPECT_TRUE(Version(1, 2, 3) != Version(1, 2, 4));
    EXPECT_TRUE(Version(1, 2, 3) == Version(1, 2, 3));
    EXPECT_TRUE(Version(2, 0, 0) > Version(1, 99, 99));
    EXPECT_TRUE(Version(1, 3, 0) > Version(1, 2, 99));
    EXPECT_FALSE(Version(1, 2, 4) <= Version(1, 2, 3));
    EXPECT_FALSE(Version(1, 2, 3) >= Version(1, 2, 4));
}

// The text form is the three numbers without leading zeros, joined by dots.
TEST(VersionTest, TextForm)
{
    EXPECT_EQ(text(Version(3, 0, 0)), "3.0.0");
    EXPECT_EQ(stl::string::toString(Version(4294967295u, 0, 12)), "4294967295.0.12");
}

} // namespace
