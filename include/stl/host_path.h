#pragma once
// Board paths ("/data", "/etc/qelt", "/proc", "/sys", "/run", "/dev", "/home/device-manager" ...)
// as seen by this process.
//
// Every absolute path of the board goes through hostPath(), which puts the root named by the
// environment variable QELT_HOST_ROOT in front of it. Unset or empty: the real paths. Tests and
// development runs point the variable at a scratch tree that mirrors the board's layout.
//
//     stl::stream::FStream model(stl::filesystem::hostPath("/proc/device-tree/model"), ...);

#include <filesystem>
#include <string>

#include "stl/string.h"

namespace stl {
namespace filesystem {

// Name of the environment variable that holds the root.
inline constexpr char kHostRootEnv[] = "QELT_HOST_ROOT";

// The root in force, without trailing "/" (so "/" alone counts as no root); "" for the real paths.
// Read from the environment on every call.
std::string hostRoot();

// `boardPath` under the root. Relative paths are left alone: they belong to the working directory,
// not to the board. A path that already lies under the root is returned unchanged, so mapping a
// mapped path again is harmless.
std::string hostPath(std::string const& boardPath);
std::string hostPath(char const* boardPath);
std::string hostPath(std::filesystem::path const& boardPath);
String hostPath(String const& boardPath);

} // namespace filesystem
} // namespace stl
