// The readers of the kernel's texts and the "system" object of one sample.

#include <gtest/gtest.h>

#include "qelt/system/sys_snapshot.h"

namespace {

using qelt::system::memPct;
using qelt::system::netCounter;
using qelt::system::parseProcStat;

// The aggregate line sums every counter; idle is idle + iowait (4th and 5th); other lines and
// fewer than four counters are refused without touching the outputs.
TEST(SysSnapshotTest, ProcStatLine)
{
    struct Case {
        char const* line;
        bool ok;
        uint64_t idle;
        uint64_t total;
    };
    Case const cases[] = {
        {"cpu  10 20 30 400 50 6 7 8 0 0", true, 450, 531},
        {"cpu 1 2 3 4", true, 4, 10},
        {"cpu 1 2 3", false, 99, 99},
        {"cpu0 1 2 3 4 5", false, 99, 99},
        {"intr 1 2 3 4 5", false, 99, 99},
        {"cpu 1 2 3 4 x 9", true, 4, 10}, // counting stops at the first non-number
        {"", false, 99, 99},
    };
    for (Case const& c : cases) {
        uint64_t idle = 99;
        uint64_t total = 99;
        EXPECT_EQ(parseProcStat(c.line, idle, total), c.ok) << c.line;
        EXPECT_EQ(idle, c.idle) << c.line;
        EXPECT_EQ(total, c.total) << c.line;
    }
}

// /proc/net/dev: received bytes are the first field after the name, sent bytes the ninth.
TEST(SysSnapshotTest, NetCounters)
{
    std::string const dev =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
        "    lo: 5000 50 0 0 0 0 0 0 5000 50 0 0 0 0 0 0\n"
        "  eth0: 123456 100 0 0 0 0 0 0 654321 200 0 0 0 0 0 0\n"
        "\twlan0:7 1 0 0\n";
    EXPECT_EQ(netCounter(dev, "eth0", true), 123456);
    EXPECT_EQ(netCounter(dev, "eth0", false), 654321);
    EXPECT_EQ(netCounter(dev, "lo", true), 5000);
    EXPECT_EQ(netCounter(dev, "wlan0", true), 7);
    // the sent counter is missing from a short line
    EXPECT_EQ(netCounter(dev, "wlan0", false), -1);
    EXPECT_EQ(netCounter(dev, "eth1", true), -1);
    EXPECT_EQ(netCounter("", "eth0", true), -1);
}

// Memory in use is (total - available) / total; a missing label gives 0, not an error.
TEST(SysSnapshotTest, MemoryInUse)
{
    EXPECT_FLOAT_EQ(memPct("MemTotal:       1000 kB\nMemFree: 100 kB\nMemAvailable:    250 kB\n"), 75.0f);
    EXPECT_FLOAT_EQ(memPct("MemTotal:       1000 kB\nMemFree: 100 kB\n"), 0.0f);
    EXPECT_FLOAT_EQ(memPct("MemTotal: 0 kB\nMemAvailable: 0 kB\n"), 0.0f);
    EXPECT_FLOAT_EQ(memPct(""), 0.0f);
}

// Only present keys are written, floats widened without rounding; nothing present is null.
TEST(SysSnapshotTest, JsonHoldsOnlyPresentKeys)
{
    qelt::system::SysSnapshot s;
    EXPECT_TRUE(qelt::system::snapshotToJson(s).is_null());

    s.has_cpu_pct = true;
    s.cpu_pct = 12.3f;
    s.has_net = true;
    s.net_up = false;
    s.has_fan_rpm = true;
    s.fan_rpm = 1500;
    s.uptime_s = 77; // flag not set: left out
    nlohmann::json const j = qelt::system::snapshotToJson(s);
    EXPECT_EQ(j.dump(), nlohmann::json({{"cpu_pct", static_cast<double>(12.3f)}, {"fan_rpm", 1500u}, {"net_up", false}}).dump());
    EXPECT_TRUE(j["fan_rpm"].is_number_unsigned());
}

} // namespace
