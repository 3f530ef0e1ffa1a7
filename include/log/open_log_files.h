#pragma once
// The log files this process keeps open for writing, known by file identity (device and inode).
// A file renamed over one of them would leave its writer appending to the replaced file, which is
// deleted and seen by no one: whatever replaces files on behalf of outside input asks here first.
//
// Each writer notes the file it opens, again after every rotation under the same name (the entry
// of that name then names the new file).

#include <string>

#include <sys/types.h>

namespace logging {

// Records the file open on `fd` as the log file `name`; nothing when `fd` cannot be examined.
void noteOpenLogFile(std::string const& name, int fd);

// True when (`device`, `inode`) is the file a log writer holds open now.
bool isOpenLogFile(dev_t device, ino_t inode);

} // namespace logging
