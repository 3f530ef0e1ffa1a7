#include "stl/filesystem.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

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
        LOG_DEBUG("Skipping unstattable entry {}: {}", entry.path().string(), ec.message());
        return false;
    }
    FileInfo info;
    info.path = entry.path();
    info.depth = depth;
    info.isDirectory = fs::is_directory(status);
    if (fs::is_regular_file(status)) {
        uintmax_t size = entry.file_size(ec);
        if (ec) {
            LOG_DEBUG("Skipping unstattable entry {}: {}", entry.path().string(), ec.message());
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
            LOG_WARN("Directory does not exist: {}", path.string());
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
        LOG_ERROR("Filesystem error: {}", e.what());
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
        int error = errno;
        LOG_ERROR("Failed to resolve path: {} - {}", path.string(), error);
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

} // namespace filesystem
} // namespace stl
