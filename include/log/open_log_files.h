#pragma once
// The files this process keeps open for writing, which outside input must never replace: the log
// files and the SQLite databases. A file renamed over one of them would leave its writer going on
// into the replaced file, which is deleted and seen by no one: whatever replaces files on behalf of
// outside input asks here first.
//
// Log files are known by file identity (device and inode). Each writer notes the file it opens,
// again after every rotation under the same name (the entry of that name then names the new file).
//
// A database is known by its file's identity and, by name, by the companion files SQLite keeps
// beside it while it is open ("-wal", "-shm", "-journal" after the database's name): those come and
// go, so one that does not exist yet cannot be put in place either.

#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace logging {

// Records the file open on `fd` as the log file `name`; nothing when `fd` cannot be examined.
void noteOpenLogFile(std::string const& name, int fd);

// True when (`device`, `inode`) is the file a log writer holds open now.
bool isOpenLogFile(dev_t device, ino_t inode);

// Records the database at `path` as opened by the connection `owner`; nothing when the file cannot
// be examined. A database open on several connections stays held until each has forgotten it.
void noteOpenDatabase(void const* owner, std::string const& path);
void forgetOpenDatabase(void const* owner);

// True when a file put at `filePath` (a resolved directory joined with a file name) would replace an
// open database or one of its companions: by name, or as the same file as `existing` (the status of
// the file now at that name; null when there is none).
bool isOpenDatabaseFile(std::string const& filePath, struct stat const* existing);

} // namespace logging
