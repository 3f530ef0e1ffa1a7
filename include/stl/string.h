#pragma once
// The owned, zero-terminated text type of the system and the text conversions of stl::string.
//
// Positions and counts are in bytes. A failed search gives String::npos (4294967295). Violated
// preconditions (null text, position or count beyond the text) end the process through STL_ASSERT.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "stl/clr.h"
#include "stl/error.h"
#include "stl/memory.h"

namespace stl {

namespace stream {
class OStreamBase;
} // namespace stream

class String {
public:
    // Result of a search that found nothing: the largest 32-bit value.
    static constexpr std::size_t npos = 4294967295u;

    String();
    String(char const* text);
    String(char const* text, std::size_t count);
    String(char const* text, std::size_t offset, std::size_t count);
    String(char c, std::size_t count);
    String(String const& other);
    // Leaves `other` as the empty text.
    String(String&& other) noexcept;
    virtual ~String();

    String& operator=(String const& other);
    String& operator=(String&& other) noexcept;
    String& operator=(char const* text);

    char const* c_str() const { return m_buffer.get(); }
    std::size_t length() const { return m_length; }
    std::size_t size() const { return m_length; }
    bool empty() const { return m_length == 0; }
    std::size_t reserved() const { return m_reserved; }

    // Shorter: truncates; longer: extends with zero bytes (or with c).
    void resize(std::size_t n);
    void resize(std::size_t n, char c);
    // Prepares a buffer of n characters; the text does not change.
    void reserve(std::size_t n);

    // Inserts bytes [offset, offset + count) of `text` before position `pos`.
    void insert(std::size_t pos, char const* text, std::size_t offset, std::size_t count);
    void insert(std::size_t pos, String const& text, std::size_t offset, std::size_t count);
    // These insert at the front.
    void insert(char const* text, std::size_t offset, std::size_t count);
    void insert(char const* text, std::size_t count);
    void insert(char const* text);
    void insert(String const& text, std::size_t offset, std::size_t count);
    void insert(String const& text, std::size_t count);
    void insert(String const& text);

    void append(char const* text, std::size_t offset, std::size_t count);
    void append(char const* text, std::size_t count);
    void append(char const* text);
    void append(String const& text, std::size_t offset, std::size_t count);
    void append(String const& text, std::size_t count);
    void append(String const& text);
    // Copies; `text` stays unchanged.
    void append(String&& text);
    void append(char c);

    // Deletes `count` bytes from `pos`.
    void remove(std::size_t pos, std::size_t count);
    void clear();
    // Replaces every `from` by `to`; returns how many bytes were replaced.
    std::size_t replace(char from, char to);

    String& operator+=(char c);
    String& operator+=(char const* text);
    String& operator+=(String const& text);
    String operator+(char c) const;
    String operator+(char const* text) const;
    String operator+(String const& text) const;

    char& operator[](std::size_t i);
    char const& operator[](std::size_t i) const;

    String substr(std::size_t pos, std::size_t count) const;
    String substr(std::size_t pos) const;

    // strcmp-like, from `pos` to the end of this text against the whole of `text`; with `count`,
    // at most count bytes (strncmp-like). 0 means equal.
    int csCompare(char const* text) const;
    int csCompare(std::size_t pos, char const* text) const;
    int csCompare(std::size_t pos, char const* text, std::size_t count) const;
    int csCompare(String const& text) const;
    int csCompare(std::size_t pos, String const& text) const;
    int csCompare(std::size_t pos, String const& text, std::size_t count) const;
    // As csCompare, folding ASCII letters.
    int ciCompare(char const* text) const;
    int ciCompare(std::size_t pos, char const* text) const;
    int ciCompare(std::size_t pos, char const* text, std::size_t count) const;
    int ciCompare(String const& text) const;
    int ciCompare(std::size_t pos, String const& text) const;
    int ciCompare(std::size_t pos, String const& text, std::size_t count) const;

    // First position at or after `pos` holding c / the needle (its first `count` bytes).
    std::size_t find(char c) const;
    std::size_t find(char c, std::size_t pos) const;
    std::size_t find(char const* text) const;
    std::size_t find(char const* text, std::size_t pos) const;
    std::size_t find(char const* text, std::size_t pos, std::size_t count) const;
    std::size_t find(String const& text) const;
    std::size_t find(String const& text, std::size_t pos) const;
    // Note: the two-argument forms take a count, not a position.
    std::size_t csFind(char const* text) const;
    std::size_t csFind(char const* text, std::size_t count) const;
    std::size_t csFind(char const* text, std::size_t pos, std::size_t count) const;
    std::size_t ciFind(char const* text) const;
    std::size_t ciFind(char const* text, std::size_t count) const;
    std::size_t ciFind(char const* text, std::size_t pos, std::size_t count) const;
    std::size_t ciFind(String const& text) const;
    std::size_t ciFind(String const& text, std::size_t count) const;

private:
    // Replaces the buffer by one of exactly `length` characters holding `length` bytes of `src`
    // (a zero-filled one when src is null).
    void assignBytes(char const* src, std::size_t length);
    void setEmpty();
    std::size_t search(char const* needle, std::size_t needleLength, std::size_t pos, bool foldCase) const;

    UniquePtr<char[]> m_buffer;
    std::uint64_t m_length = 0;   // characters before the terminating zero
    std::uint64_t m_reserved = 0; // characters the buffer was last sized for
};

bool operator==(String const& a, String const& b);
bool operator==(String const& a, char const* b);
bool operator==(char const* a, String const& b);
bool operator!=(String const& a, String const& b);
bool operator!=(String const& a, char const* b);
bool operator!=(char const* a, String const& b);
// Lexicographic by unsigned byte value; a proper prefix orders first.
bool operator<(String const& a, String const& b);
bool operator>(String const& a, String const& b);
bool operator<=(String const& a, String const& b);
bool operator>=(String const& a, String const& b);

String operator+(char const* a, String const& b);

std::ostream& operator<<(std::ostream& os, String const& text);

// Comparator of the library's ordered maps and sets: the type's own operator<.
template <typename T>
struct Less {
    bool operator()(T const& a, T const& b) const { return a < b; }
};

namespace string {

// Text form of a value. Supported: the integer types, float, double, bool, char, char const*,
// char*, std::string, stl::String, stl::ClrE, stl::ErrorE; stl::Version (stl/version.h);
// stl::EndLineT and stl::string::StringStream (stl/stream.h).
template <typename T>
String toString(T const& /*value*/)
{
    static_assert(sizeof(T) == 0, "stl::string::toString has no form for this type");
    return String();
}

// A string literal or character array: its zero-terminated text.
template <std::size_t N>
String toString(char const (&text)[N])
{
    return String(static_cast<char const*>(text));
}

template <>
String toString<int>(int const& value);
template <>
String toString<short>(short const& value);
template <>
String toString<long>(long const& value);
template <>
String toString<long long>(long long const& value);
template <>
String toString<signed char>(signed char const& value);
template <>
String toString<unsigned int>(unsigned int const& value);
template <>
String toString<unsigned short>(unsigned short const& value);
template <>
String toString<unsigned char>(unsigned char const& value);
template <>
String toString<unsigned long>(unsigned long const& value);
template <>
String toString<unsigned long long>(unsigned long long const& value);
template <>
String toString<float>(float const& value);
template <>
String toString<double>(double const& value);
template <>
String toString<bool>(bool const& value);
template <>
String toString<char>(char const& value);
template <>
String toString<char const*>(char const* const& value);
template <>
String toString<char*>(char* const& value);
template <>
String toString<std::string>(std::string const& value);
template <>
String toString<String>(String const& value);
template <>
String toString<ClrE>(ClrE const& value);
template <>
String toString<ErrorE>(ErrorE const& value);

// The hex digit of the low four bits of `value`.
char nibbleToHex(std::uint8_t value, bool upper);
// Two digits per byte, high nibble first.
String toHex(void const* bytes, std::size_t count, bool upper);
// unsigned char: two digits; unsigned int: eight digits, most significant byte first.
template <typename T>
String toHex(T /*value*/, bool /*upper*/)
{
    static_assert(sizeof(T) == 0, "stl::string::toHex has no form for this type");
    return String();
}
template <>
String toHex<unsigned char>(unsigned char value, bool upper);
template <>
String toHex<unsigned int>(unsigned int value, bool upper);

// Values from text. Each sets ok = false and consumed = 0 first and returns 0 on failure;
// consumed counts the bytes read (leading white space included).
// bool ("true"/"false" in any case, "1"/"0"), float, double: from `length` bytes of `text`.
template <typename T>
T stringTo(char const* /*text*/, std::size_t /*length*/, bool& /*ok*/, std::size_t& /*consumed*/)
{
    static_assert(sizeof(T) == 0, "stl::string::stringTo has no form for this type");
    return T();
}
template <>
bool stringTo<bool>(char const* text, std::size_t length, bool& ok, std::size_t& consumed);
template <>
float stringTo<float>(char const* text, std::size_t length, bool& ok, std::size_t& consumed);
template <>
double stringTo<double>(char const* text, std::size_t length, bool& ok, std::size_t& consumed);
// long, unsigned long, unsigned int: decimal; the unsigned forms refuse a "-".
template <typename T>
T stringTo(String const& /*text*/, bool& /*ok*/, std::size_t& /*consumed*/)
{
    static_assert(sizeof(T) == 0, "stl::string::stringTo has no form for this type");
    return T();
}
template <>
long stringTo<long>(String const& text, bool& ok, std::size_t& consumed);
template <>
unsigned long stringTo<unsigned long>(String const& text, bool& ok, std::size_t& consumed);
template <>
unsigned int stringTo<unsigned int>(String const& text, bool& ok, std::size_t& consumed);
// unsigned int read from byte `offset` of `text`.
template <typename T>
T stringTo(std::size_t /*offset*/, String const& /*text*/, bool& /*ok*/, std::size_t& /*consumed*/)
{
    static_assert(sizeof(T) == 0, "stl::string::stringTo has no form for this type");
    return T();
}
template <>
unsigned int stringTo<unsigned int>(std::size_t offset, String const& text, bool& ok, std::size_t& consumed);

// Copies [begin, end) into `destination` of `size` bytes, stopping early at a zero byte, and
// terminates it; returns destination, or null (copying nothing) when it does not fit.
char* copy(char const* begin, char const* end, char* destination, std::size_t size);

// Reverses [first, last] (last inclusive), the first `count` bytes, or a zero-terminated text.
void reverse(char* first, char* last);
void reverse(char* text, std::size_t count);
void reverse(char* text);

bool startsWith(String const& text, char const* prefix);
bool startsWith(String const& text, String const& prefix);
bool endsWith(String const& text, char const* suffix);
bool endsWith(String const& text, String const& suffix);

} // namespace string
} // namespace stl

template <>
struct std::hash<stl::String> {
    std::size_t operator()(stl::String const& text) const noexcept;
};
