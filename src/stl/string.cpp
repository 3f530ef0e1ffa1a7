#include "stl/string.h"

#include <cstring>
#include <ostream>

#include "stl/assert.h"

namespace stl {

namespace {

inline unsigned char foldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// strcmp / strncmp over unsigned bytes, optionally folding ASCII letters; a difference is
// reported as the difference of the unfolded bytes.
int compareBytes(char const* a, char const* b, std::size_t count, bool limited, bool foldCase)
{
    auto const* ua = reinterpret_cast<unsigned char const*>(a);
    auto const* ub = reinterpret_cast<unsigned char const*>(b);
    for (std::size_t i = 0; !limited || i < count; ++i) {
        unsigned char const ca = ua[i];
        unsigned char const cb = ub[i];
        bool const same = foldCase ? foldAscii(ca) == foldAscii(cb) : ca == cb;
        if (!same || ca == 0) {
            return same ? 0 : static_cast<int>(ca) - static_cast<int>(cb);
        }
    }
    return 0;
}

} // namespace

String::String()
{
    setEmpty();
}

String::String(char const* text)
{
    STL_ASSERT(text != nullptr);
    assignBytes(text, std::strlen(text));
}

String::String(char const* text, std::size_t count)
{
    STL_ASSERT(text != nullptr);
    assignBytes(text, count);
}

String::String(char const* text, std::size_t offset, std::size_t count)
{
    STL_ASSERT(text != nullptr);
    assignBytes(text + offset, count);
}

String::String(char c, std::size_t count)
{
    assignBytes(nullptr, count);
    std::memset(m_buffer.get(), c, count);
}

String::String(String const& other)
{
    assignBytes(other.c_str(), other.m_length);
}

String::String(String&& other) noexcept
    : m_buffer(std::move(other.m_buffer)), m_length(other.m_length), m_reserved(other.m_reserved)
{
    other.setEmpty();
}

String::~String() = default;

String& String::operator=(String const& other)
{
    if (this != &other) {
        assignBytes(other.c_str(), other.m_length);
    }
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    if (this != &other) {
        m_buffer = std::move(other.m_buffer);
        m_length = other.m_length;
        m_reserved = other.m_reserved;
        other.setEmpty();
    }
    return *this;
}

String& String::operator=(char const* text)
{
    STL_ASSERT(text != nullptr);
    // The text may point into this object's own buffer: copy before releasing it.
    assignBytes(text, std::strlen(text));
    return *this;
}

void String::assignBytes(char const* src, std::size_t length)
{
    UniquePtr<char[]> buffer(new char[length + 1]);
    if (src != nullptr && length > 0) {
        std::memcpy(buffer.get(), src, length);
    } else {
        std::memset(buffer.get(), 0, length);
    }
    buffer[length] = '\0';
    m_buffer = std::move(buffer);
    m_length = length;
    m_reserved = length;
}

void String::setEmpty()
{
    m_buffer.reset(new char[1]);
    m_buffer[0] = '\0';
    m_length = 0;
    m_reserved = 0;
}

void String::resize(std::size_t n)
{
    resize(n, '\0');
}

void String::resize(std::size_t n, char c)
{
    if (n < m_length) {
        m_buffer[n] = '\0';
        m_length = n;
        return;
    }
    if (n == m_length) {
        return;
    }
    UniquePtr<char[]> buffer(new char[n + 1]);
    std::memcpy(buffer.get(), m_buffer.get(), m_length);
    std::memset(buffer.get() + m_length, c, n - m_length);
    buffer[n] = '\0';
    m_buffer = std::move(buffer);
    m_length = n;
    m_reserved = n;
}

void String::reserve(std::size_t n)
{
    if (m_reserved >= n) {
        return;
    }
    UniquePtr<char[]> buffer(new char[n + 1]);
    std::memcpy(buffer.get(), m_buffer.get(), m_length);
    std::memset(buffer.get() + m_length, 0, n + 1 - m_length);
    m_buffer = std::move(buffer);
    m_reserved = n;
}

void String::insert(std::size_t pos, char const* text, std::size_t offset, std::size_t count)
{
    STL_ASSERT(text != nullptr);
    STL_ASSERT(pos <= m_length);
    if (count == 0) {
        return;
    }
    std::size_t const length = m_length + count;
    UniquePtr<char[]> buffer(new char[length + 1]);
    std::memcpy(buffer.get(), m_buffer.get(), pos);
    std::memcpy(buffer.get() + pos, text + offset, count);
    std::memcpy(buffer.get() + pos + count, m_buffer.get() + pos, m_length - pos);
    buffer[length] = '\0';
    m_buffer = std::move(buffer);
    m_length = length;
    m_reserved = length;
}

void String::insert(std::size_t pos, String const& text, std::size_t offset, std::size_t count)
{
    STL_ASSERT(offset <= text.m_length && count <= text.m_length - offset);
    insert(pos, text.c_str(), offset, count);
}

void String::insert(char const* text, std::size_t offset, std::size_t count)
{
    insert(0, text, offset, count);
}

void String::insert(char const* text, std::size_t count)
{
    insert(0, text, 0, count);
}

void String::insert(char const* text)
{
    STL_ASSERT(text != nullptr);
    insert(0, text, 0, std::strlen(text));
}

void String::insert(String const& text, std::size_t offset, std::size_t count)
{
    insert(0, text, offset, count);
}

void String::insert(String const& text, std::size_t count)
{
    insert(0, text, 0, count);
}

void String::insert(String const& text)
{
    insert(0, text, 0, text.m_length);
}

void String::append(char const* text, std::size_t offset, std::size_t count)
{
    insert(m_length, text, offset, count);
}

void String::append(char const* text, std::size_t count)
{
    insert(m_length, text, 0, count);
}

void String::append(char const* text)
{
    STL_ASSERT(text != nullptr);
    insert(m_length, text, 0, std::strlen(text));
}

void String::append(String const& text, std::size_t offset, std::size_t count)
{
    insert(m_length, text, offset, count);
}

void String::append(String const& text, std::size_t count)
{
    insert(m_length, text, 0, count);
}

void String::append(String const& text)
{
    insert(m_length, text, 0, text.m_length);
}

void String::append(String&& text)
{
    insert(m_length, text, 0, text.m_length);
}

void String::append(char c)
{
    insert(m_length, &c, 0, 1);
}

void String::remove(std::size_t pos, std::size_t count)
{
    STL_ASSERT(pos <= m_length && count <= m_length - pos);
    if (count == 0) {
        return;
    }
    std::size_t const length = m_length - count;
    UniquePtr<char[]> buffer(new char[length + 1]);
    std::memcpy(buffer.get(), m_buffer.get(), pos);
    std::memcpy(buffer.get() + pos, m_buffer.get() + pos + count, m_length - pos - count);
    buffer[length] = '\0';
    m_buffer = std::move(buffer);
    m_length = length;
    m_reserved = length;
}

void String::clear()
{
    setEmpty();
}

std::size_t String::replace(char from, char to)
{
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < m_length; ++i) {
        if (m_buffer[i] == from) {
            m_buffer[i] = to;
            ++replaced;
        }
    }
    return replaced;
}

// The concatenation operators use a buffer prepared by reserve() when the result fits into it.
String& String::operator+=(char c)
{
    if (m_length + 1 <= m_reserved) {
        m_buffer[m_length] = c;
        ++m_length;
        m_buffer[m_length] = '\0';
    } else {
        append(c);
    }
    return *this;
}

String& String::operator+=(char const* text)
{
    STL_ASSERT(text != nullptr);
    std::size_t const count = std::strlen(text);
    if (m_length + count <= m_reserved) {
        std::memmove(m_buffer.get() + m_length, text, count);
        m_length += count;
        m_buffer[m_length] = '\0';
    } else {
        append(text, 0, count);
    }
    return *this;
}

String& String::operator+=(String const& text)
{
    if (m_length + text.m_length <= m_reserved) {
        std::memmove(m_buffer.get() + m_length, text.c_str(), text.m_length);
        m_length += text.m_length;
        m_buffer[m_length] = '\0';
    } else {
        append(text);
    }
    return *this;
}

String String::operator+(char c) const
{
    String result(*this);
    result.append(c);
    return result;
}

String String::operator+(char const* text) const
{
    String result(*this);
    result.append(text);
    return result;
}

String String::operator+(String const& text) const
{
    String result(*this);
    result.append(text);
    return result;
}

char& String::operator[](std::size_t i)
{
    STL_ASSERT(i < m_length);
    return m_buffer[i];
}

char const& String::operator[](std::size_t i) const
{
    STL_ASSERT(i < m_length);
    return m_buffer[i];
}

String String::substr(std::size_t pos, std::size_t count) const
{
    STL_ASSERT(pos <= m_length && count <= m_length - pos);
    return String(c_str(), pos, count);
}

String String::substr(std::size_t pos) const
{
    STL_ASSERT(pos <= m_length);
    return String(c_str(), pos, m_length - pos);
}

int String::csCompare(char const* text) const
{
    return csCompare(0, text);
}

int String::csCompare(std::size_t pos, char const* text) const
{
    STL_ASSERT(text != nullptr);
    STL_ASSERT(pos <= m_length);
    return compareBytes(c_str() + pos, text, 0, false, false);
}

int String::csCompare(std::size_t pos, char const* text, std::size_t count) const
{
    STL_ASSERT(text != nullptr);
    STL_ASSERT(pos <= m_length);
    return compareBytes(c_str() + pos, text, count, true, false);
}

int String::csCompare(String const& text) const
{
    return csCompare(0, text.c_str());
}

int String::csCompare(std::size_t pos, String const& text) const
{
    return csCompare(pos, text.c_str());
}

int String::csCompare(std::size_t pos, String const& text, std::size_t count) const
{
    return csCompare(pos, text.c_str(), count);
}

int String::ciCompare(char const* text) const
{
    return ciCompare(0, text);
}

int String::ciCompare(std::size_t pos, char const* text) const
{
    STL_ASSERT(text != nullptr);
    STL_ASSERT(pos <= m_length);
    return compareBytes(c_str() + pos, text, 0, false, true);
}

int String::ciCompare(std::size_t pos, char const* text, std::size_t count) const
{
    STL_ASSERT(text != nullptr);
    STL_ASSERT(pos <= m_length);
    return compareBytes(c_str() + pos, text, count, true, true);
}

int String::ciCompare(String const& text) const
{
    return ciCompare(0, text.c_str());
}

int String::ciCompare(std::size_t pos, String const& text) const
{
    return ciCompare(pos, text.c_str());
}

int String::ciCompare(std::size_t pos, String const& text, std::size_t count) const
{
    return ciCompare(pos, text.c_str(), count);
}

// A needle that does not fit between pos and the end is simply not found.
std::size_t String::search(char const* needle, std::size_t needleLength, std::size_t pos, bool foldCase) const
{
    STL_ASSERT(pos <= m_length);
    if (needleLength == 0 || needleLength > m_length - pos) {
        return npos;
    }
    auto const* hay = reinterpret_cast<unsigned char const*>(c_str());
    auto const* pin = reinterpret_cast<unsigned char const*>(needle);
    std::size_t const last = m_length - needleLength;
    for (std::size_t start = pos; start <= last; ++start) {
        std::size_t i = 0;
        if (foldCase) {
            while (i < needleLength && foldAscii(hay[start + i]) == foldAscii(pin[i])) {
                ++i;
            }
        } else {
            while (i < needleLength && hay[start + i] == pin[i]) {
                ++i;
            }
        }
        if (i == needleLength) {
            return start;
        }
    }
    return npos;
}

std::size_t String::find(char c) const
{
    return find(c, 0);
}

std::size_t String::find(char c, std::size_t pos) const
{
    STL_ASSERT(pos <= m_length);
    for (std::size_t i = pos; i < m_length; ++i) {
        if (m_buffer[i] == c) {
            return i;
        }
    }
    return npos;
}

std::size_t String::find(char const* text) const
{
    return csFind(text);
}

std::size_t String::find(char const* text, std::size_t pos) const
{
    STL_ASSERT(text != nullptr);
    return search(text, std::strlen(text), pos, false);
}

std::size_t String::find(char const* text, std::size_t pos, std::size_t count) const
{
    return csFind(text, pos, count);
}

std::size_t String::find(String const& text) const
{
    return search(text.c_str(), text.m_length, 0, false);
}

std::size_t String::find(String const& text, std::size_t pos) const
{
    return search(text.c_str(), text.m_length, pos, false);
}

std::size_t String::csFind(char const* text) const
{
    STL_ASSERT(text != nullptr);
    return search(text, std::strlen(text), 0, false);
}

std::size_t String::csFind(char const* text, std::size_t count) const
{
    return csFind(text, 0, count);
}

std::size_t String::csFind(char const* text, std::size_t pos, std::size_t count) const
{
    STL_ASSERT(text != nullptr);
    return search(text, ::strnlen(text, count), pos, false);
}

std::size_t String::ciFind(char const* text) const
{
    STL_ASSERT(text != nullptr);
    return search(text, std::strlen(text), 0, true);
}

std::size_t String::ciFind(char const* text, std::size_t count) const
{
    return ciFind(text, 0, count);
}

std::size_t String::ciFind(char const* text, std::size_t pos, std::size_t count) const
{
    STL_ASSERT(text != nullptr);
    return search(text, ::strnlen(text, count), pos, true);
}

std::size_t String::ciFind(String const& text) const
{
    return search(text.c_str(), text.m_length, 0, true);
}

std::size_t String::ciFind(String const& text, std::size_t count) const
{
    STL_ASSERT(count <= text.m_length);
    return search(text.c_str(), count, 0, true);
}

bool operator==(String const& a, String const& b)
{
    return a.csCompare(b) == 0;
}

bool operator==(String const& a, char const* b)
{
    return a.csCompare(b) == 0;
}

bool operator==(char const* a, String const& b)
{
    return b.csCompare(a) == 0;
}

bool operator!=(String const& a, String const& b)
{
    return !(a == b);
}

bool operator!=(String const& a, char const* b)
{
    return !(a == b);
}

bool operator!=(char const* a, String const& b)
{
    return !(a == b);
}

// csCompare walks unsigned bytes up to the terminator, so a proper prefix compares below.
bool operator<(String const& a, String const& b)
{
    return a.csCompare(b) < 0;
}

bool operator>(String const& a, String const& b)
{
    return b < a;
}

bool operator<=(String const& a, String const& b)
{
    return !(b < a);
}

bool operator>=(String const& a, String const& b)
{
    return !(a < b);
}

String operator+(char const* a, String const& b)
{
    String result(a);
    result.append(b);
    return result;
}

std::ostream& operator<<(std::ostream& os, String const& text)
{
    return os << text.c_str();
}

} // namespace stl

std::size_t std::hash<stl::String>::operator()(stl::String const& text) const noexcept
{
    // FNV-1a (64 bit) up to the first zero byte, where equality stops comparing as well.
    std::uint64_t h = 14695981039346656037ull;
    auto const* bytes = reinterpret_cast<unsigned char const*>(text.c_str());
    for (std::size_t i = 0; bytes[i] != 0; ++i) {
        h ^= bytes[i];
        h *= 1099511628211ull;
    }
    return static_cast<std::size_t>(h);
}
