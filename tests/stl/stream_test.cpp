#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "stl/stream.h"
#include "stl/string.h"

namespace {

using stl::string::StringStream;

std::string collected(StringStream const& ss)
{
    return ss.text();
}

// Every output operator writes the text form the platform's text conversions define.
TEST(OStreamOperators, WriteTheTextFormOfEachValue)
{
    struct Case {
        char const* name;
        void (*write)(stl::stream::OStreamBase&);
        std::string expected;
    };
    Case const cases[] = {
        {"C string", [](stl::stream::OStreamBase& os) { os << "abc"; }, "abc"},
        {"null C string", [](stl::stream::OStreamBase& os) { os << static_cast<char const*>(nullptr); }, "<null>"},
        {"character", [](stl::stream::OStreamBase& os) { os << 'x'; }, "x"},
        {"true", [](stl::stream::OStreamBase& os) { os << true; }, "true"},
        {"false", [](stl::stream::OStreamBase& os) { os << false; }, "false"},
        {"int8 minimum", [](stl::stream::OStreamBase& os) { os << static_cast<int8_t>(-128); }, "-128"},
        {"uint8 as number", [](stl::stream::OStreamBase& os) { os << static_cast<uint8_t>(200); }, "200"},
        {"int16 minimum", [](stl::stream::OStreamBase& os) { os << static_cast<int16_t>(-32768); }, "-32768"},
        {"uint16 maximum", [](stl::stream::OStreamBase& os) { os << static_cast<uint16_t>(65535); }, "65535"},
        {"int32 negative", [](stl::stream::OStreamBase& os) { os << -42; }, "-42"},
        {"uint32 maximum", [](stl::stream::OStreamBase& os) { os << 4294967295u; }, "4294967295"},
        {"int64 minimum",
         [](stl::stream::OStreamBase& os) { os << std::numeric_limits<int64_t>::min(); },
         "-9223372036854775808"},
        {"uint64 maximum",
         [](stl::stream::OStreamBase& os) { os << std::numeric_limits<uint64_t>::max(); },
         "18446744073709551615"},
        {"long long", [](stl::stream::OStreamBase& os) { os << -7LL; }, "-7"},
        {"unsigned long long", [](stl::stream::OStreamBase& os) { os << 7ULL; }, "7"},
        {"float six decimals", [](stl::stream::OStreamBase& os) { os << 2.5f; }, "2.500000"},
        {"negative float", [](stl::stream::OStreamBase& os) { os << -0.125f; }, "-0.125000"},
        {"path", [](stl::stream::OStreamBase& os) { os << std::filesystem::path("/data/logs/audit"); },
         "/data/logs/audit"},
        {"std::string", [](stl::stream::OStreamBase& os) { os << std::string("std"); }, "std"},
        {"stl::String", [](stl::stream::OStreamBase& os) { os << stl::String("stl"); }, "stl"},
        {"red colour", [](stl::stream::OStreamBase& os) { os << stl::ClrE::Red; }, "\x1b[31m"},
        {"reset colour", [](stl::stream::OStreamBase& os) { os << stl::ClrE::Reset; }, "\x1b[0m"},
        {"end of line", [](stl::stream::OStreamBase& os) { os << stl::endl; }, "\r\n"},
        {"manipulators change nothing",
         [](stl::stream::OStreamBase& os) { os << stl::hex << 255 << stl::oct << 8 << stl::dec << stl::Precision(2) << 1.5f; },
         "25581.500000"},
        {"chained", [](stl::stream::OStreamBase& os) { os << "port " << 502u << ' ' << true << stl::endl; },
         "port 502 true\r\n"},
    };
    for (Case const& c : cases) {
        StringStream ss;
        c.write(ss);
        EXPECT_EQ(collected(ss), c.expected) << c.name;
    }
}

// Texts are written by length, so embedded zero bytes of a std::string or stl::String survive.
TEST(OStreamOperators, TextsAreWrittenByLength)
{
    StringStream ss;
    ss << std::string("a\0b", 3) << stl::String("c\0d", 3);
    EXPECT_EQ(collected(ss), std::string("a\0bc\0d", 6));
}

// The text form of stl::endl is a line feed alone, unlike its stream form.
TEST(EndLine, TextFormIsLineFeedOnly)
{
    EXPECT_EQ(std::string(stl::string::toString(stl::endl).c_str()), "\n");
}

// toString of a string stream copies the collected text; the stream keeps it.
TEST(StringStreamText, ToStringCopiesCollectedText)
{
    StringStream ss;
    ss << "id=" << 17;
    stl::String const text = stl::string::toString(ss);
    EXPECT_EQ(text, "id=17");
    ss << "!";
    EXPECT_EQ(text, "id=17");
    EXPECT_EQ(stl::string::toString(ss), "id=17!");
    EXPECT_EQ(ss.size(), 6u);
    EXPECT_FALSE(ss.seek(0, stl::stream::StreamBase::SeekModeE::Begin));
}

// fill writes one character the given number of times, also beyond any internal chunk size.
TEST(OStreamFill, WritesCharacterCountTimes)
{
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                              std::size_t{1000}}) {
        StringStream ss;
        ss.fill('*', count);
        EXPECT_EQ(collected(ss), std::string(count, '*')) << count;
    }
}

// The hex dump: header, then per line the hex bytes padded to a full line, " | " and the
// printable ASCII bytes (0x20..0x7E) with "." for the rest.
TEST(OStreamDump, LinesUpHexAndText)
{
    struct Case {
        char const* name;
        std::string data;
        std::size_t bytesPerLine;
        bool upper;
        std::string expected;
    };
    Case const cases[] = {
        {"empty data writes the header only", "", 4, false, "Data dump [0]:\r\n"},
        {"short line padded, unprintable bytes as dots", std::string("\x41\x00\x7f", 3), 4, false,
         "Data dump [3]:\r\n41 00 7f    | A..\r\n"},
        {"upper-case digits", std::string("\xab\xcd", 2), 2, true, "Data dump [2]:\r\nAB CD | ..\r\n"},
        {"lower-case digits", std::string("\xab\xcd", 2), 2, false, "Data dump [2]:\r\nab cd | ..\r\n"},
        {"several lines, last one padded", "Hello, W", 3, false,
         "Data dump [8]:\r\n48 65 6c | Hel\r\n6c 6f 2c | lo,\r\n20 57    |  W\r\n"},
        {"one byte per line", "~ ", 1, false, "Data dump [2]:\r\n7e | ~\r\n20 |  \r\n"},
        {"0x1f and 0x80 are not printable", std::string("\x1f\x80\x20\x7e", 4), 4, false,
         "Data dump [4]:\r\n1f 80 20 7e | .. ~\r\n"},
    };
    for (Case const& c : cases) {
        StringStream ss;
        ss.dump(c.data.data(), c.data.size(), c.bytesPerLine, c.upper);
        EXPECT_EQ(collected(ss), c.expected) << c.name;
    }
}

// A dump with less than one byte per line is an invariant violation that ends the process.
TEST(OStreamDumpDeathTest, ZeroBytesPerLineAsserts)
{
    EXPECT_EXIT(
        {
            StringStream ss;
            char const data[] = "x";
            ss.dump(data, 1, 0, false);
        },
        ::testing::ExitedWithCode(255), "");
}

// stl::cout writes to standard output, returns the length, and stl::endl becomes "\r\n".
TEST(ConsoleStreams, CoutWritesToStandardOutput)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(stl::cout.write("raw", 3), 3u);
    stl::cout << " value " << 12 << stl::endl;
    stl::cout.flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "raw value 12\r\n");
}

// The console streams cannot seek, report no size or position and are always open.
TEST(ConsoleStreams, ConsoleStreamsHaveNoPositions)
{
    EXPECT_FALSE(stl::cout.seek(0, stl::stream::StreamBase::SeekModeE::Begin));
    EXPECT_EQ(stl::cout.position(), 0u);
    EXPECT_EQ(stl::cout.size(), 0u);
    EXPECT_TRUE(stl::cout.isOpen());
    stl::cout.close();
    EXPECT_TRUE(stl::cout.isOpen());

    char buffer[8] = {};
    EXPECT_EQ(stl::cin.read(buffer, sizeof(buffer)), 0u);
    EXPECT_FALSE(stl::cin.seek(0, stl::stream::StreamBase::SeekModeE::Current));
    EXPECT_EQ(stl::cin.position(), 0u);
    EXPECT_EQ(stl::cin.size(), 0u);
    EXPECT_TRUE(stl::cin.isOpen());
}

} // namespace
