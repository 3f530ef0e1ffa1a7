#include "stl/string.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "stl/endian.h"

namespace {

using stl::String;
namespace ss = stl::string;

// Integers are written in decimal with "-" before negative values, whatever their width.
TEST(StringConvTest, IntegersToText)
{
    EXPECT_EQ(ss::toString(-42), "-42");
    EXPECT_EQ(ss::toString(0), "0");
    EXPECT_EQ(ss::toString(INT_MIN), "-2147483648");
    EXPECT_EQ(ss::toString(static_cast<short>(-32768)), "-32768");
    EXPECT_EQ(ss::toString(LONG_MIN), "-9223372036854775808");
    EXPECT_EQ(ss::toString(LLONG_MAX), "9223372036854775807");
    EXPECT_EQ(ss::toString(4294967295u), "4294967295");
    EXPECT_EQ(ss::toString(static_cast<unsigned short>(65535)), "65535");
    EXPECT_EQ(ss::toString(ULONG_MAX), "18446744073709551615");
    EXPECT_EQ(ss::toString(ULLONG_MAX), "18446744073709551615");
    EXPECT_EQ(ss::toString<std::uint64_t>(1234567890123ull), "1234567890123");
}

// An unsigned char is a number from 0 to 255, a char is its character.
TEST(StringConvTest, CharactersAndBytes)
{
    EXPECT_EQ(ss::toString(static_cast<unsigned char>(200)), "200");
    EXPECT_EQ(ss::toString(static_cast<std::uint8_t>(0)), "0");
    EXPECT_EQ(ss::toString('A'), "A");
    EXPECT_EQ(ss::toString(static_cast<signed char>(-5)), "-5");
}

// Floats and doubles use "%f": six digits after the point.
TEST(StringConvTest, FloatingPoint)
{
    EXPECT_EQ(ss::toString(1.5f), "1.500000");
    EXPECT_EQ(ss::toString(2.5), "2.500000");
    EXPECT_EQ(ss::toString(-0.25f), "-0.250000");
    EXPECT_EQ(ss::toString(0.0000004), "0.000000");
    // longer than any fixed scratch buffer
    EXPECT_EQ(ss::toString(1e20).length(), std::strlen("100000000000000000000.000000"));
    EXPECT_EQ(ss::toString(FLT_MAX).length(), 39u + 7u);
}

// Booleans, texts and result codes become their names or copies.
TEST(StringConvTest, NamesAndTexts)
{
    EXPECT_EQ(ss::toString(true), "true");
    EXPECT_EQ(ss::toString(false), "false");
    char const* constText = "const";
    char mutableText[] = "mutable";
    char* mutablePtr = mutableText;
    EXPECT_EQ(ss::toString(constText), "const");
    EXPECT_EQ(ss::toString(mutablePtr), "mutable");
    EXPECT_EQ(ss::toString("literal"), "literal");
    EXPECT_EQ(ss::toString(std::string("std", 3)), "std");
    EXPECT_EQ(ss::toString(String("own")), "own");
    EXPECT_EQ(ss::toString(stl::ErrorE::Ok), "Ok");
    EXPECT_EQ(ss::toString(stl::ErrorE::NotConfigSynced), "NotConfigSynced");
    EXPECT_EQ(ss::toString(static_cast<stl::ErrorE>(0)), "Unknown");
    EXPECT_EQ(ss::toString<stl::ErrorE>(stl::ErrorE::Timeout), String(stlErrorToString(stl::ErrorE::Timeout)));
}

// Colours are ANSI SGR sequences: escape, "[", the code, "m"; values above 15 reset.
TEST(StringConvTest, ColourSequences)
{
    int const expected[17] = {30, 37, 34, 34, 32, 32, 36, 36, 31, 31, 35, 35, 33, 33, 37, 37, 0};
    for (unsigned int v = 0; v < 17; ++v) {
        String const want = String("\x1b[") + ss::toString(expected[v]) + "m";
        EXPECT_EQ(ss::toString(static_cast<stl::ClrE>(v)), want) << v;
    }
    EXPECT_EQ(ss::toString(stl::ClrE::Red), "\x1b[31m");
    EXPECT_EQ(ss::toString(static_cast<stl::ClrE>(16)), "\x1b[0m");
    EXPECT_EQ(ss::toString(static_cast<stl::ClrE>(1000)), "\x1b[0m");
}

// Hex digits: low nibble only, case as asked; bytes high nibble first; words most significant byte first.
TEST(StringConvTest, Hex)
{
    EXPECT_EQ(ss::nibbleToHex(0x0A, false), 'a');
    EXPECT_EQ(ss::nibbleToHex(0x0A, true), 'A');
    EXPECT_EQ(ss::nibbleToHex(0xF3, true), '3');
    std::uint8_t const data[] = {0x0A, 0xFF};
    EXPECT_EQ(ss::toHex(data, 2, false), "0aff");
    EXPECT_EQ(ss::toHex(data, 2, true), "0AFF");
    EXPECT_EQ(ss::toHex(data, 0, true), "");
    EXPECT_EQ(ss::toHex<unsigned char>(0x5c, false), "5c");
    EXPECT_EQ(ss::toHex<unsigned int>(0x12AB, true), "000012AB");
    EXPECT_EQ(ss::toHex<unsigned int>(0xDEADBEEF, false), "deadbeef");
}

// stringTo<bool> reads "true"/"false" in any case, else a leading "0" or "1".
TEST(StringConvTest, StringToBool)
{
    struct Case {
        char const* text;
        bool ok;
        bool value;
        std::size_t consumed;
    };
    Case const cases[] = {
        {"TRUE", true, true, 4},  {"true", true, true, 4},   {"False", true, false, 5},
        {"falsehood", true, false, 5}, {"1", true, true, 1}, {"0", true, false, 1},
        {"10", true, true, 1},    {"2", false, false, 0},    {"", false, false, 0},
        {"yes", false, false, 0}, {"fals", false, false, 0}, {"tru", false, false, 0},
    };
    for (auto const& c : cases) {
        bool ok = !c.ok;
        std::size_t consumed = 99;
        bool const v = ss::stringTo<bool>(c.text, std::strlen(c.text), ok, consumed);
        EXPECT_EQ(ok, c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
    bool ok = true;
    std::size_t consumed = 7;
    EXPECT_FALSE(ss::stringTo<bool>(nullptr, 4, ok, consumed));
    EXPECT_FALSE(ok);
    EXPECT_EQ(consumed, 0u);
    // only `length` bytes are looked at
    EXPECT_FALSE(ss::stringTo<bool>("true", 3, ok, consumed));
    EXPECT_FALSE(ok);
}

// Floats and doubles follow strtof/strtod: consumed counts the bytes read, out of range is not ok.
TEST(StringConvTest, StringToFloating)
{
    bool ok = false;
    std::size_t consumed = 0;
    EXPECT_FLOAT_EQ(ss::stringTo<float>(" 2.5kW", 6, ok, consumed), 2.5f);
    EXPECT_TRUE(ok);
    EXPECT_EQ(consumed, 4u);
    EXPECT_EQ(ss::stringTo<float>("abc", 3, ok, consumed), 0.0f);
    EXPECT_FALSE(ok);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(ss::stringTo<float>("", 0, ok, consumed), 0.0f);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(std::isinf(ss::stringTo<float>("1e999", 5, ok, consumed)));
    EXPECT_FALSE(ok);
    EXPECT_EQ(consumed, 5u);
    // only `length` bytes take part
    EXPECT_FLOAT_EQ(ss::stringTo<float>("12345", 2, ok, consumed), 12.0f);
    EXPECT_EQ(consumed, 2u);

    EXPECT_DOUBLE_EQ(ss::stringTo<double>("-1.25e2", 7, ok, consumed), -125.0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(consumed, 7u);
    EXPECT_DOUBLE_EQ(ss::stringTo<double>("1e400", 5, ok, consumed), HUGE_VAL);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ss::stringTo<double>(nullptr, 3, ok, consumed), 0.0);
    EXPECT_FALSE(ok);

    // a float reads at most 63 bytes, a double 127
    std::string longFloat(70, '1');
    ss::stringTo<float>(longFloat.c_str(), longFloat.size(), ok, consumed);
    EXPECT_EQ(consumed, 63u);
    std::string longDouble(200, '1');
    ss::stringTo<double>(longDouble.c_str(), longDouble.size(), ok, consumed);
    EXPECT_EQ(consumed, 127u);
}

// Signed longs: strtoll base 10 over at most 31 bytes; trailing text allowed.
TEST(StringConvTest, StringToLong)
{
    bool ok = false;
    std::size_t consumed = 0;
    EXPECT_EQ(ss::stringTo<long>(String("-17 A"), ok, consumed), -17);
    EXPECT_TRUE(ok);
    EXPECT_EQ(consumed, 3u);
    EXPECT_EQ(ss::stringTo<long>(String("x1"), ok, consumed), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ss::stringTo<long>(String(""), ok, consumed), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ss::stringTo<long>(String("99999999999999999999"), ok, consumed), LONG_MAX);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ss::stringTo<long>(String("010"), ok, consumed), 10);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ss::stringTo<long>(String(std::string(40, '0').c_str()), ok, consumed), 0);
    EXPECT_EQ(consumed, 31u);
}

// Unsigned conversions refuse a minus sign and, for 32 bits, values above 4294967295.
TEST(StringConvTest, StringToUnsigned)
{
    struct Case {
        char const* text;
        bool ok;
        unsigned int value;
        std::size_t consumed;
    };
    Case const cases[] = {
        {"12abc", true, 12, 2},
        {" -5", false, 0, 0},
        {"\t-5", false, 0, 0},
        {"\n-5", false, 0, 0},
        {"-0", false, 0, 0},
        {"4294967295", true, 4294967295u, 10},
        {"4294967296", false, 4294967295u, 10},
        {"  42", true, 42, 4},
        {"+7", true, 7, 2},
        {"", false, 0, 0},
        {"abc", false, 0, 0},
    };
    for (auto const& c : cases) {
        bool ok = !c.ok;
        std::size_t consumed = 99;
        unsigned int const v = ss::stringTo<unsigned int>(String(c.text), ok, consumed);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
        EXPECT_EQ(consumed, c.consumed) << c.text;
    }
    bool ok = false;
    std::size_t consumed = 0;
    EXPECT_EQ(ss::stringTo<unsigned long>(String("18446744073709551615"), ok, consumed), ULONG_MAX);
    EXPECT_TRUE(ok);
    ss::stringTo<unsigned long>(String("18446744073709551616"), ok, consumed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ss::stringTo<unsigned long>(String(" -1"), ok, consumed), 0u);
    EXPECT_FALSE(ok);
}

// The offset form reads from a byte of the text; an offset at or past the end fails.
TEST(StringConvTest, StringToUnsignedAtOffset)
{
    String const text("7.19.5");
    bool ok = false;
    std::size_t consumed = 0;
    EXPECT_EQ(ss::stringTo<unsigned int>(2, text, ok, consumed), 19u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(consumed, 2u);
    EXPECT_EQ(ss::stringTo<unsigned int>(5, text, ok, consumed), 5u);
    EXPECT_EQ(ss::stringTo<unsigned int>(6, text, ok, consumed), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(ss::stringTo<unsigned int>(60, text, ok, consumed), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ss::stringTo<unsigned int>(1, text, ok, consumed), 0u);
    EXPECT_FALSE(ok);
}

// copy terminates the destination and refuses a range that does not fit with its terminator.
TEST(StringConvTest, Copy)
{
    char const src[] = "abcdef";
    char dst[4];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(ss::copy(src, src + 3, dst, sizeof dst), dst);
    EXPECT_STREQ(dst, "abc");
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(ss::copy(src, src + 4, dst, sizeof dst), nullptr);
    EXPECT_EQ(dst[0], 'x');
    char const withZero[] = {'a', '\0', 'b'};
    EXPECT_EQ(ss::copy(withZero, withZero + 3, dst, sizeof dst), dst);
    EXPECT_STREQ(dst, "a");
    EXPECT_EQ(ss::copy(src, src, dst, 1), dst);
    EXPECT_STREQ(dst, "");
}

// reverse turns bytes around: an inclusive range, a count, or a whole zero-terminated text.
TEST(StringConvTest, Reverse)
{
    char a[] = "abcdef";
    ss::reverse(a + 1, a + 3);
    EXPECT_STREQ(a, "adcbef");
    char b[] = "abcdef";
    ss::reverse(b, 4);
    EXPECT_STREQ(b, "dcbaef");
    char c[] = "abcde";
    ss::reverse(c);
    EXPECT_STREQ(c, "edcba");
    char d[] = "";
    ss::reverse(d);
    EXPECT_STREQ(d, "");
    char e[] = "x";
    ss::reverse(e, std::size_t{0});
    EXPECT_STREQ(e, "x");
}

// startsWith/endsWith compare the ends; a longer other text is never contained.
TEST(StringConvTest, StartsAndEndsWith)
{
    String const t("metrics_spool_12.jsonl");
    EXPECT_TRUE(ss::startsWith(t, "metrics_spool_"));
    EXPECT_TRUE(ss::startsWith(t, String("")));
    EXPECT_FALSE(ss::startsWith(t, "spool"));
    EXPECT_TRUE(ss::endsWith(t, ".jsonl"));
    EXPECT_TRUE(ss::endsWith(t, String(".jsonl")));
    EXPECT_FALSE(ss::endsWith(t, ".json"));
    EXPECT_FALSE(ss::startsWith(String("ab"), "abc"));
    EXPECT_FALSE(ss::endsWith(String("bc"), String("abc")));
    EXPECT_TRUE(ss::endsWith(String(""), ""));
}

} // namespace
