// Conversions between values and text (stl::string).

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stl/assert.h"
#include "stl/endian.h"
#include "stl/hex.h"
#include "stl/string.h"

namespace stl {
namespace string {

namespace {

String format(char const* fmt, ...) __attribute__((format(printf, 1, 2)));

String format(char const* fmt, ...)
{
    char small[64];
    va_list args;
    va_start(args, fmt);
    int const n = std::vsnprintf(small, sizeof(small), fmt, args);
    va_end(args);
    if (n < 0) {
        return String();
    }
    if (static_cast<std::size_t>(n) < sizeof(small)) {
        return String(small, static_cast<std::size_t>(n));
    }
    String result('\0', static_cast<std::size_t>(n));
    va_start(args, fmt);
    std::vsnprintf(&result[0], static_cast<std::size_t>(n) + 1, fmt, args);
    va_end(args);
    return result;
}

// Copies at most `limit` bytes of the input (up to a zero byte) into `out` and terminates it.
void boundedCopy(char const* text, std::size_t length, char* out, std::size_t limit)
{
    std::size_t const n = ::strnlen(text, length < limit ? length : limit);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Unsigned decimal from at most the first 31 bytes; a minus sign after white space fails.
unsigned long long parseUnsigned(char const* text, std::size_t length, bool& ok, std::size_t& consumed)
{
    ok = false;
    consumed = 0;
    if (text == nullptr || length == 0) {
        return 0;
    }
    char buf[32];
    boundedCopy(text, length, buf, sizeof(buf) - 1);
    char const* p = buf;
    while (isSpace(*p)) {
        ++p;
    }
    if (*p == '-') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long const value = std::strtoull(buf, &end, 10);
    if (end == buf) {
        return 0;
    }
    consumed = static_cast<std::size_t>(end - buf);
    ok = errno != ERANGE;
    return value;
}

} // namespace

template <>
String toString<int>(int const& value)
{
    return format("%d", value);
}

template <>
String toString<short>(short const& value)
{
    return format("%d", static_cast<int>(value));
}

template <>
String toString<long>(long const& value)
{
    return format("%ld", value);
}

template <>
String toString<long long>(long long const& value)
{
    return format("%lld", value);
}

template <>
String toString<signed char>(signed char const& value)
{
    return format("%d", static_cast<int>(value));
}

template <>
String toString<unsigned int>(unsigned int const& value)
{
    return format("%u", value);
}

template <>
String toString<unsigned short>(unsigned short const& value)
{
    return format("%u", static_cast<unsigned int>(value));
}

template <>
String toString<unsigned char>(unsigned char const& value)
{
    return format("%u", static_cast<unsigned int>(value));
}

template <>
String toString<unsigned long>(unsigned long const& value)
{
    return format("%lu", value);
}

template <>
String toString<unsigned long long>(unsigned long long const& value)
{
    return format("%llu", value);
}

template <>
String toString<float>(float const& value)
{
    return format("%f", static_cast<double>(value));
}

template <>
String toString<double>(double const& value)
{
    return format("%f", value);
}

template <>
String toString<bool>(bool const& value)
{
    return String(value ? "true" : "false");
}

template <>
String toString<char>(char const& value)
{
    return String(value, 1);
}

template <>
String toString<char const*>(char const* const& value)
{
    STL_ASSERT(value != nullptr);
    return String(value);
}

template <>
String toString<char*>(char* const& value)
{
    STL_ASSERT(value != nullptr);
    return String(value);
}

template <>
String toString<std::string>(std::string const& value)
{
    return String(value.c_str(), value.size());
}

template <>
String toString<String>(String const& value)
{
    return value;
}

template <>
String toString<ClrE>(ClrE const& value)
{
    // SGR foreground codes; plain and light variants share one code.
    static int const kCodes[16] = {30, 37, 34, 34, 32, 32, 36, 36, 31, 31, 35, 35, 33, 33, 37, 37};
    auto const index = static_cast<unsigned int>(value);
    int const code = index < 16 ? kCodes[index] : 0;
    return format("\x1b[%dm", code);
}

template <>
String toString<ErrorE>(ErrorE const& value)
{
    return String(stlErrorToString(value));
}

int hexToNibble(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

char nibbleToHex(std::uint8_t value, bool upper)
{
    static char const kUpper[] = "0123456789ABCDEF";
    static char const kLower[] = "0123456789abcdef";
    return (upper ? kUpper : kLower)[value & 0x0F];
}

String toHex(void const* bytes, std::size_t count, bool upper)
{
    STL_ASSERT(bytes != nullptr);
    auto const* p = static_cast<std::uint8_t const*>(bytes);
    String result('\0', count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        result[2 * i] = nibbleToHex(static_cast<std::uint8_t>(p[i] >> 4), upper);
        result[2 * i + 1] = nibbleToHex(p[i], upper);
    }
    return result;
}

template <>
String toHex<unsigned char>(unsigned char value, bool upper)
{
    return toHex(&value, 1, upper);
}

template <>
String toHex<unsigned int>(unsigned int value, bool upper)
{
    std::uint32_t const big = Endian::hostSync<std::uint32_t>(EndianE::Big, value);
    return toHex(&big, sizeof(big), upper);
}

template <>
bool stringTo<bool>(char const* text, std::size_t length, bool& ok, std::size_t& consumed)
{
    ok = false;
    consumed = 0;
    if (text == nullptr || length == 0) {
        return false;
    }
    if (length >= 5 && ::strncasecmp(text, "false", 5) == 0) {
        ok = true;
        consumed = 5;
        return false;
    }
    if (length >= 4 && ::strncasecmp(text, "true", 4) == 0) {
        ok = true;
        consumed = 4;
        return true;
    }
    if (text[0] == '0' || text[0] == '1') {
        ok = true;
        consumed = 1;
        return text[0] == '1';
    }
    return false;
}

template <>
float stringTo<float>(char const* text, std::size_t length, bool& ok, std::size_t& consumed)
{
    ok = false;
    consumed = 0;
    if (text == nullptr || length == 0) {
        return 0.0f;
    }
    char buf[64];
    boundedCopy(text, length, buf, sizeof(buf) - 1);
    char* end = nullptr;
    errno = 0;
    float const value = std::strtof(buf, &end);
    if (end == buf) {
        return 0.0f;
    }
    consumed = static_cast<std::size_t>(end - buf);
    ok = errno != ERANGE;
    return value;
}

template <>
double stringTo<double>(char const* text, std::size_t length, bool& ok, std::size_t& consumed)
{
    ok = false;
    consumed = 0;
    if (text == nullptr || length == 0) {
        return 0.0;
    }
    char buf[128];
    boundedCopy(text, length, buf, sizeof(buf) - 1);
    char* end = nullptr;
    errno = 0;
    double const value = std::strtod(buf, &end);
    if (end == buf) {
        return 0.0;
    }
    consumed = static_cast<std::size_t>(end - buf);
    ok = errno != ERANGE;
    return value;
}

template <>
long stringTo<long>(String const& text, bool& ok, std::size_t& consumed)
{
    ok = false;
    consumed = 0;
    if (text.empty()) {
        return 0;
    }
    char buf[32];
    boundedCopy(text.c_str(), text.length(), buf, sizeof(buf) - 1);
    char* end = nullptr;
    errno = 0;
    long long const value = std::strtoll(buf, &end, 10);
    if (end == buf) {
        return 0;
    }
    consumed = static_cast<std::size_t>(end - buf);
    ok = errno != ERANGE;
    return static_cast<long>(value);
}

template <>
unsigned long stringTo<unsigned long>(String const& text, bool& ok, std::size_t& consumed)
{
    return static_cast<unsigned long>(parseUnsigned(text.c_str(), text.length(), ok, consumed));
}

template <>
unsigned int stringTo<unsigned int>(String const& text, bool& ok, std::size_t& consumed)
{
    unsigned long long const value = parseUnsigned(text.c_str(), text.length(), ok, consumed);
    if (value > 4294967295ull) {
        ok = false;
        return 4294967295u;
    }
    return static_cast<unsigned int>(value);
}

template <>
unsigned int stringTo<unsigned int>(std::size_t offset, String const& text, bool& ok, std::size_t& consumed)
{
    ok = false;
    consumed = 0;
    if (offset >= text.length()) {
        return 0;
    }
    unsigned long long const value = parseUnsigned(text.c_str() + offset, text.length() - offset, ok, consumed);
    if (value > 4294967295ull) {
        ok = false;
        return 4294967295u;
    }
    return static_cast<unsigned int>(value);
}

char* copy(char const* begin, char const* end, char* destination, std::size_t size)
{
    STL_ASSERT(begin != nullptr && end != nullptr && destination != nullptr);
    STL_ASSERT(begin <= end);
    std::size_t const count = static_cast<std::size_t>(end - begin);
    if (count >= size) {
        return nullptr;
    }
    std::size_t i = 0;
    for (; i < count && begin[i] != '\0'; ++i) {
        destination[i] = begin[i];
    }
    destination[i] = '\0';
    return destination;
}

void reverse(char* first, char* last)
{
    STL_ASSERT(first != nullptr && last != nullptr);
    while (first < last) {
        char const c = *first;
        *first++ = *last;
        *last-- = c;
    }
}

void reverse(char* text, std::size_t count)
{
    STL_ASSERT(text != nullptr);
    if (count > 1) {
        reverse(text, text + count - 1);
    }
}

void reverse(char* text)
{
    STL_ASSERT(text != nullptr);
    reverse(text, std::strlen(text));
}

namespace {

bool startsWithBytes(String const& text, char const* prefix, std::size_t n)
{
    return n <= text.length() && std::memcmp(text.c_str(), prefix, n) == 0;
}

bool endsWithBytes(String const& text, char const* suffix, std::size_t n)
{
    return n <= text.length() && std::memcmp(text.c_str() + text.length() - n, suffix, n) == 0;
}

} // namespace

bool startsWith(String const& text, char const* prefix)
{
    STL_ASSERT(prefix != nullptr);
    return startsWithBytes(text, prefix, std::strlen(prefix));
}

bool startsWith(String const& text, String const& prefix)
{
    return startsWithBytes(text, prefix.c_str(), prefix.length());
}

bool endsWith(String const& text, char const* suffix)
{
    STL_ASSERT(suffix != nullptr);
    return endsWithBytes(text, suffix, std::strlen(suffix));
}

bool endsWith(String const& text, String const& suffix)
{
    return endsWithBytes(text, suffix.c_str(), suffix.length());
}

} // namespace string
} // namespace stl
