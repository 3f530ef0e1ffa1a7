#include "stl/stream/fstream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "log/escape.h"
#include "log/logger.h"
#include "stl/assert.h"

namespace stl {
namespace stream {

// ---------------------------------------------------------------------------------------------
// FStreamBase and FStreamObserver

FStreamBase::~FStreamBase()
{
    releaseObservers();
}

void FStreamBase::releaseObservers()
{
    for (FStreamObserver* observer : m_observers) {
        observer->m_alive = false;
        observer->m_stream = nullptr;
    }
    m_observers.clear();
}

void FStreamBase::takeOverObservers(FStreamBase& other)
{
    if (&other == this) {
        return;
    }
    releaseObservers();
    m_observers.swap(other.m_observers);
    for (FStreamObserver* observer : m_observers) {
        observer->m_stream = this;
    }
}

FStreamObserver::FStreamObserver(FStreamBase& stream) : m_alive(true), m_stream(&stream)
{
    stream.m_observers.insert(this);
}

FStreamObserver::~FStreamObserver()
{
    if (m_alive && m_stream != nullptr) {
        m_stream->m_observers.erase(this);
    }
}

FStreamBase& FStreamObserver::file() const
{
    STL_ASSERT(m_alive && m_stream != nullptr);
    return *m_stream;
}

// ---------------------------------------------------------------------------------------------
// FStream

class FStream::FStreamImpl {
public:
    int m_fd = -1; // -1 while closed
};

namespace {
constexpr mode_t kCreateMode = 0664; // rw-rw-r--, before the umask
} // namespace

FStream::FStream() : m_impl(makeUnique<FStreamImpl>()) {}

FStream::FStream(std::filesystem::path const& path, uint32_t mode) : m_impl(makeUnique<FStreamImpl>())
{
    open(path, mode);
}

FStream::FStream(FStream&& other) noexcept : m_impl(makeUnique<FStreamImpl>())
{
    m_path = std::move(other.m_path);
    m_mode = other.m_mode;
    m_impl->m_fd = other.m_impl->m_fd;
    other.m_path.clear();
    other.m_mode = 0;
    other.m_impl->m_fd = -1;
    takeOverObservers(other);
}

FStream& FStream::operator=(FStream&& other) noexcept
{
    if (&other == this) {
        return *this;
    }
    close();
    m_path = std::move(other.m_path);
    m_mode = other.m_mode;
    m_impl->m_fd = other.m_impl->m_fd;
    other.m_path.clear();
    other.m_mode = 0;
    other.m_impl->m_fd = -1;
    takeOverObservers(other);
    return *this;
}

FStream::~FStream()
{
    if (m_impl) {
        close();
    }
}

int FStream::openFlags(uint32_t mode)
{
    int flags = 0;
    bool const read = (mode & Read) != 0;
    bool const write = (mode & Write) != 0;
    if (read && write) {
        flags |= O_RDWR;
    } else if (write) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if ((mode & NonBlock) != 0) {
        flags |= O_NONBLOCK;
    }
    if ((mode & NoCtty) != 0) {
        flags |= O_NOCTTY;
    }
    if ((mode & NoDelay) != 0) {
        flags |= O_NDELAY;
    }
    if ((mode & Append) != 0) {
        flags |= O_APPEND;
    }
    if ((mode & Truncate) != 0) {
        flags |= O_TRUNC;
    }
    if ((mode & Create) != 0) {
        flags |= O_CREAT;
    }
    return flags;
}

bool FStream::open(std::filesystem::path const& path, uint32_t mode)
{
    if (tryOpen(path, mode)) {
        return true;
    }
    LOG_ERROR("File \"{}\" not open. Error {}", logging::escaped(path.string()), errno);
    return false;
}

bool FStream::tryOpen(std::filesystem::path const& path, uint32_t mode)
{
    STL_ASSERT(m_impl);
    // Reopening without a close would leak the old descriptor.
    close();
    m_path = path;
    m_mode = mode;
    // Close-on-exec: commands the station runs must not inherit its files and devices.
    int const flags = openFlags(mode) | O_CLOEXEC;
    int const fd = ((mode & Create) != 0) ? ::open(path.c_str(), flags, kCreateMode) : ::open(path.c_str(), flags);
    if (fd < 0) {
        return false;
    }
    m_impl->m_fd = fd;
    LOG_DEBUG("File \"{}\" open with following flags: {}[{}]", logging::escaped(path.string()), flags, mode);
    return true;
}

void FStream::close()
{
    STL_ASSERT(m_impl);
    if (m_impl->m_fd >= 0) {
        ::close(m_impl->m_fd);
        m_impl->m_fd = -1;
    }
}

bool FStream::isOpen() const
{
    STL_ASSERT(m_impl);
    return m_impl->m_fd >= 0;
}

std::size_t FStream::read(void* buffer, std::size_t length)
{
    STL_ASSERT(m_impl);
    if (m_impl->m_fd < 0) {
        LOG_ERROR("Reading file \"{}\" failed: stream not open", logging::escaped(m_path.string()));
        return 0;
    }
    STL_ASSERT(buffer != nullptr);
    ssize_t const n = ::read(m_impl->m_fd, buffer, length);
    if (n < 0) {
        LOG_ERROR("Reading file \"{}\" failed! {} error: {}", logging::escaped(m_path.string()), n, errno);
        return 0;
    }
    return static_cast<std::size_t>(n);
}

std::size_t FStream::write(void const* buffer, std::size_t length)
{
    STL_ASSERT(m_impl);
    if (m_impl->m_fd < 0) {
        LOG_ERROR("Writing file \"{}\" failed: stream not open", logging::escaped(m_path.string()));
        return 0;
    }
    STL_ASSERT(buffer != nullptr);
    ssize_t const n = ::write(m_impl->m_fd, buffer, length);
    if (n < 0) {
        return 0;
    }
    return static_cast<std::size_t>(n);
}

bool FStream::seek(std::size_t offset, SeekModeE mode)
{
    STL_ASSERT(m_impl);
    if (m_impl->m_fd < 0) {
        return false;
    }
    int whence = SEEK_SET;
    switch (mode) {
    case SeekModeE::Begin:
        whence = SEEK_SET;
        break;
    case SeekModeE::Current:
        whence = SEEK_CUR;
        break;
    case SeekModeE::End:
        whence = SEEK_END;
        break;
    default:
        STL_ASSERT(false);
        return false;
    }
    off_t const target = static_cast<off_t>(offset);
    off_t const result = ::lseek(m_impl->m_fd, target, whence);
    if (mode == SeekModeE::Begin) {
        return result == target;
    }
    // A descriptor that cannot seek (pipe, terminal) or a move before the start fails here.
    return result != static_cast<off_t>(-1);
}

std::size_t FStream::position() const
{
    STL_ASSERT(m_impl);
    if (m_impl->m_fd < 0) {
        return 0;
    }
    off_t const pos = ::lseek(m_impl->m_fd, 0, SEEK_CUR);
    return pos < 0 ? 0 : static_cast<std::size_t>(pos);
}

std::size_t FStream::size() const
{
    STL_ASSERT(m_impl);
    if (m_impl->m_fd < 0) {
        return 0;
    }
    off_t const here = ::lseek(m_impl->m_fd, 0, SEEK_CUR);
    off_t const end = ::lseek(m_impl->m_fd, 0, SEEK_END);
    if (here >= 0) {
        ::lseek(m_impl->m_fd, here, SEEK_SET);
    }
    return end < 0 ? 0 : static_cast<std::size_t>(end);
}

void FStream::flush()
{
    STL_ASSERT(m_impl);
}

int FStream::fd() const
{
    STL_ASSERT(m_impl);
    return m_impl->m_fd;
}

// ---------------------------------------------------------------------------------------------
// Whole-file helpers

std::vector<uint8_t> load(FStreamBase& stream)
{
    std::vector<uint8_t> data(stream.size());
    if (data.empty()) {
        return data;
    }
    if (stream.read(data.data(), data.size()) != data.size()) {
        return {};
    }
    return data;
}

String loadString(FStreamBase& stream)
{
    std::vector<uint8_t> const data = load(stream);
    if (data.empty()) {
        return String();
    }
    return String(reinterpret_cast<char const*>(data.data()), data.size());
}

} // namespace stream
} // namespace stl
