#include "qelt/metrics/spool_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

#include "log/logger.h"

namespace qelt {
namespace metrics {

namespace {

std::atomic<SpoolFaultHook> s_faultHook{nullptr};

SpoolFaultE faultAt(SpoolStepE step)
{
    SpoolFaultHook const hook = s_faultHook.load(std::memory_order_acquire);
    return hook == nullptr ? SpoolFaultE::None : hook(step);
}

constexpr mode_t kSpoolMode = 0644;

bool writeAll(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        ssize_t const written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string directoryOf(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

void syncDirectory(std::string const& directory)
{
    int const fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    (void)::fsync(fd);
    ::close(fd);
}

// Whether a non-empty file ends without a line feed, i.e. its last line was cut short.
bool endsInTornLine(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        return false;
    }
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

} // namespace

void setSpoolFaultHook(SpoolFaultHook hook)
{
    s_faultHook.store(hook, std::memory_order_release);
}

stl::String spoolTempPath(stl::String const& path)
{
    stl::String temp(path);
    temp.append(".tmp");
    return temp;
}

bool spoolCreateEmpty(stl::String const& path)
{
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kSpoolMode);
    if (fd < 0) {
        return false;
    }
    return ::close(fd) == 0;
}

bool spoolAppendLine(stl::String const& path, std::string const& line)
{
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kSpoolMode);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // Without the line feed, the cut line and this one would merge into one unreadable line.
    if (endsInTornLine(fd)) {
        ok = writeAll(fd, "\n", 1);
    }
    ok = ok && writeAll(fd, line.data(), line.size());
    return ::close(fd) == 0 && ok;
}

bool spoolReplace(stl::String const& path, std::string const& text)
{
    std::string const target(path.c_str(), path.length());
    std::string const temp = target + ".tmp";

    int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kSpoolMode);
    if (fd < 0) {
        int const err = errno;
        LOG_WARN("[Metrics] Spool rewrite: \"{}\" not open, errno={}", temp, err);
        return false;
    }

    SpoolFaultE fault = faultAt(SpoolStepE::TempWrite);
    if (fault == SpoolFaultE::Crash) {
        (void)writeAll(fd, text.data(), text.size() / 2);
        ::close(fd);
        return false;
    }
    if (fault == SpoolFaultE::Fail || !writeAll(fd, text.data(), text.size())) {
        int const err = fault == SpoolFaultE::Fail ? EIO : errno;
        LOG_WARN("[Metrics] Spool rewrite: write to \"{}\" failed, errno={}", temp, err);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }

    fault = faultAt(SpoolStepE::TempSync);
    if (fault == SpoolFaultE::Crash) {
        ::close(fd);
        return false;
    }
    if (fault == SpoolFaultE::Fail || ::fdatasync(fd) != 0) {
        int const err = fault == SpoolFaultE::Fail ? EIO : errno;
        LOG_WARN("[Metrics] Spool rewrite: fdatasync \"{}\" failed, errno={}", temp, err);
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    if (::close(fd) != 0) {
        int const err = errno;
        LOG_WARN("[Metrics] Spool rewrite: close \"{}\" failed, errno={}", temp, err);
        ::unlink(temp.c_str());
        return false;
    }

    fault = faultAt(SpoolStepE::Rename);
    if (fault == SpoolFaultE::Crash) {
        return false;
    }
    if (fault == SpoolFaultE::Fail || ::rename(temp.c_str(), target.c_str()) != 0) {
        int const err = fault == SpoolFaultE::Fail ? EIO : errno;
        LOG_WARN("[Metrics] Spool rewrite: rename \"{}\" -> \"{}\" failed, errno={}", temp, target, err);
        ::unlink(temp.c_str());
        return false;
    }

    // Only the directory entry makes the rename durable; the new spool is in place either way.
    fault = faultAt(SpoolStepE::DirectorySync);
    if (fault == SpoolFaultE::Crash) {
        return false;
    }
    if (fault == SpoolFaultE::None) {
        syncDirectory(directoryOf(target));
    }
    return true;
}

bool spoolSync(stl::String const& path, bool entry)
{
    std::string const target(path.c_str(), path.length());
    int const fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    SpoolFaultE const fault = faultAt(SpoolStepE::AppendSync);
    bool ok = fault == SpoolFaultE::None && ::fdatasync(fd) == 0;
    ::close(fd);
    if (entry && ok) {
        if (faultAt(SpoolStepE::EntrySync) != SpoolFaultE::None) {
            return false;
        }
        int const dir = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ok = dir >= 0 && ::fsync(dir) == 0;
        if (dir >= 0) {
            ::close(dir);
        }
    }
    return ok;
}

void spoolRemove(stl::String const& path)
{
    if (path.empty()) {
        return;
    }
    (void)::unlink(path.c_str());
    (void)::unlink(spoolTempPath(path).c_str());
}

} // namespace metrics
} // namespace qelt
