#include "log/open_log_files.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "stl/filesystem.h"

namespace logging {

namespace {

// The names SQLite gives a database's companion files, after the database's own name.
char const* const kDatabaseCompanions[] = {"-wal", "-shm", "-journal"};

struct HeldDatabase {
    dev_t device = 0;
    ino_t inode = 0;
    // The database's full names: its directory resolved with its own name, and the file fully
    // resolved (they differ when the name is a symbolic link; SQLite names the companions after
    // one of them, depending on its version).
    std::vector<std::string> names;
};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::pair<dev_t, ino_t>> files; // log file name -> identity
    std::map<void const*, HeldDatabase> databases;          // connection -> its database
};

// Never destroyed: connections held in statics forget their database while the process exits,
// after function-local statics made later than them are gone.
Registry& registry()
{
    static Registry* const r = new Registry;
    return *r;
}

// `path` resolved; `path` itself when it cannot be (a missing file).
std::string resolved(std::string const& path)
{
    std::filesystem::path real;
    return stl::filesystem::realPath(path, real) ? real.string() : path;
}

// The directory of `path` resolved, joined with the last component as it is.
std::string directoryResolved(std::string const& path)
{
    std::size_t const slash = path.rfind('/');
    if (slash == std::string::npos) {
        return resolved(".") + "/" + path;
    }
    std::string const directory = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::string const base = resolved(directory);
    return (base == "/" ? std::string() : base) + "/" + path.substr(slash + 1);
}

bool sameFile(struct stat const& a, dev_t device, ino_t inode) { return a.st_dev == device && a.st_ino == inode; }

} // namespace

void noteOpenLogFile(std::string const& name, int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return;
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.files[name] = {info.st_dev, info.st_ino};
}

bool isOpenLogFile(dev_t device, ino_t inode)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto const& entry : r.files) {
        if (entry.second.first == device && entry.second.second == inode) {
            return true;
        }
    }
    return false;
}

void noteOpenDatabase(void const* owner, std::string const& path)
{
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0) {
        return;
    }
    HeldDatabase held;
    held.device = info.st_dev;
    held.inode = info.st_ino;
    held.names.push_back(directoryResolved(path));
    std::string const full = resolved(path);
    if (full != held.names.front()) {
        held.names.push_back(full);
    }
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.databases[owner] = std::move(held);
}

void forgetOpenDatabase(void const* owner)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.databases.erase(owner);
}

bool isOpenDatabaseFile(std::string const& filePath, struct stat const* existing)
{
    std::vector<HeldDatabase> databases;
    {
        // Copied out: the look-ups below stat files, which is no work for under the lock.
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (auto const& entry : r.databases) {
            databases.push_back(entry.second);
        }
    }
    for (HeldDatabase const& held : databases) {
        if (existing != nullptr && sameFile(*existing, held.device, held.inode)) {
            return true;
        }
        for (std::string const& name : held.names) {
            if (filePath == name) {
                return true;
            }
            for (char const* companion : kDatabaseCompanions) {
                std::string const companionPath = name + companion;
                if (filePath == companionPath) {
                    return true;
                }
                // Another name of a companion that exists now (a hard link to it).
                struct stat info {};
                if (existing != nullptr && ::stat(companionPath.c_str(), &info) == 0 &&
                    sameFile(*existing, info.st_dev, info.st_ino)) {
                    return true;
                }
            }
        }
    }
    return false;
}

} // namespace logging
