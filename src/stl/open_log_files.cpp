#include "log/open_log_files.h"

#include <map>
#include <mutex>
#include <utility>

#include <sys/stat.h>

namespace logging {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::pair<dev_t, ino_t>> files; // log file name -> identity
};

Registry& registry()
{
    static Registry r;
    return r;
}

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

} // namespace logging
