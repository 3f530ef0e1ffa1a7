#pragma once
// The process-wide host telemetry sampler. It samples lazily: only when a station cloud document is
// built, and at most once per 60000 ms; between samples the documents carry the latest one. Every
// board file is read through the host-path helper; a source that cannot be read only leaves its
// key out of the sample, it is never reported.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/system/sys_snapshot.h"
#include "stl/mutex.h"

namespace qelt::system {

class SystemTelemetrySampler {
public:
    static constexpr uint64_t kSampleIntervalMs = 60000; // [ms]

    static SystemTelemetrySampler& instance();

    SystemTelemetrySampler(SystemTelemetrySampler const&) = delete;
    SystemTelemetrySampler& operator=(SystemTelemetrySampler const&) = delete;

    // Takes a sample unless one was taken less than 60000 ms before `nowMs` [UTC ms]; a clock that
    // went back samples at once. True when a sample was taken.
    bool sample(uint64_t nowMs);
    // The "system" object of the latest sample; null before the first one or when it holds nothing.
    nlohmann::json latestJson() const;

    // The whole file; false when it cannot be opened.
    static bool readFile(std::string const& path, std::string& out);
    // The unsigned decimal number the file begins with (leading white space skipped).
    static bool readU64(std::string const& path, uint64_t& out);
    // The decimal floating-point number the file begins with.
    static bool readFirstToken(std::string const& path, double& out);
    // The CPU and GPU temperatures of /sys/class/thermal [°C].
    static void readThermalZones(bool& hasCpu, float& cpuC, bool& hasGpu, float& gpuC);
    // The first interface of /sys/class/net, loopback aside, whose operstate is "up"; "" if none.
    static std::string findPrimaryUpIface();

private:
    SystemTelemetrySampler();
    // One sample; replaces `latest` whole. The mutex is held.
    void doSample(uint64_t nowMs);

    mutable stl::Mutex mutex;
    bool sampled = false;
    uint64_t lastSampleMs = 0; // [ms] caller's clock at the last sample
    bool hasSnapshot = false;
    SysSnapshot latest;
    bool cpuBaselineValid = false;
    uint64_t prevIdle = 0;  // [jiffies]
    uint64_t prevTotal = 0; // [jiffies]
    bool netBaselineValid = false;
    std::string prevIface;
    int64_t prevRxBytes = -1; // [B]
    int64_t prevTxBytes = -1; // [B]
    uint64_t prevNetMs = 0;   // [ms] caller's clock at the baseline
};

} // namespace qelt::system
