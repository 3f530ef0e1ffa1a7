#pragma once
// Directory listing, path resolution and the working directory.

#include <cstdint>
#include <filesystem>
#include <vector>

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

} // namespace filesystem
} // namespace stl
