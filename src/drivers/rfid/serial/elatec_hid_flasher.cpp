#include "drivers/rfid/serial/elatec_hid_flasher.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "log/logger.h"
#include "stl/host_path.h"

namespace fs = std::filesystem;

namespace stl {
namespace driver {
namespace rfid {

namespace {

constexpr int kMaxWalkDepth = 12;
char const kDevicesDir[] = "/sys/bus/usb/devices";

bool parseHex(std::string const& text, uint32_t& value)
{
    if (text.empty() || text.size() > 8) {
        return false;
    }
    uint32_t out = 0;
    for (char c : text) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        out = (out << 4) | digit;
    }
    value = out;
    return true;
}

// Depth-first in name order, links below the start not followed; the first path the test accepts.
template <typename Accept>
std::string firstMatch(fs::path const& dir, Accept const& accept, int depth)
{
    if (depth > kMaxWalkDepth) {
        return std::string();
    }
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](fs::directory_entry const& a, fs::directory_entry const& b) { return a.path() < b.path(); });
    for (fs::directory_entry const& entry : entries) {
        if (accept(entry.path())) {
            return entry.path().string();
        }
        std::error_code typeError;
        if (entry.is_directory(typeError) && !entry.is_symlink(typeError)) {
            std::string const found = firstMatch(entry.path(), accept, depth + 1);
            if (!found.empty()) {
                return found;
            }
        }
    }
    return std::string();
}

std::string devNode(std::string const& found, char const* prefix)
{
    std::size_t const at = found.rfind(prefix);
    if (found.empty() || at == std::string::npos) {
        return std::string();
    }
    std::string node = found.substr(at);
    // Only the node name: nothing of the path past it.
    if (node.find('/') != std::string::npos) {
        return std::string();
    }
    return "/dev/" + node;
}

std::string walkDevice(std::string const& deviceDir, bool hidraw)
{
    std::error_code ec;
    // The bus entry is a link to the device: the walk starts at the device itself.
    fs::path const start = fs::canonical(fs::path(stl::filesystem::hostPath(deviceDir)), ec);
    if (ec) {
        return std::string();
    }
    std::string const found = firstMatch(
        start,
        [hidraw](fs::path const& path) {
            std::string const name = path.filename().string();
            if (hidraw) {
                return name.rfind("hidraw", 0) == 0 && path.parent_path().filename() == "hidraw";
            }
            return name.rfind("ttyACM", 0) == 0;
        },
        0);
    return devNode(found, hidraw ? "hidraw" : "ttyACM");
}

} // namespace

nlohmann::json ElatecHidFlashStatus::serialize() const
{
    return nlohmann::json{{"state", state}, {"message", std::string(message.c_str(), message.length())}, {"progress", progress}};
}

ElatecHidFlasher& ElatecHidFlasher::instance()
{
    static ElatecHidFlasher flasher;
    return flasher;
}

ElatecHidFlashStatus ElatecHidFlasher::status() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_status;
}

std::string ElatecHidFlasher::readSysfsFile(std::string const& path)
{
    std::ifstream in(path);
    if (!in) {
        return std::string();
    }
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

std::string ElatecHidFlasher::findTtyForDevice(std::string const& deviceDir) { return walkDevice(deviceDir, false); }

std::string ElatecHidFlasher::findHidrawForDevice(std::string const& deviceDir) { return walkDevice(deviceDir, true); }

void ElatecHidFlasher::scan()
{
    fs::path const devices(stl::filesystem::hostPath(kDevicesDir));
    std::error_code ec;
    fs::directory_iterator it(devices, ec);
    if (ec) {
        return;
    }
    std::vector<std::string> names;
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());

    bool found = false;
    for (std::string const& name : names) {
        if (name.empty() || name[0] == '.') {
            continue;
        }
        std::string const dir = std::string(kDevicesDir) + "/" + name;
        uint32_t vendor = 0;
        uint32_t product = 0;
        if (!parseHex(readSysfsFile(stl::filesystem::hostPath(dir + "/idVendor")), vendor) || vendor != kVendorId) {
            continue;
        }
        if (!parseHex(readSysfsFile(stl::filesystem::hostPath(dir + "/idProduct")), product)) {
            continue;
        }
        found = true;
        stl::LockGuard<stl::Mutex> lock(m_lock);
        uint32_t const state = m_status.state;
        switch (product) {
        case 0x0410:
            if (state == ElatecHidFlashStatus::Idle || state == ElatecHidFlashStatus::Error) {
                m_status.state = ElatecHidFlashStatus::KeyboardFound;
                m_status.product = "0410";
                m_status.message = "TWN4 HID keyboard detected — CDC firmware flash needed";
                m_deviceDir = stl::String(dir.c_str());
                std::string const hidraw = findHidrawForDevice(dir);
                m_status.hidrawPath = stl::String(hidraw.c_str());
                LOG_WARN("[ElatecFlasher] TWN4 HID keyboard detected at {}, hidraw={}", dir, hidraw);
            }
            break;
        case 0x0420: {
            m_status.state = ElatecHidFlashStatus::Idle;
            m_status.product = "0420";
            m_status.message = "TWN4 CDC reader detected";
            std::string const tty = findTtyForDevice(dir);
            m_status.ttyPath = stl::String(tty.c_str());
            break;
        }
        case 0x000A:
            if (state == ElatecHidFlashStatus::KeyboardFound || state == ElatecHidFlashStatus::WaitingConfig) {
                m_status.state = ElatecHidFlashStatus::ConfigFound;
                m_status.product = "000a";
                m_status.message = "TWN4 config mode detected — starting flash";
                std::string const hidraw = findHidrawForDevice(dir);
                m_status.hidrawPath = stl::String(hidraw.c_str());
                m_deviceDir = stl::String(dir.c_str());
                LOG_INFO("[ElatecFlasher] TWN4 config mode at {}", dir);
            }
            break;
        case 0x0310:
        case 0x0320:
            if (state == ElatecHidFlashStatus::KeyboardFound || state == ElatecHidFlashStatus::WaitingConfig) {
                m_status.state = ElatecHidFlashStatus::ConfigFound;
                std::string const hidraw = findHidrawForDevice(dir);
                m_status.hidrawPath = stl::String(hidraw.c_str());
                m_deviceDir = stl::String(dir.c_str());
                LOG_INFO("[ElatecFlasher] TWN4 bootloader detected at {}", dir);
            }
            break;
        default:
            break;
        }
    }
    if (!found) {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (m_status.state == ElatecHidFlashStatus::KeyboardFound) {
            m_status.state = ElatecHidFlashStatus::Idle;
            m_status.message.clear();
        }
    }
}

void ElatecHidFlasher::startFlash()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_status.state != ElatecHidFlashStatus::KeyboardFound) {
        LOG_WARN("[ElatecFlasher] Cannot start flash — state is {}", m_status.state);
        return;
    }
    if (m_status.hidrawPath.empty()) {
        m_status.state = ElatecHidFlashStatus::Error;
        m_status.message = "No hidraw device found for TWN4";
        return;
    }
    m_status.state = ElatecHidFlashStatus::EnteringConfig;
    m_status.message = "Entering config mode...";
    m_status.progress = 0;
    enterConfigMode();
}

void ElatecHidFlasher::enterConfigMode()
{
    std::string const path = stl::filesystem::hostPath(std::string(m_status.hidrawPath.c_str()));
    int const fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    bool ok = false;
    if (fd < 0) {
        LOG_ERROR("[ElatecFlasher] Failed to open {}: errno={}", m_status.hidrawPath, errno);
    } else {
        unsigned char report[9] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        if (ioctl(fd, HIDIOCSFEATURE(sizeof report), report) < 0) {
            LOG_ERROR("[ElatecFlasher] Config mode SET_REPORT failed: errno={}", errno);
        } else {
            ok = true;
        }
        ::close(fd);
    }
    if (ok) {
        LOG_INFO("[ElatecFlasher] Config mode command sent to {}", m_status.hidrawPath);
        m_status.state = ElatecHidFlashStatus::WaitingConfig;
        m_status.message = "Waiting for config mode re-enumeration (PID 000A)...";
    } else {
        m_status.state = ElatecHidFlashStatus::Error;
        m_status.message = "Failed to enter config mode";
    }
}

} // namespace rfid
} // namespace driver
} // namespace stl
