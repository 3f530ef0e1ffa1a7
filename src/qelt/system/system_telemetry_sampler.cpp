#include "qelt/system/system_telemetry_sampler.h"

#include <dirent.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "qelt/qelt_shtc3_manager.h"
#include "stl/filesystem.h"
#include "stl/host_path.h"

namespace qelt::system {

namespace {

constexpr size_t kCoolingFileMaxBytes = 4096; // [B]
constexpr size_t kMaxSourceBytes = 1024 * 1024; // any one file read for a sample [B]

// The entry names of a board directory, in directory order; false when it cannot be opened.
bool listDirectory(std::string const& boardPath, std::vector<std::string>& names)
{
    DIR* dir = ::opendir(stl::filesystem::hostPath(boardPath).c_str());
    if (dir == nullptr) {
        return false;
    }
    while (dirent* entry = ::readdir(dir)) {
        names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

// Percent of a file system in use, as unprivileged users see the free space.
bool storagePct(char const* boardPath, float& pct)
{
    struct statvfs info {};
    if (::statvfs(stl::filesystem::hostPath(boardPath).c_str(), &info) != 0) {
        return false;
    }
    if (info.f_blocks == 0) {
        pct = 0.0f;
        return true;
    }
    double const blocks = static_cast<double>(info.f_blocks);
    double const avail = static_cast<double>(info.f_bavail);
    pct = static_cast<float>((blocks - avail) / blocks * 100.0);
    return true;
}

// A number of the cooling service's file as unsigned 32-bit: the fraction cut off, kept in range.
uint32_t toU32(nlohmann::json const& number)
{
    if (number.is_number_unsigned()) {
        return static_cast<uint32_t>(number.get<uint64_t>());
    }
    if (number.is_number_integer()) {
        return static_cast<uint32_t>(number.get<int64_t>());
    }
    double const value = number.get<double>();
    if (!(value > 0.0)) {
        return 0;
    }
    return value >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(value);
}

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

SystemTelemetrySampler::SystemTelemetrySampler() : mutex(stl::String("SystemTelemetrySampler")) {}

SystemTelemetrySampler& SystemTelemetrySampler::instance()
{
    static SystemTelemetrySampler sampler;
    return sampler;
}

bool SystemTelemetrySampler::sample(uint64_t nowMs)
{
    stl::LockGuard<stl::Mutex> lock(mutex);
    if (sampled && lastSampleMs <= nowMs && nowMs - lastSampleMs < kSampleIntervalMs) {
        return false;
    }
    doSample(nowMs);
    sampled = true;
    lastSampleMs = nowMs;
    return true;
}

nlohmann::json SystemTelemetrySampler::latestJson() const
{
    stl::LockGuard<stl::Mutex> lock(mutex);
    return hasSnapshot ? snapshotToJson(latest) : nlohmann::json();
}

bool SystemTelemetrySampler::readFile(std::string const& path, std::string& out)
{
    // Regular files only, opened without blocking: a FIFO or a device at one of these names (the
    // cooling file belongs to another service) would otherwise hold the sample, and the lock,
    // for ever.
    return stl::filesystem::readRegularFile(stl::filesystem::hostPath(path), kMaxSourceBytes, out) ==
        stl::ErrorE::Ok;
}

bool SystemTelemetrySampler::readU64(std::string const& path, uint64_t& out)
{
    std::string text;
    if (!readFile(path, text)) {
        return false;
    }
    size_t pos = 0;
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
        ++pos;
    }
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long const value = std::strtoull(text.c_str() + pos, &end, 10);
    if (errno == ERANGE) {
        return false;
    }
    out = static_cast<uint64_t>(value);
    return true;
}

bool SystemTelemetrySampler::readFirstToken(std::string const& path, double& out)
{
    std::string text;
    if (!readFile(path, text)) {
        return false;
    }
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0.0;
    if (!(in >> value)) {
        return false;
    }
    out = value;
    return true;
}

void SystemTelemetrySampler::readThermalZones(bool& hasCpu, float& cpuC, bool& hasGpu, float& gpuC)
{
    hasCpu = false;
    hasGpu = false;
    std::vector<std::string> names;
    if (!listDirectory("/sys/class/thermal", names)) {
        return;
    }
    int zones = 0;
    bool hasFallback = false;
    int fallbackZone = -1;
    float fallbackC = 0.0f;
    for (std::string const& name : names) {
        if (name.rfind("thermal_zone", 0) != 0) {
            continue;
        }
        int const zone = zones++;
        std::string const dir = "/sys/class/thermal/" + name;
        std::string type;
        if (!readFile(dir + "/type", type)) {
            type.clear();
        }
        type = lowerCase(type);
        uint64_t milli = 0;
        if (!readU64(dir + "/temp", milli)) {
            continue;
        }
        float const t = static_cast<float>(milli) / 1000.0f;
        bool const cpu = type.find("cpu") != std::string::npos;
        bool const gpu = type.find("gpu") != std::string::npos;
        if (cpu && !hasCpu) {
            hasCpu = true;
            cpuC = t;
        } else if (gpu && !hasGpu) {
            hasGpu = true;
            gpuC = t;
        } else if (!cpu && !gpu && !hasFallback) {
            hasFallback = true;
            fallbackZone = zone;
            fallbackC = t;
        }
    }
    // a board that names its only zone neither way: that zone is the CPU
    if (!hasCpu && !hasGpu && zones == 1 && hasFallback && fallbackZone == 0) {
        hasCpu = true;
        cpuC = fallbackC;
    }
}

std::string SystemTelemetrySampler::findPrimaryUpIface()
{
    std::vector<std::string> names;
    if (!listDirectory("/sys/class/net", names)) {
        return {};
    }
    for (std::string const& name : names) {
        if (name == "." || name == ".." || name == "lo") {
            continue;
        }
        std::string state;
        if (!readFile("/sys/class/net/" + name + "/operstate", state)) {
            continue;
        }
        while (!state.empty() && (state.back() == '\n' || state.back() == '\r' || state.back() == ' ')) {
            state.pop_back();
        }
        if (state == "up") {
            return name;
        }
    }
    return {};
}

void SystemTelemetrySampler::doSample(uint64_t nowMs)
{
    SysSnapshot s;

    std::string text;
    if (readFile("/proc/stat", text)) {
        uint64_t idle = 0;
        uint64_t total = 0;
        if (parseProcStat(text.substr(0, text.find('\n')), idle, total)) {
            if (cpuBaselineValid) {
                double const totalDelta = static_cast<double>(total) - static_cast<double>(prevTotal);
                double const idleDelta = static_cast<double>(idle) - static_cast<double>(prevIdle);
                double pct = 0.0;
                if (totalDelta > 0.0) {
                    pct = std::clamp((totalDelta - idleDelta) / totalDelta * 100.0, 0.0, 100.0);
                }
                s.has_cpu_pct = true;
                s.cpu_pct = static_cast<float>(pct);
            }
            prevIdle = idle;
            prevTotal = total;
            cpuBaselineValid = true;
        }
    }

    if (readFile("/proc/meminfo", text)) {
        s.has_mem_pct = true;
        s.mem_pct = memPct(text);
    }

    double value = 0.0;
    if (readFirstToken("/proc/loadavg", value)) {
        s.has_load1 = true;
        s.load1 = static_cast<float>(value);
    }
    if (readFirstToken("/proc/uptime", value) && value >= 0.0 && value < 1.8e19) {
        s.has_uptime_s = true;
        s.uptime_s = static_cast<uint64_t>(value);
    }

    s.has_storage_root_pct = storagePct("/", s.storage_root_pct);
    s.has_storage_data_pct = storagePct("/data", s.storage_data_pct);

    readThermalZones(s.has_cpu_temp_c, s.cpu_temp_c, s.has_gpu_temp_c, s.gpu_temp_c);

    uint64_t kHz = 0;
    if (readU64("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", kHz)) {
        s.has_cpu_mhz = true;
        s.cpu_mhz = static_cast<uint32_t>(kHz / 1000);
    }

    std::string const iface = findPrimaryUpIface();
    if (iface.empty()) {
        std::vector<std::string> names;
        s.has_net = listDirectory("/sys/class/net", names);
        s.net_up = false;
        netBaselineValid = false;
    } else {
        s.has_net = true;
        s.net_up = true;
        if (readFile("/proc/net/dev", text)) {
            int64_t const rx = netCounter(text, iface, true);
            int64_t const tx = netCounter(text, iface, false);
            if (rx >= 0 && tx >= 0) {
                if (netBaselineValid && prevIface == iface && prevNetMs < nowMs && rx >= prevRxBytes &&
                    tx >= prevTxBytes) {
                    double const elapsedS = static_cast<double>(nowMs - prevNetMs) / 1000.0;
                    s.has_net_rx_bps = true;
                    s.net_rx_bps = static_cast<uint64_t>(static_cast<double>(rx - prevRxBytes) / elapsedS);
                    s.has_net_tx_bps = true;
                    s.net_tx_bps = static_cast<uint64_t>(static_cast<double>(tx - prevTxBytes) / elapsedS);
                }
                prevIface = iface;
                prevRxBytes = rx;
                prevTxBytes = tx;
                prevNetMs = nowMs;
                netBaselineValid = true;
            }
        }
    }

    SHTC3Reading const ambient = SHTC3Manager::instance().reading();
    if (ambient.present && ambient.valid) {
        s.has_humidity_rh = true;
        s.humidity_rh = ambient.humidityPercent;
        s.has_ambient_temp_c = true;
        s.ambient_temp_c = ambient.temperatureC;
    }

    // a small file of another service: anything larger is not what it writes
    if (readFile("/run/cooling/status.json", text) && text.size() <= kCoolingFileMaxBytes) {
        nlohmann::json const cooling = nlohmann::json::parse(text, nullptr, false);
        if (cooling.is_object()) {
            auto const fan = cooling.find("fan_rpm");
            if (fan != cooling.end() && fan->is_number()) {
                s.has_fan_rpm = true;
                s.fan_rpm = toU32(*fan);
            }
            auto const stage = cooling.find("throttle_stage");
            if (stage != cooling.end() && stage->is_number()) {
                s.has_throttle = true;
                s.throttle = toU32(*stage);
            }
        }
    }

    latest = s;
    hasSnapshot = true;
}

} // namespace qelt::system
