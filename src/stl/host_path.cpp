#include "stl/host_path.h"

#include <cstdlib>

namespace stl {
namespace filesystem {

std::string hostRoot()
{
    char const* env = std::getenv(kHostRootEnv);
    std::string root = (env != nullptr) ? env : "";
    while (!root.empty() && root.back() == '/') {
        root.pop_back();
    }
    return root;
}

std::string hostPath(std::string const& boardPath)
{
    if (boardPath.empty() || boardPath.front() != '/') {
        return boardPath;
    }
    std::string const root = hostRoot();
    if (root.empty()) {
        return boardPath;
    }
    bool const alreadyUnderRoot = boardPath.compare(0, root.size(), root) == 0 &&
        (boardPath.size() == root.size() || boardPath[root.size()] == '/');
    if (alreadyUnderRoot) {
        return boardPath;
    }
    return root + boardPath;
}

std::string hostPath(char const* boardPath)
{
    return hostPath(std::string(boardPath != nullptr ? boardPath : ""));
}

std::string hostPath(std::filesystem::path const& boardPath)
{
    return hostPath(boardPath.string());
}

String hostPath(String const& boardPath)
{
    std::string const mapped = hostPath(std::string(boardPath.c_str(), boardPath.length()));
    return String(mapped.data(), mapped.size());
}

} // namespace filesystem
} // namespace stl
