#include "ocpp/helpers/replace_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace ocpp::helpers {

bool replaceFile(std::string const& path, std::string const& text, mode_t mode)
{
    if (path.empty()) {
        return false;
    }
    std::filesystem::path const target(path);
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::string temp = (dir / (target.filename().string() + ".XXXXXX")).string();
    // mkostemp creates the file 0600 under a name nobody could guess, O_EXCL.
    int const fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t const n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    // rename() replaces whatever is at the target, a symbolic link included, without following it.
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
    }
    return ok;
}

} // namespace ocpp::helpers
