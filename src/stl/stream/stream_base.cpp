#include "stl/stream/stream_base.h"

#include <cstdio>

#include "stl/assert.h"

namespace stl {
namespace stream {

namespace {

OStreamBase& writeText(OStreamBase& os, char const* text, std::size_t length)
{
    STL_ASSERT(text != nullptr);
    os.write(text, length);
    return os;
}

OStreamBase& writeString(OStreamBase& os, String const& text)
{
    return writeText(os, text.c_str(), text.length());
}

} // namespace

void OStreamBase::dump(void const* data, std::size_t length, std::size_t bytesPerLine, bool upperCase)
{
    STL_ASSERT(bytesPerLine >= 1);
    STL_ASSERT(data != nullptr || length == 0);
    *this << "Data dump [" << static_cast<unsigned long long>(length) << "]:" << endl;
    auto const* bytes = static_cast<unsigned char const*>(data);
    for (std::size_t lineStart = 0; lineStart < length; lineStart += bytesPerLine) {
        std::size_t const count = (length - lineStart < bytesPerLine) ? length - lineStart : bytesPerLine;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                *this << ' ';
            }
            unsigned char const b = bytes[lineStart + i];
            *this << string::nibbleToHex(static_cast<uint8_t>(b >> 4), upperCase)
                  << string::nibbleToHex(static_cast<uint8_t>(b & 0x0F), upperCase);
        }
        fill(' ', (bytesPerLine - count) * 3);
        *this << " | ";
        for (std::size_t i = 0; i < count; ++i) {
            unsigned char const b = bytes[lineStart + i];
            *this << ((b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.');
        }
        *this << endl;
    }
}

void OStreamBase::fill(char c, std::size_t count)
{
    char chunk[64];
    for (char& slot : chunk) {
        slot = c;
    }
    while (count > 0) {
        std::size_t const n = count < sizeof(chunk) ? count : sizeof(chunk);
        write(chunk, n);
        count -= n;
    }
}

OStreamBase& operator<<(OStreamBase& os, char const* text)
{
    if (text == nullptr) {
        return writeText(os, "<null>", 6);
    }
    return writeText(os, text, std::char_traits<char>::length(text));
}

OStreamBase& operator<<(OStreamBase& os, char c)
{
    return writeText(os, &c, 1);
}

OStreamBase& operator<<(OStreamBase& os, bool value)
{
    return value ? writeText(os, "true", 4) : writeText(os, "false", 5);
}

OStreamBase& operator<<(OStreamBase& os, signed char value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, unsigned char value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, short value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, unsigned short value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, int value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, unsigned int value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, long value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, unsigned long value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, long long value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, unsigned long long value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, float value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, double value)
{
    return writeString(os, string::toString(value));
}

OStreamBase& operator<<(OStreamBase& os, std::filesystem::path const& path)
{
    return os << path.native();
}

OStreamBase& operator<<(OStreamBase& os, std::string const& text)
{
    return writeText(os, text.data(), text.size());
}

OStreamBase& operator<<(OStreamBase& os, String const& text)
{
    return writeString(os, text);
}

OStreamBase& operator<<(OStreamBase& os, ClrE colour)
{
    return writeString(os, string::toString(colour));
}

OStreamBase& operator<<(OStreamBase& os, EndLineT)
{
    return writeText(os, "\r\n", 2);
}

OStreamBase& operator<<(OStreamBase& os, HexT)
{
    return os;
}

OStreamBase& operator<<(OStreamBase& os, DecT)
{
    return os;
}

OStreamBase& operator<<(OStreamBase& os, OctT)
{
    return os;
}

OStreamBase& operator<<(OStreamBase& os, Precision)
{
    return os;
}

} // namespace stream

namespace string {

template <>
String toString<EndLineT>(EndLineT const&)
{
    return String("\n");
}

} // namespace string
} // namespace stl
