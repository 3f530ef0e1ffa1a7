#pragma once
// Directory listing, path resolution, the working directory, and reading a regular file without
// blocking on whatever else may sit at its name.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stl/error.h"

namespace stl {
namespace filesystem {

struct FileInfo {
    std::filesystem::path path; // listed path joined with the entry's name
    uint64_t size = 0;          // regular files only (symlinks followed) [bytes]
    int32_t depth = 0;          // 0 directly in the listed directory
    bool isDirectory = false;   // symlinks followed
};

// Appends the entries under `path` to `out`, in directory-iteration order. A regular file
// gives one entry for itself. Recursive listings append entries down to `maxDepth` and never
// descend into symbolic links. False when the path is missing or a file-system error
// occurred; entries appended before the error stay.
bool listFiles(std::filesystem::path const& path, bool recursive, int32_t maxDepth, std::vector<FileInfo>& out);

// Canonical absolute path as realpath(3) gives it; false and `out` unchanged on failure.
bool realPath(std::filesystem::path const& path, std::filesystem::path& out);

// Empty path on failure.
std::filesystem::path getCurrentDirectory();

// Opens `path` read-only and close-on-exec, and keeps it only when it is a regular file (symbolic
// links followed). The open does not block and the type is checked on the descriptor before
// anything is read, so a FIFO (which would wait for a writer for ever), a device or a directory at
// that name is refused at once. Ok with `fd` (the caller closes it) and the file's `size`
// [bytes]; ItemDoesNotExist: nothing at the path; InvalidDataType: not a regular file;
// FileNotOpen: the open failed otherwise (errno tells why). Nothing is logged.
ErrorE openRegularFile(std::filesystem::path const& path, int& fd, uint64_t& size);

// The whole content of the regular file at `path`, read to its end (files of /proc report a size
// of 0), at most `maxBytes` [bytes]. The results of openRegularFile, and TooLarge (more than
// `maxBytes`) or ReadError; `bytes` changes only on Ok. Nothing is logged.
ErrorE readRegularFile(std::filesystem::path const& path, std::size_t maxBytes, std::string& bytes);

} // namespace filesystem
} // namespace stl
