#pragma once
// Power-cycling the USB hub port of a card reader that dropped off the bus and does not come back
// through reconnects, through the sysfs port attribute "disable".
//
// The reader's worker calls noteOnline() once per online period (the hub port is remembered in the
// state file), counts failed reconnect cycles and calls maybeRecover() once they reach the threshold.
// A recovery runs at most every minIntervalMs and at most maxRecoveries times per offline period,
// leaves an evidence record of the USB state in the evidence log and reports an incident. After a
// recovery found no usable port the object turns quiet until the reader is online again.
//
// Board paths (sysfs root, evidence log) go through the host-path helper; the state file is relative
// to the working directory. A remembered port is used only while it lies in the sysfs devices tree.
// All operations run on the owning reader's worker thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "stl/time.h"

namespace stl {
namespace driver {
namespace rfid {

class USBPortRecovery {
public:
    struct Settings {
        uint32_t failedReconnectsBeforeRecovery = 20;
        uint64_t minIntervalMs = 300000; // between two recoveries [ms]
        uint32_t maxRecoveries = 3;      // per offline period
        uint32_t powerOffMs = 2000;      // port held disabled [ms]
    };

    struct Targets {
        std::vector<std::filesystem::path> ports;
        char const* source = "";
    };

    // key, type, message; the process incident reporter when there is one.
    using IncidentFn = void (*)(std::string const& key, std::string const& type, std::string const& message);
    // Installed once by the station runtime; none by default (incidents are then only logged).
    static void setIncidentReporter(IncidentFn report);

    USBPortRecovery(std::filesystem::path sysfsRoot, std::filesystem::path stateFile, std::filesystem::path evidenceLog,
                    Settings const& settings, bool enabled);

    static std::string readTrimmed(std::filesystem::path const& path);
    static bool writeSmallFile(std::filesystem::path const& path, std::string const& text);

    // The port directory ("…/1-1:1.0/1-1-port3") of a tty ("ttyACM0"); empty when not found.
    std::filesystem::path resolvePortFromTty(std::string const& ttyName) const;
    // Clears the counters and remembers the reader's hub port (`portPath`: "/dev/ttyACM0").
    void noteOnline(std::string const& portPath);
    // Any device of the TWN4 vendor (09d8) on the bus.
    bool twn4PresentOnBus() const;
    Targets targetPorts() const;
    // Childless ports of the hub that carries the FTDI four-port bridge (0403:6011).
    std::vector<std::filesystem::path> fallbackPorts() const;
    // True whenever "1" could be written to the port's "disable".
    bool cyclePort(std::filesystem::path const& port) const;
    void appendEvidence(Targets const& targets) const;
    void maybeRecover();

    // Counted by the reader's worker, at most up to the threshold.
    void countFailedReconnect();
    bool thresholdReached() const { return m_failedReconnects >= m_settings.failedReconnectsBeforeRecovery; }

    bool enabled() const { return m_enabled; }
    uint32_t failedReconnects() const { return m_failedReconnects; }
    uint32_t recoveries() const { return m_recoveries; }
    bool exhausted() const { return m_exhausted; }
    bool quiet() const { return m_quiet; }
    Settings const& settings() const { return m_settings; }

private:
    std::filesystem::path sysfs() const;
    bool insideDevicesTree(std::filesystem::path const& port) const;
    void reportIncident(std::string const& message) const;

    std::filesystem::path m_sysfsRoot; // board path
    std::filesystem::path m_stateFile;
    std::filesystem::path m_evidenceLog; // board path
    Settings m_settings;
    bool m_enabled;
    uint32_t m_failedReconnects = 0;
    uint32_t m_recoveries = 0;
    stl::time::TimeValue m_lastRecovery; // up-time of the last recovery
    bool m_haveLastRecovery = false;
    bool m_exhausted = false;
    bool m_quiet = false;
};

} // namespace rfid
} // namespace driver
} // namespace stl
