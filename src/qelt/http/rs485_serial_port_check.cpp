#include "qelt/http/rs485_serial_port_check.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "stl/host_path.h"

namespace qelt::http {

namespace {

bool parseNumber(std::string const& text, uint32_t& value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = static_cast<uint32_t>(std::stoul(text));
    return true;
}

} // namespace

bool ttyDriversAcceptSerial(std::string const& drivers, uint32_t major, uint32_t minor)
{
    std::istringstream lines(drivers);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        std::string prefix;
        std::string majorText;
        std::string minorText;
        std::string type;
        if (!(fields >> name >> prefix >> majorText >> minorText >> type)) {
            continue;
        }
        if (type != "serial" && type != "pty:slave") {
            continue;
        }
        uint32_t driverMajor = 0;
        uint32_t first = 0;
        uint32_t last = 0;
        std::size_t const dash = minorText.find('-');
        bool const parsed = parseNumber(majorText, driverMajor) &&
                            (dash == std::string::npos
                                 ? parseNumber(minorText, first) && parseNumber(minorText, last)
                                 : parseNumber(minorText.substr(0, dash), first) &&
                                       parseNumber(minorText.substr(dash + 1), last));
        if (parsed && driverMajor == major && minor >= first && minor <= last) {
            return true;
        }
    }
    return false;
}

bool isSerialLineDevice(std::string const& boardPath)
{
    if (boardPath.rfind("/dev/", 0) != 0 || boardPath.size() > 4096) {
        return false;
    }
    for (auto const& part : std::filesystem::path(boardPath)) {
        if (part == "." || part == "..") {
            return false;
        }
    }
    struct stat info {};
    if (::stat(stl::filesystem::hostPath(boardPath).c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    std::ifstream file(stl::filesystem::hostPath("/proc/tty/drivers"));
    if (!file) {
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return ttyDriversAcceptSerial(text.str(), major(info.st_rdev), minor(info.st_rdev));
}

std::vector<std::string> scanSerialPorts()
{
    std::vector<std::string> ports;
    std::string const byId = "/dev/serial/by-id";
    if (DIR* dir = ::opendir(stl::filesystem::hostPath(byId).c_str()); dir != nullptr) {
        while (struct dirent const* entry = ::readdir(dir)) {
            if (entry->d_name[0] != '.') {
                ports.push_back(byId + "/" + entry->d_name);
            }
        }
        ::closedir(dir);
    }
    struct stat info {};
    for (int n = 0; n <= 7; ++n) {
        std::string const path = "/dev/ttyS" + std::to_string(n);
        if (::stat(stl::filesystem::hostPath(path).c_str(), &info) == 0) {
            ports.push_back(path);
        }
    }
    for (int n = 0; n <= 15; ++n) {
        std::string const path = "/dev/ttyAMA" + std::to_string(n);
        if (::stat(stl::filesystem::hostPath(path).c_str(), &info) == 0) {
            ports.push_back(path);
        }
    }
    return ports;
}

} // namespace qelt::http
