#include "qelt/system/sys_snapshot.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace qelt::system {

namespace {

// The unsigned decimal number at `pos` (leading blanks skipped); false when there is none.
bool readUnsignedAt(std::string const& text, size_t pos, uint64_t& value, size_t& end)
{
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
        ++pos;
    }
    if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) {
        return false;
    }
    uint64_t v = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        uint64_t const digit = static_cast<uint64_t>(text[pos] - '0');
        if (v > (UINT64_MAX - digit) / 10) {
            return false; // beyond 64 bits: no counter the kernel writes
        }
        v = v * 10 + digit;
        ++pos;
    }
    value = v;
    end = pos;
    return true;
}

} // namespace

bool parseProcStat(std::string const& line, uint64_t& idle, uint64_t& total)
{
    std::istringstream in(line);
    std::string word;
    if (!(in >> word) || word != "cpu") {
        return false;
    }
    size_t pos = static_cast<size_t>(in.tellg());
    uint64_t sum = 0;
    uint64_t idleSum = 0;
    int count = 0;
    uint64_t value = 0;
    size_t end = 0;
    while (readUnsignedAt(line, pos, value, end)) {
        ++count;
        sum += value;
        if (count == 4 || count == 5) {
            idleSum += value;
        }
        pos = end;
    }
    if (count < 4) {
        return false;
    }
    idle = idleSum;
    total = sum;
    return true;
}

int64_t netCounter(std::string const& text, std::string const& iface, bool rx)
{
    size_t lineStart = 0;
    while (lineStart < text.size()) {
        size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos) {
            lineEnd = text.size();
        }
        std::string const line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;
        size_t const colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        size_t first = line.find_first_not_of(" \t");
        size_t last = line.find_last_not_of(" \t", colon == 0 ? 0 : colon - 1);
        std::string name;
        if (first != std::string::npos && first < colon && last != std::string::npos && last >= first) {
            name = line.substr(first, last - first + 1);
        }
        if (name != iface) {
            continue;
        }
        // receive bytes is the first field, transmit bytes the ninth
        int const wanted = rx ? 1 : 9;
        size_t pos = colon + 1;
        uint64_t value = 0;
        size_t end = 0;
        for (int field = 1; field <= wanted; ++field) {
            if (!readUnsignedAt(line, pos, value, end)) {
                return -1;
            }
            pos = end;
        }
        return value > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(value);
    }
    return -1;
}

float memPct(std::string const& text)
{
    auto field = [&text](char const* label) -> int64_t {
        size_t const at = text.find(label);
        if (at == std::string::npos) {
            return -1;
        }
        uint64_t value = 0;
        size_t end = 0;
        if (!readUnsignedAt(text, at + std::char_traits<char>::length(label), value, end) ||
            value > static_cast<uint64_t>(INT64_MAX)) {
            return -1;
        }
        return static_cast<int64_t>(value);
    };
    int64_t const total = field("MemTotal:");
    int64_t const available = field("MemAvailable:");
    if (total <= 0 || available < 0) {
        return 0.0f;
    }
    return static_cast<float>(static_cast<double>(total - available) / static_cast<double>(total) * 100.0);
}

nlohmann::json snapshotToJson(SysSnapshot const& s)
{
    nlohmann::json out; // null until the first present key
    auto number = [&out](bool has, char const* key, float value) {
        if (has) {
            out[key] = static_cast<double>(value);
        }
    };
    number(s.has_cpu_pct, "cpu_pct", s.cpu_pct);
    number(s.has_mem_pct, "mem_pct", s.mem_pct);
    number(s.has_load1, "load1", s.load1);
    if (s.has_uptime_s) {
        out["uptime_s"] = s.uptime_s;
    }
    number(s.has_storage_root_pct, "storage_root_pct", s.storage_root_pct);
    number(s.has_storage_data_pct, "storage_data_pct", s.storage_data_pct);
    number(s.has_cpu_temp_c, "cpu_temp_c", s.cpu_temp_c);
    number(s.has_gpu_temp_c, "gpu_temp_c", s.gpu_temp_c);
    if (s.has_cpu_mhz) {
        out["cpu_mhz"] = s.cpu_mhz;
    }
    if (s.has_throttle) {
        out["throttle"] = s.throttle;
    }
    if (s.has_fan_rpm) {
        out["fan_rpm"] = s.fan_rpm;
    }
    number(s.has_humidity_rh, "humidity_rh", s.humidity_rh);
    number(s.has_ambient_temp_c, "ambient_temp_c", s.ambient_temp_c);
    if (s.has_net) {
        out["net_up"] = s.net_up;
    }
    if (s.has_net_rx_bps) {
        out["net_rx_bps"] = s.net_rx_bps;
    }
    if (s.has_net_tx_bps) {
        out["net_tx_bps"] = s.net_tx_bps;
    }
    return out;
}

} // namespace qelt::system
