#pragma once
// One sample of the station computer's health and the readers of the kernel texts it comes from.
// Every value has its own presence flag: a source that could not be read leaves its key out of the
// "system" object of the station cloud documents.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace qelt::system {

struct SysSnapshot {
    bool has_cpu_pct = false;
    float cpu_pct = 0.0f; // [%] CPU time not idle since the previous sample, 0..100
    bool has_mem_pct = false;
    float mem_pct = 0.0f; // [%] memory in use
    bool has_load1 = false;
    float load1 = 0.0f; // one-minute load average
    bool has_uptime_s = false;
    uint64_t uptime_s = 0; // [s] since boot, truncated
    bool has_storage_root_pct = false;
    float storage_root_pct = 0.0f; // [%] of the file system of "/" in use
    bool has_storage_data_pct = false;
    float storage_data_pct = 0.0f; // [%] of the file system of "/data" in use
    bool has_cpu_temp_c = false;
    float cpu_temp_c = 0.0f; // [°C]
    bool has_gpu_temp_c = false;
    float gpu_temp_c = 0.0f; // [°C]
    bool has_cpu_mhz = false;
    uint32_t cpu_mhz = 0; // [MHz] current clock of CPU 0
    bool has_throttle = false;
    uint32_t throttle = 0; // throttle stage of the cooling service
    bool has_fan_rpm = false;
    uint32_t fan_rpm = 0; // [1/min]
    bool has_humidity_rh = false;
    float humidity_rh = 0.0f; // [%RH] ambient
    bool has_ambient_temp_c = false;
    float ambient_temp_c = 0.0f; // [°C] ambient
    bool has_net = false; // the interface directory is readable
    bool net_up = false;  // an interface other than loopback is up
    bool has_net_rx_bps = false;
    uint64_t net_rx_bps = 0; // [B/s] received since the previous sample (bytes, not bits)
    bool has_net_tx_bps = false;
    uint64_t net_tx_bps = 0; // [B/s] sent since the previous sample
};

// The aggregate "cpu" line of /proc/stat: `total` is the sum of every counter, `idle` that of idle
// and iowait [jiffies]. False (outputs untouched) for another line or fewer than four counters.
bool parseProcStat(std::string const& line, uint64_t& idle, uint64_t& total);
// The received (`rx`) or sent byte counter of `iface` in the text of /proc/net/dev; -1 when the
// interface or the counter is missing.
int64_t netCounter(std::string const& text, std::string const& iface, bool rx);
// Percent of memory in use from the text of /proc/meminfo; 0 when a needed label is missing.
float memPct(std::string const& text);
// The "system" object: only the present keys; null when none is present.
nlohmann::json snapshotToJson(SysSnapshot const& snapshot);

} // namespace qelt::system
