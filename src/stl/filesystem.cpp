#include "stl/filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "log/escape.h"
#include "log/logger.h"

namespace stl {
namespace filesystem {

namespace fs = std::filesystem;

namespace {

// Appends one entry; false when its status cannot be read (the entry is skipped).
bool appendEntry(fs::directory_entry const& entry, int32_t depth, std::vector<FileInfo>& out)
{
    std::error_code ec;
    fs::file_status status = entry.status(ec);
    if (ec) {
        LOG_DEBUG("Skipping unstattable entry {}: {}", logging::escaped(entry.path().string()), ec.message());
        return false;
    }
    FileInfo info;
    info.path = entry.path();
    info.depth = depth;
    info.isDirectory = fs::is_directory(status);
    if (fs::is_regular_file(status)) {
        uintmax_t size = entry.file_size(ec);
        if (ec) {
            LOG_DEBUG("Skipping unstattable entry {}: {}", logging::escaped(entry.path().string()), ec.message());
            return false;
        }
        info.size = static_cast<uint64_t>(size);
    }
    out.push_back(std::move(info));
    return true;
}

} // namespace

bool listFiles(fs::path const& path, bool recursive, int32_t maxDepth, std::vector<FileInfo>& out)
{
    try {
        if (!fs::exists(path)) {
            LOG_WARN("Directory does not exist: {}", logging::escaped(path.string()));
            return false;
        }
        if (fs::is_regular_file(path)) {
            FileInfo info;
            info.path = path;
            info.size = static_cast<uint64_t>(fs::file_size(path));
            out.push_back(std::move(info));
            return true;
        }

        auto const options = fs::directory_options::skip_permission_denied;
        if (!recursive) {
            for (fs::directory_iterator it(path, options), end; it != end; ++it) {
                appendEntry(*it, 0, out);
            }
            return true;
        }

        for (fs::recursive_directory_iterator it(path, options), end; it != end; ++it) {
            int32_t depth = it.depth();
            // Nothing below maxDepth is listed, so there is no need to walk it.
            if (depth >= maxDepth) {
                it.disable_recursion_pending();
            }
            if (depth <= maxDepth) {
                appendEntry(*it, depth, out);
            }
        }
        return true;
    } catch (fs::filesystem_error const& e) {
        LOG_ERROR("Filesystem error: {}", logging::escaped(e.what()));
        return false;
    } catch (...) {
        LOG_ERROR("Unknown error");
        return false;
    }
}

bool realPath(fs::path const& path, fs::path& out)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        // A path that does not exist is an answer, not a fault: the caller says what it means.
        int error = errno;
        LOG_DEBUG("Failed to resolve path: {} - {}", logging::escaped(path.string()), error);
        return false;
    }
    out = fs::path(resolved);
    std::free(resolved);
    return true;
}

fs::path getCurrentDirectory()
{
    char buffer[4096];
    if (::getcwd(buffer, sizeof(buffer)) == nullptr) {
        int error = errno;
        LOG_ERROR("Failed to get current working directory: {}", error);
        return fs::path();
    }
    return fs::path(buffer);
}

ErrorE openRegularFile(fs::path const& path, int& fd, uint64_t& size)
{
    int const opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) {
        return errno == ENOENT ? ErrorE::ItemDoesNotExist : ErrorE::FileNotOpen;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0) {
        int const error = errno;
        ::close(opened);
        errno = error;
        return ErrorE::FileNotOpen;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(opened);
        return ErrorE::InvalidDataType;
    }
    fd = opened;
    size = static_cast<uint64_t>(st.st_size);
    return ErrorE::Ok;
}

ErrorE readRegularFile(fs::path const& path, std::size_t maxBytes, std::string& bytes)
{
    int fd = -1;
    uint64_t size = 0;
    ErrorE const opened = openRegularFile(path, fd, size);
    if (opened != ErrorE::Ok) {
        return opened;
    }
    if (size > maxBytes) {
        ::close(fd);
        return ErrorE::TooLarge;
    }
    std::string content;
    char chunk[4096];
    ErrorE result = ErrorE::Ok;
    for (;;) {
        ssize_t const count = ::read(fd, chunk, sizeof(chunk));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            result = ErrorE::ReadError;
            break;
        }
        if (count == 0) {
            break;
        }
        if (content.size() + static_cast<std::size_t>(count) > maxBytes) {
            result = ErrorE::TooLarge;
            break;
        }
        content.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (result == ErrorE::Ok) {
        bytes.swap(content);
    }
    return result;
}

} // namespace filesystem
} // namespace stl
