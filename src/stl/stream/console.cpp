#include "stl/stream/console.h"

#include <cstdio>

#include "stl/assert.h"

namespace stl {

stream::OStream cout;
stream::IStream cin;

namespace stream {

OStream::OStream() : m_mutex(String("ostream")) {}

std::size_t OStream::write(void const* buffer, std::size_t length)
{
    STL_ASSERT(buffer != nullptr);
    std::fwrite(buffer, 1, length, stdout);
    return length;
}

void OStream::flush()
{
    std::fflush(stdout);
}

bool OStream::seek(std::size_t, SeekModeE)
{
    return false;
}

std::size_t OStream::position() const
{
    return 0;
}

std::size_t OStream::size() const
{
    return 0;
}

bool OStream::isOpen() const
{
    return true;
}

void OStream::close() {}

std::size_t IStream::read(void*, std::size_t)
{
    return 0;
}

void IStream::flush() {}

bool IStream::seek(std::size_t, SeekModeE)
{
    return false;
}

std::size_t IStream::position() const
{
    return 0;
}

std::size_t IStream::size() const
{
    return 0;
}

bool IStream::isOpen() const
{
    return true;
}

void IStream::close() {}

} // namespace stream
} // namespace stl
