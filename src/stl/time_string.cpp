#include <cstdio>

#include "stl/time.h"

namespace stl::string {

namespace {

String withUnit(int64_t value, char const* unit)
{
    String text = toString<long long>(static_cast<long long>(value));
    text += unit;
    return text;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The decimal number in text[first, first + count).
int64_t digits(char const* text, std::size_t first, std::size_t count)
{
    int64_t value = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

} // namespace

template <>
String toString<time::TimeValue>(time::TimeValue const& value)
{
    return toString<long long>(static_cast<long long>(value.value()));
}

template <>
String toString<time::Nanos>(time::Nanos const& value)
{
    return withUnit(value.value(), " ns");
}

template <>
String toString<time::Micros>(time::Micros const& value)
{
    return withUnit(value.value(), " us");
}

template <>
String toString<time::Millis>(time::Millis const& value)
{
    return withUnit(value.value(), " ms");
}

template <>
String toString<time::Sec>(time::Sec const& value)
{
    return withUnit(value.value(), " s");
}

template <>
String toString<time::Mins>(time::Mins const& value)
{
    return withUnit(value.value(), " m");
}

template <>
String toString<time::Hours>(time::Hours const& value)
{
    return withUnit(value.value(), " h");
}

template <>
String toString<time::DateTime>(time::DateTime const& value)
{
    if (!value.valid()) {
        return String("<invalid>");
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%02lld.%02lld.%04lld %02lld:%02lld:%02lld",
                  static_cast<long long>(value.monthDay()), static_cast<long long>(value.month()),
                  static_cast<long long>(value.year()), static_cast<long long>(value.hours()),
                  static_cast<long long>(value.minutes()), static_cast<long long>(value.seconds()));
    return String(text);
}

template <>
time::DateTime stringTo<time::DateTime>(char const* text, std::size_t length, bool& ok, std::size_t& consumed)
{
    ok = false;
    consumed = 0;
    constexpr std::size_t kLength = 19;
    if (text == nullptr) {
        return time::DateTime();
    }
    if (length != kLength && !(length == kLength + 1 && text[kLength] == 'Z')) {
        return time::DateTime();
    }
    for (std::size_t i = 0; i < kLength; ++i) {
        char const expected = (i == 2 || i == 5) ? '.' : (i == 10) ? ' ' : (i == 13 || i == 16) ? ':' : '\0';
        if (expected != '\0' ? text[i] != expected : !isDigit(text[i])) {
            return time::DateTime();
        }
    }
    int64_t const day = digits(text, 0, 2);
    int64_t const month = digits(text, 3, 2);
    int64_t const year = digits(text, 6, 4);
    int64_t const hours = digits(text, 11, 2);
    int64_t const minutes = digits(text, 14, 2);
    int64_t const seconds = digits(text, 17, 2);
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1970 || year > 9999 || hours > 23 || minutes > 59 ||
        seconds > 59) {
        return time::DateTime();
    }
    ok = true;
    consumed = kLength;
    return time::DateTime(day, month, year, hours, minutes, seconds, 0);
}

} // namespace stl::string
