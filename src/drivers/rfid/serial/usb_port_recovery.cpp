#include "drivers/rfid/serial/usb_port_recovery.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "log/logger.h"
#include "stl/filesystem.h"
#include "stl/host_path.h"
#include "stl/thread.h"

namespace fs = std::filesystem;

namespace stl {
namespace driver {
namespace rfid {

namespace {

std::atomic<USBPortRecovery::IncidentFn> g_incidentReporter{nullptr};

char const kPersisted[] = "persisted";
char const kFallback[] = "fallback (childless ports on FTDI hub)";
char const kIncidentKey[] = "rfid_usb_recovery";
constexpr std::size_t kSmallFileLimit = 64 * 1024; // a sysfs attribute or a one-line file [bytes]

bool startsWith(std::string const& text, std::string const& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool pathExists(fs::path const& path)
{
    std::error_code ec;
    return fs::exists(path, ec);
}

// Entry names of a directory in name order; empty when it cannot be read.
std::vector<std::string> entryNames(fs::path const& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string utcNowText()
{
    std::time_t const now = static_cast<std::time_t>(stl::time::getUTCTimestamp().value() / 1000);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

} // namespace

void USBPortRecovery::setIncidentReporter(IncidentFn report) { g_incidentReporter.store(report); }

USBPortRecovery::USBPortRecovery(fs::path sysfsRoot, fs::path stateFile, fs::path evidenceLog,
                                 Settings const& settings, bool enabled)
    : m_sysfsRoot(std::move(sysfsRoot)), m_stateFile(std::move(stateFile)), m_evidenceLog(std::move(evidenceLog)),
      m_settings(settings), m_enabled(enabled)
{
}

std::string USBPortRecovery::readTrimmed(fs::path const& path)
{
    // Also read at start (the platform file); a FIFO or device there must not hold the reader up.
    std::string text;
    if (stl::filesystem::readRegularFile(path, kSmallFileLimit, text) != stl::ErrorE::Ok) {
        return std::string();
    }
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
        line.pop_back();
    }
    return line;
}

bool USBPortRecovery::writeSmallFile(fs::path const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::out | std::ios::trunc);
    if (!out) {
        return false;
    }
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

fs::path USBPortRecovery::sysfs() const { return fs::path(stl::filesystem::hostPath(m_sysfsRoot)); }

fs::path USBPortRecovery::resolvePortFromTty(std::string const& ttyName) const
{
    if (ttyName.empty() || ttyName.find('/') != std::string::npos || ttyName == "." || ttyName == "..") {
        return fs::path();
    }
    std::error_code ec;
    fs::path device = fs::canonical(sysfs() / "class/tty" / ttyName / "device", ec);
    if (ec) {
        return fs::path();
    }
    if (device.filename().string().find(':') != std::string::npos) {
        device = device.parent_path();
    }
    std::string const deviceName = device.filename().string();
    fs::path const hub = device.parent_path();
    std::string const hubName = hub.filename().string();
    fs::path port;
    std::size_t const dot = deviceName.rfind('.');
    if (dot != std::string::npos) {
        port = hub / (hubName + ":1.0") / (hubName + "-port" + deviceName.substr(dot + 1));
    } else {
        std::size_t const dash = deviceName.rfind('-');
        if (dash == std::string::npos) {
            return fs::path();
        }
        std::string const root = deviceName.substr(0, dash);
        port = hub / (root + "-0:1.0") / ("usb" + root + "-port" + deviceName.substr(dash + 1));
    }
    return pathExists(port / "disable") ? port : fs::path();
}

void USBPortRecovery::noteOnline(std::string const& portPath)
{
    m_failedReconnects = 0;
    m_recoveries = 0;
    m_exhausted = false;
    m_quiet = false;
    if (!m_enabled) {
        return;
    }
    fs::path const port = resolvePortFromTty(fs::path(portPath).filename().string());
    if (port.empty()) {
        LOG_WARN("RFID USB recovery: could not resolve hub port for {}", portPath);
        return;
    }
    if (readTrimmed(m_stateFile) == port.string()) {
        return;
    }
    fs::path tmp = m_stateFile;
    tmp += ".tmp";
    std::error_code ec;
    bool ok = writeSmallFile(tmp, port.string() + "\n");
    if (ok) {
        fs::rename(tmp, m_stateFile, ec);
        ok = !ec;
    }
    if (ok) {
        LOG_INFO("RFID USB recovery: reader port persisted: {}", port.string());
    } else {
        LOG_WARN("RFID USB recovery: could not persist reader port to {}", m_stateFile.string());
    }
}

bool USBPortRecovery::twn4PresentOnBus() const
{
    fs::path const devices = sysfs() / "bus/usb/devices";
    for (std::string const& name : entryNames(devices)) {
        if (readTrimmed(devices / name / "idVendor") == "09d8") {
            return true;
        }
    }
    return false;
}

bool USBPortRecovery::insideDevicesTree(fs::path const& port) const
{
    std::error_code ec;
    fs::path const tree = fs::canonical(sysfs() / "devices", ec);
    if (ec) {
        return false;
    }
    fs::path const resolved = fs::canonical(port, ec);
    if (ec) {
        return false;
    }
    auto const mismatch = std::mismatch(tree.begin(), tree.end(), resolved.begin(), resolved.end());
    return mismatch.first == tree.end();
}

USBPortRecovery::Targets USBPortRecovery::targetPorts() const
{
    Targets targets;
    std::string const stored = readTrimmed(m_stateFile);
    // The state file is outside input for the writes below: only a port in the sysfs devices tree counts.
    if (!stored.empty() && insideDevicesTree(stored) && pathExists(fs::path(stored) / "disable")) {
        targets.ports.push_back(stored);
        targets.source = kPersisted;
        return targets;
    }
    targets.ports = fallbackPorts();
    targets.source = kFallback;
    return targets;
}

std::vector<fs::path> USBPortRecovery::fallbackPorts() const
{
    std::vector<fs::path> ports;
    fs::path const devices = sysfs() / "bus/usb/devices";
    fs::path bridge;
    for (std::string const& name : entryNames(devices)) {
        if (readTrimmed(devices / name / "idVendor") == "0403" && readTrimmed(devices / name / "idProduct") == "6011") {
            bridge = devices / name;
            break;
        }
    }
    if (bridge.empty()) {
        return ports;
    }
    std::error_code ec;
    fs::path const resolved = fs::canonical(bridge, ec);
    if (ec) {
        return ports;
    }
    fs::path const hub = resolved.parent_path();
    std::string const hubName = hub.filename().string();
    if (startsWith(hubName, "usb")) {
        return ports;
    }
    fs::path const interface = hub / (hubName + ":1.0");
    std::string const prefix = hubName + "-port";
    for (std::string const& name : entryNames(interface)) {
        if (!startsWith(name, prefix)) {
            continue;
        }
        std::string const number = name.substr(prefix.size());
        if (!pathExists(hub / (hubName + "." + number)) && pathExists(interface / name / "disable")) {
            ports.push_back(interface / name);
        }
    }
    return ports;
}

bool USBPortRecovery::cyclePort(fs::path const& port) const
{
    fs::path const disable = port / "disable";
    if (!writeSmallFile(disable, "1")) {
        return false;
    }
    stl::thread::sleepFor(m_settings.powerOffMs);
    if (!writeSmallFile(disable, "0")) {
        stl::thread::sleepFor(100);
        if (!writeSmallFile(disable, "0")) {
            LOG_ERROR("RFID USB recovery: port {} left disabled — re-enable write failed", port.string());
        }
    }
    return true;
}

void USBPortRecovery::appendEvidence(Targets const& targets) const
{
    fs::path const logPath(stl::filesystem::hostPath(m_evidenceLog));
    std::ofstream out(logPath, std::ios::out | std::ios::app);
    if (!out) {
        LOG_WARN("RFID USB recovery: cannot append evidence to {}", m_evidenceLog.string());
        return;
    }
    out << "=== rfid-usb-recovery " << utcNowText() << " attempt " << m_recoveries << "/" << m_settings.maxRecoveries
        << " ===\n";
    out << "failed reconnects: " << m_failedReconnects << "\n";
    out << "target source: " << targets.source << "\n";
    for (fs::path const& port : targets.ports) {
        out << "target port: " << port.string() << "\n";
    }
    out << "usb devices:\n";
    fs::path const devices = sysfs() / "bus/usb/devices";
    for (std::string const& name : entryNames(devices)) {
        std::string const vendor = readTrimmed(devices / name / "idVendor");
        if (vendor.empty()) {
            continue;
        }
        out << "  " << name << " " << vendor << ":" << readTrimmed(devices / name / "idProduct") << " "
            << readTrimmed(devices / name / "product") << "\n";
    }
    out << "ports:\n";
    for (fs::path const& port : targets.ports) {
        out << "  " << port.filename().string() << " disable=" << readTrimmed(port / "disable")
            << " over_current=" << readTrimmed(port / "over_current_count") << "\n";
    }
    out << "\n";
}

void USBPortRecovery::reportIncident(std::string const& message) const
{
    IncidentFn const report = g_incidentReporter.load();
    if (report != nullptr) {
        report(kIncidentKey, kIncidentKey, message);
    }
}

void USBPortRecovery::countFailedReconnect()
{
    if (m_failedReconnects < m_settings.failedReconnectsBeforeRecovery) {
        ++m_failedReconnects;
    }
}

void USBPortRecovery::maybeRecover()
{
    if (m_recoveries >= m_settings.maxRecoveries) {
        if (!m_exhausted) {
            LOG_ERROR("RFID USB recovery exhausted after {} attempts — manual intervention required", m_recoveries);
            reportIncident("RFID USB recovery exhausted - manual intervention required");
            m_exhausted = true;
        }
        return;
    }
    stl::time::TimeValue const now = stl::time::getUpTime();
    if (m_haveLastRecovery &&
        now - m_lastRecovery < stl::time::Millis(static_cast<int64_t>(m_settings.minIntervalMs))) {
        return;
    }
    Targets const targets = targetPorts();
    if (targets.ports.empty()) {
        if (!m_quiet) {
            LOG_WARN("RFID USB recovery: no target hub port found");
            m_quiet = true;
        }
        return;
    }
    ++m_recoveries;
    if (!m_quiet) {
        appendEvidence(targets);
    }
    bool anyCycled = false;
    for (fs::path const& port : targets.ports) {
        anyCycled = cyclePort(port) || anyCycled;
    }
    if (!anyCycled) {
        --m_recoveries;
        if (!m_quiet) {
            LOG_ERROR("RFID USB recovery: cannot write port disable attributes (udev grant or /sys carve-out missing?)");
            m_quiet = true;
        }
        return;
    }
    m_lastRecovery = stl::time::getUpTime();
    m_haveLastRecovery = true;
    LOG_WARN("RFID USB recovery: power-cycled {} port(s), attempt {}/{}", targets.ports.size(), m_recoveries,
             m_settings.maxRecoveries);
    reportIncident("RFID USB watchdog power-cycled hub port (attempt " + std::to_string(m_recoveries) + "/" +
                   std::to_string(m_settings.maxRecoveries) + ")");
}

} // namespace rfid
} // namespace driver
} // namespace stl
