#include "stl/stream/string_stream.h"

#include "stl/assert.h"

namespace stl {
namespace string {

std::size_t StringStream::write(void const* buffer, std::size_t length)
{
    STL_ASSERT(buffer != nullptr);
    m_text.append(static_cast<char const*>(buffer), length);
    return length;
}

void StringStream::flush() {}

bool StringStream::seek(std::size_t, SeekModeE)
{
    return false;
}

std::size_t StringStream::position() const
{
    return m_text.size();
}

std::size_t StringStream::size() const
{
    return m_text.size();
}

bool StringStream::isOpen() const
{
    return true;
}

void StringStream::close() {}

String StringStream::str() const
{
    return String(m_text.data(), m_text.size());
}

template <>
String toString<StringStream>(StringStream const& value)
{
    return value.str();
}

} // namespace string
} // namespace stl
