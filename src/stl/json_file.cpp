#include "stl/json_file.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "log/logger.h"
#include "stl/filesystem.h"

namespace stl {
namespace parser {

namespace {

// The configuration holds passwords and keys: only the owner may read it.
constexpr mode_t kSecretFileMode = 0600;
constexpr int kIndent = 4;

std::atomic<SaveFaultHook> s_faultHook{nullptr};

SaveFaultE faultAt(SaveStepE step)
{
    SaveFaultHook const hook = s_faultHook.load(std::memory_order_acquire);
    return hook == nullptr ? SaveFaultE::None : hook(step);
}

std::string withSuffix(std::filesystem::path const& path, char const* suffix)
{
    return path.string() + suffix;
}

// The directory named by the text of `path` up to its last "/".
std::string directoryOf(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Writes every byte, repeating short writes and writes interrupted by a signal. On false, errno
// tells why.
bool writeAll(int fd, char const* data, std::size_t length)
{
    while (length > 0) {
        ssize_t const written = ::write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        if (written == 0) {
            errno = EIO;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Closes a descriptor when the scope ends.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    FdGuard(FdGuard const&) = delete;
    FdGuard& operator=(FdGuard const&) = delete;
    ~FdGuard() { ::close(m_fd); }

private:
    int m_fd;
};

bool isSymbolicLink(std::string const& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates (or truncates) `path` for writing only, owner-only access also when it existed. A symbolic
// link there is never followed (the save would overwrite, and chmod, whatever it points to): it is
// removed with an error line and the file created afresh. Anything but a regular file is refused
// (non-blocking, so a FIFO cannot hold the save up). On -1, errno tells why.
int openSecretForWrite(std::string const& path)
{
    int const flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags | O_TRUNC, kSecretFileMode);
    if (fd < 0 && errno == ELOOP && isSymbolicLink(path)) {
        LOG_ERROR("File \"{}\" is a symbolic link, removed instead of followed", path);
        if (::unlink(path.c_str()) != 0) {
            return -1;
        }
        // Exclusive: a link put back in the meantime fails the open instead of being followed.
        fd = ::open(path.c_str(), flags | O_EXCL, kSecretFileMode);
    }
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    if (::fchmod(fd, kSecretFileMode) != 0) {
        int const saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Reads the whole file with one read of its size; ItemDoesNotExist or ReadError (also for an
// empty file when `emptyIsError`) with their log lines. With `missingIsExpected` a path where
// nothing exists yet is no error and is not logged as one. Anything but a regular file is
// unreadable: stl::filesystem::openRegularFile refuses it without blocking on it.
ErrorE readWhole(std::string const& path, bool emptyIsError, bool missingIsExpected, std::string& bytes)
{
    int fd = -1;
    uint64_t fileSize = 0;
    ErrorE const opened = stl::filesystem::openRegularFile(path, fd, fileSize);
    if (opened == ErrorE::ItemDoesNotExist || opened == ErrorE::FileNotOpen) {
        struct stat st {};
        // A dangling symbolic link is no "not yet": something is there and cannot be opened.
        if (missingIsExpected && opened == ErrorE::ItemDoesNotExist && ::lstat(path.c_str(), &st) != 0 &&
            errno == ENOENT) {
            LOG_DEBUG("Config \"{}\" does not exist yet", path);
            return ErrorE::ItemDoesNotExist;
        }
        LOG_ERROR("Config \"{}\" could not be open.", path);
        return ErrorE::ItemDoesNotExist;
    }
    if (opened != ErrorE::Ok) {
        LOG_ERROR("Config \"{}\" could not be read. [read size: {}]", path, 0);
        return ErrorE::ReadError;
    }
    FdGuard const guard(fd);
    std::size_t const size = static_cast<std::size_t>(fileSize);
    std::string buffer(size, '\0');
    ssize_t count = 0;
    if (size > 0) {
        do {
            count = ::read(fd, buffer.data(), size);
        } while (count < 0 && errno == EINTR);
    }
    std::size_t const got = count < 0 ? 0 : static_cast<std::size_t>(count);
    if ((emptyIsError && size == 0) || got != size) {
        LOG_ERROR("Config \"{}\" could not be read. [read size: {}]", path, got);
        return ErrorE::ReadError;
    }
    bytes.swap(buffer);
    return ErrorE::Ok;
}

ErrorE loadOne(std::string const& path, nlohmann::json& document)
{
    std::string bytes;
    ErrorE const read = readWhole(path, true, false, bytes);
    if (read != ErrorE::Ok) {
        return read;
    }
    try {
        nlohmann::json parsed = nlohmann::json::parse(bytes);
        document = std::move(parsed);
    } catch (nlohmann::json::exception const&) {
        LOG_ERROR("Config \"{}\" could not be parsed.", path);
        return ErrorE::FormatError;
    }
    return ErrorE::Ok;
}

// The half of `bytes` that a crash in the middle of a write leaves behind.
void writeTornHalf(int fd, std::string const& bytes)
{
    (void)writeAll(fd, bytes.data(), bytes.size() / 2);
    ::close(fd);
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

// The current file for the backup: its bytes when it parses. No file yet (the first save) is the
// expected case, not an error; a broken file gives FormatError, so it never replaces the backup.
ErrorE readCurrent(std::string const& source, std::string& bytes)
{
    ErrorE const read = readWhole(source, false, true, bytes);
    if (read != ErrorE::Ok) {
        return read;
    }
    // Copying a broken file would destroy the last good copy: should the save that follows not
    // complete, nothing loadable would be left.
    if (!nlohmann::json::accept(bytes)) {
        LOG_WARN("Config \"{}\" is not valid JSON, previous backup kept", source);
        return ErrorE::FormatError;
    }
    return ErrorE::Ok;
}

// Whether `target` already is what a save of `text` makes: a regular file (no link), owner-only,
// holding exactly these bytes. `current` is what was read from it.
bool alreadyOnDisk(std::string const& target, std::string const& current, std::string const& text)
{
    struct stat st {};
    return current == text && ::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & 0777) == kSecretFileMode && static_cast<std::size_t>(st.st_size) == text.size();
}

// Writes `bytes` as P + ".backup" the way the save writes P: into P + ".backup.tmp", synced, then
// renamed over the backup, so a crash at any moment leaves the old backup or the new one whole.
ErrorE writeBackup(std::filesystem::path const& path, std::string const& bytes)
{
    std::string const backup = withSuffix(path, ".backup");
    std::string const temp = withSuffix(path, ".backup.tmp");
    // The rename would replace a link without following it; it is still reported, as for the
    // other files. Anything else but a regular file there cannot be replaced.
    struct stat st {};
    if (::lstat(backup.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            LOG_ERROR("File \"{}\" is a symbolic link, removed instead of followed", backup);
            if (::unlink(backup.c_str()) != 0) {
                LOG_ERROR("File \"{}\" not open!", backup);
                return ErrorE::PermissionError;
            }
        } else if (!S_ISREG(st.st_mode)) {
            LOG_ERROR("File \"{}\" not open!", backup);
            return ErrorE::PermissionError;
        }
    }
    int const fd = openSecretForWrite(temp);
    if (fd < 0) {
        LOG_ERROR("File \"{}\" not open!", temp);
        return ErrorE::PermissionError;
    }
    SaveFaultE const fault = faultAt(SaveStepE::BackupWrite);
    if (fault == SaveFaultE::Crash) {
        writeTornHalf(fd, bytes);
        return ErrorE::OperationCanceled;
    }
    if (fault == SaveFaultE::Fail || !writeAll(fd, bytes.data(), bytes.size())) {
        LOG_ERROR("Write to \"{}\" failed: errno={}", temp, fault == SaveFaultE::Fail ? EIO : errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }
    if (::fdatasync(fd) != 0) {
        LOG_ERROR("fdatasync \"{}\" failed: errno={}", temp, errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }
    if (::close(fd) != 0) {
        LOG_ERROR("close \"{}\" failed: errno={}", temp, errno);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }
    // The directory is synced once the new file is renamed into place; both renames reach the
    // disk with it.
    if (::rename(temp.c_str(), backup.c_str()) != 0) {
        LOG_ERROR("rename \"{}\" -> \"{}\" failed: errno={}", temp, backup, errno);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }
    return ErrorE::Ok;
}

} // namespace

void setSaveFaultHook(SaveFaultHook hook)
{
    s_faultHook.store(hook, std::memory_order_release);
}

ErrorE JSON_load(std::filesystem::path const& path, nlohmann::json& document)
{
    std::filesystem::path ignored;
    return JSON_load(path, document, ignored);
}

ErrorE JSON_load(std::filesystem::path const& path, nlohmann::json& document, std::filesystem::path& loadedFrom)
{
    ErrorE const primary = loadOne(path.string(), document);
    if (primary == ErrorE::Ok) {
        loadedFrom = path;
        return ErrorE::Ok;
    }
    std::string const backup = withSuffix(path, ".backup");
    if (loadOne(backup, document) == ErrorE::Ok) {
        loadedFrom = backup;
        return ErrorE::Ok;
    }
    return primary;
}

ErrorE JSON_backup_create(std::filesystem::path const& path)
{
    std::string bytes;
    ErrorE const read = readCurrent(path.string(), bytes);
    if (read != ErrorE::Ok) {
        return read;
    }
    return writeBackup(path, bytes);
}

ErrorE JSON_save(std::filesystem::path const& path, nlohmann::json const& document)
{
    std::string const target = path.string();

    std::string current;
    ErrorE const read = readCurrent(target, current);
    // No file yet, or a broken one: the save goes on and the backup keeps what it holds.
    if (read != ErrorE::Ok && read != ErrorE::ItemDoesNotExist && read != ErrorE::FormatError) {
        return read;
    }

    std::string text;
    bool dumped = true;
    try {
        text = document.dump(kIndent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (nlohmann::json::exception const&) {
        dumped = false;
    }
    // The same document again (sections regenerated at every start, a change that changes
    // nothing): no write, so the flash is not worn and no save window opens.
    if (dumped && read == ErrorE::Ok && alreadyOnDisk(target, current, text)) {
        return ErrorE::Ok;
    }
    if (read == ErrorE::Ok) {
        ErrorE const backup = writeBackup(path, current);
        if (backup != ErrorE::Ok) {
            return backup;
        }
    }
    if (!dumped) {
        LOG_ERROR("JSON for file \"{}\" could not be dumped!", target);
        return ErrorE::UnknownError;
    }

    std::string const temp = withSuffix(path, ".tmp");
    int const fd = openSecretForWrite(temp);
    if (fd < 0) {
        LOG_ERROR("File \"{}\" not open! errno={}", temp, errno);
        return ErrorE::PermissionError;
    }

    SaveFaultE fault = faultAt(SaveStepE::TempWrite);
    if (fault == SaveFaultE::Crash) {
        writeTornHalf(fd, text);
        return ErrorE::OperationCanceled;
    }
    if (fault == SaveFaultE::Fail || !writeAll(fd, text.data(), text.size())) {
        LOG_ERROR("Write to \"{}\" failed: errno={}", temp, fault == SaveFaultE::Fail ? EIO : errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }

    fault = faultAt(SaveStepE::TempSync);
    if (fault == SaveFaultE::Crash) {
        ::close(fd);
        return ErrorE::OperationCanceled;
    }
    if (fault == SaveFaultE::Fail || ::fdatasync(fd) != 0) {
        LOG_ERROR("fdatasync \"{}\" failed: errno={}", temp, fault == SaveFaultE::Fail ? EIO : errno);
        ::close(fd);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }
    if (::close(fd) != 0) {
        LOG_ERROR("close \"{}\" failed: errno={}", temp, errno);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }

    fault = faultAt(SaveStepE::Rename);
    if (fault == SaveFaultE::Crash) {
        return ErrorE::OperationCanceled;
    }
    if (fault == SaveFaultE::Fail || ::rename(temp.c_str(), target.c_str()) != 0) {
        LOG_ERROR("rename \"{}\" -> \"{}\" failed: errno={}", temp, target,
                  fault == SaveFaultE::Fail ? EIO : errno);
        ::unlink(temp.c_str());
        return ErrorE::WriteError;
    }

    // The rename is durable only once the directory entry is; a failure here cannot be undone
    // and the new file is already in place.
    fault = faultAt(SaveStepE::DirectorySync);
    if (fault == SaveFaultE::Crash) {
        return ErrorE::OperationCanceled;
    }
    if (fault == SaveFaultE::None) {
        syncDirectory(directoryOf(target));
    }
    return ErrorE::Ok;
}

} // namespace parser

namespace string {

template <>
String toString<nlohmann::json>(nlohmann::json const& value)
{
    std::string const text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return String(text.c_str(), text.size());
}

} // namespace string
} // namespace stl
