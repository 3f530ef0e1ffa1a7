// The host telemetry sampler on a fake /proc and /sys tree behind QELT_HOST_ROOT.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "qelt/system/system_telemetry_sampler.h"
#include "support/station_scratch.h"

namespace {

using qelt::system::SystemTelemetrySampler;

class TelemetryOnFakeHost : public ::testing::Test {
protected:
    void SetUp() override { setenv("QELT_HOST_ROOT", m_station.dir().c_str(), 1); }
    void TearDown() override { unsetenv("QELT_HOST_ROOT"); }

    void put(std::string const& boardPath, std::string const& text)
    {
        std::filesystem::path const path = m_station.dir() + boardPath;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::trunc) << text;
    }
    void remove(std::string const& boardPath) { std::filesystem::remove_all(m_station.dir() + boardPath); }

    // A machine with every source but the ambient sensor.
    void fullHost()
    {
        put("/proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 100 0 100 700 100 0 0 0 0 0\n");
        put("/proc/meminfo", "MemTotal: 2000 kB\nMemAvailable: 500 kB\n");
        put("/proc/loadavg", "0.52 0.40 0.30 1/100 1234\n");
        put("/proc/uptime", "3600.99 7000.00\n");
        put("/sys/class/thermal/thermal_zone0/type", "cpu-thermal\n");
        put("/sys/class/thermal/thermal_zone0/temp", "48500\n");
        put("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1500000\n");
        put("/sys/class/net/lo/operstate", "unknown\n");
        put("/sys/class/net/eth0/operstate", "up\n");
        netDev(1000, 2000);
        put("/run/cooling/status.json", R"({"fan_rpm": 2400, "throttle_stage": 1, "mode": "auto"})");
        std::filesystem::create_directories(m_station.dir() + "/data");
    }
    void netDev(uint64_t rx, uint64_t tx)
    {
        put("/proc/net/dev", "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n"
                             "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n  eth0: " +
                                 std::to_string(rx) + " 10 0 0 0 0 0 0 " + std::to_string(tx) +
                                 " 20 0 0 0 0 0 0\n");
    }

    qelt::test::ScratchStation m_station{false};
};

// The first sample has no baseline, so no CPU load and no rates; the next one 60 s later has them.
TEST_F(TelemetryOnFakeHost, FirstSampleHasNoRates)
{
    fullHost();
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    EXPECT_TRUE(sampler.latestJson().is_null());
    ASSERT_TRUE(sampler.sample(1000000));
    nlohmann::json first = sampler.latestJson();
    EXPECT_FALSE(first.contains("cpu_pct"));
    EXPECT_FALSE(first.contains("net_rx_bps"));
    EXPECT_FALSE(first.contains("net_tx_bps"));
    EXPECT_FLOAT_EQ(first["mem_pct"].get<float>(), 75.0f);
    EXPECT_FLOAT_EQ(first["load1"].get<float>(), 0.52f);
    EXPECT_EQ(first["uptime_s"], 3600u);
    EXPECT_FLOAT_EQ(first["cpu_temp_c"].get<float>(), 48.5f);
    EXPECT_FALSE(first.contains("gpu_temp_c"));
    EXPECT_EQ(first["cpu_mhz"], 1500u);
    EXPECT_EQ(first["net_up"], true);
    EXPECT_EQ(first["fan_rpm"], 2400u);
    EXPECT_EQ(first["throttle"], 1u);
    EXPECT_TRUE(first.contains("storage_root_pct"));
    EXPECT_TRUE(first.contains("storage_data_pct"));
    EXPECT_FALSE(first.contains("humidity_rh")); // no ambient sensor on this machine

    // 400 of 1000 jiffies busy; 60000 B and 120000 B over 60 s
    put("/proc/stat", "cpu  300 0 300 1200 200 0 0 0 0 0\n");
    netDev(1000 + 60000, 2000 + 120000);
    ASSERT_TRUE(sampler.sample(1060000));
    nlohmann::json const second = sampler.latestJson();
    EXPECT_FLOAT_EQ(second["cpu_pct"].get<float>(), 40.0f);
    EXPECT_EQ(second["net_rx_bps"], 1000u);
    EXPECT_EQ(second["net_tx_bps"], 2000u);
}

// At most one sample per 60000 ms; a clock that went back samples at once.
TEST_F(TelemetryOnFakeHost, SampleInterval)
{
    fullHost();
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    ASSERT_TRUE(sampler.sample(500000));
    nlohmann::json const first = sampler.latestJson();
    put("/proc/loadavg", "3.00 0 0\n");
    EXPECT_FALSE(sampler.sample(500000 + 59999));
    EXPECT_EQ(sampler.latestJson(), first);
    EXPECT_TRUE(sampler.sample(500000 + 60000));
    EXPECT_FLOAT_EQ(sampler.latestJson()["load1"].get<float>(), 3.0f);
    EXPECT_TRUE(sampler.sample(400000));
}

// Unchanged CPU counters between samples give 0 %, not an absent key.
TEST_F(TelemetryOnFakeHost, IdleCpuIsZero)
{
    fullHost();
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    ASSERT_TRUE(sampler.sample(0));
    ASSERT_TRUE(sampler.sample(60000));
    EXPECT_EQ(sampler.latestJson()["cpu_pct"], 0.0);
}

// A counter that went down (driver reset) costs one sample without rates; the next has them again.
TEST_F(TelemetryOnFakeHost, CounterResetSkipsOneSample)
{
    fullHost();
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    ASSERT_TRUE(sampler.sample(0));
    netDev(10, 20000);
    ASSERT_TRUE(sampler.sample(60000));
    EXPECT_FALSE(sampler.latestJson().contains("net_rx_bps"));
    EXPECT_FALSE(sampler.latestJson().contains("net_tx_bps"));
    netDev(10 + 6000, 20000 + 12000);
    ASSERT_TRUE(sampler.sample(120000));
    EXPECT_EQ(sampler.latestJson()["net_rx_bps"], 100u);
    EXPECT_EQ(sampler.latestJson()["net_tx_bps"], 200u);
}

// Without an interface up, a readable /sys/class/net still reports "net_up" false and no rates.
TEST_F(TelemetryOnFakeHost, NoInterfaceUp)
{
    fullHost();
    put("/sys/class/net/eth0/operstate", "down\n");
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    ASSERT_TRUE(sampler.sample(0));
    ASSERT_TRUE(sampler.sample(60000));
    nlohmann::json const j = sampler.latestJson();
    EXPECT_EQ(j["net_up"], false);
    EXPECT_FALSE(j.contains("net_rx_bps"));
}

// Zone selection: a lone unnamed zone is the CPU; two unnamed zones give nothing; a named CPU zone
// is never replaced by an unnamed one; "gpu" zones give the GPU temperature.
TEST_F(TelemetryOnFakeHost, ThermalZoneSelection)
{
    struct Zone {
        char const* type;
        char const* temp;
    };
    struct Case {
        char const* rule;
        std::vector<Zone> zones;
        bool hasCpu;
        float cpuC;
        bool hasGpu;
        float gpuC;
    };
    std::vector<Case> const cases = {
        {"single unnamed zone is the CPU", {{"soc\n", "41000"}}, true, 41.0f, false, 0},
        {"two unnamed zones give nothing", {{"soc\n", "41000"}, {"board\n", "30000"}}, false, 0, false, 0},
        {"named CPU beats the unnamed one", {{"CPU-Thermal\n", "50000"}, {"soc\n", "60000"}}, true, 50.0f, false, 0},
        {"CPU and GPU", {{"gpu\n", "55500"}, {"cpu\n", "45250"}}, true, 45.25f, true, 55.5f},
        {"a second cpu-gpu zone becomes the GPU", {{"cpu\n", "40000"}, {"cpu-gpu\n", "42000"}}, true, 40.0f, true, 42.0f},
        {"unreadable temperature is only counted", {{"soc\n", "x"}, {"board\n", "30000"}}, false, 0, false, 0},
    };
    for (Case const& c : cases) {
        remove("/sys/class/thermal");
        for (size_t i = 0; i < c.zones.size(); ++i) {
            std::string const dir = "/sys/class/thermal/thermal_zone" + std::to_string(i);
            put(dir + "/type", c.zones[i].type);
            put(dir + "/temp", c.zones[i].temp);
        }
        put("/sys/class/thermal/cooling_device0/type", "fan\n");
        bool hasCpu = true;
        bool hasGpu = true;
        float cpuC = 0.0f;
        float gpuC = 0.0f;
        SystemTelemetrySampler::readThermalZones(hasCpu, cpuC, hasGpu, gpuC);
        EXPECT_EQ(hasCpu, c.hasCpu) << c.rule;
        EXPECT_EQ(hasGpu, c.hasGpu) << c.rule;
        if (c.hasCpu) {
            EXPECT_FLOAT_EQ(cpuC, c.cpuC) << c.rule;
        }
        if (c.hasGpu) {
            EXPECT_FLOAT_EQ(gpuC, c.gpuC) << c.rule;
        }
    }
}

// A cooling file with a text where a number belongs gives no fan speed; a broken file gives neither key.
TEST_F(TelemetryOnFakeHost, CoolingFileTypes)
{
    fullHost();
    put("/run/cooling/status.json", R"({"fan_rpm": "2400", "throttle_stage": 2.7})");
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    ASSERT_TRUE(sampler.sample(0));
    EXPECT_FALSE(sampler.latestJson().contains("fan_rpm"));
    EXPECT_EQ(sampler.latestJson()["throttle"], 2u);
    put("/run/cooling/status.json", "{not json");
    ASSERT_TRUE(sampler.sample(60000));
    EXPECT_FALSE(sampler.latestJson().contains("fan_rpm"));
    EXPECT_FALSE(sampler.latestJson().contains("throttle"));
}

// A FIFO at the cooling file's name (it waits for a writer for ever) or a directory is not read:
// the sample ends at once without the two cooling keys, and the lock is free for the next caller.
TEST_F(TelemetryOnFakeHost, CoolingFileThatIsNoRegularFileIsSkipped)
{
    fullHost();
    std::filesystem::path const cooling = m_station.dir() + "/run/cooling/status.json";
    for (bool fifo : {true, false}) {
        std::filesystem::remove(cooling);
        if (fifo) {
            ASSERT_EQ(::mkfifo(cooling.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(cooling);
        }
        SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
        std::future<bool> sampled = std::async(std::launch::async, [&] { return sampler.sample(fifo ? 0 : 60000); });
        if (sampled.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Releases a reader stuck in the FIFO's open, so the process can end.
            int const writer = ::open(cooling.c_str(), O_WRONLY | O_NONBLOCK);
            sampled.wait();
            ::close(writer);
            FAIL() << "the sample waited on the cooling FIFO";
        }
        EXPECT_TRUE(sampled.get());
        nlohmann::json const system = sampler.latestJson();
        EXPECT_FALSE(system.contains("fan_rpm")) << fifo;
        EXPECT_FALSE(system.contains("throttle")) << fifo;
        EXPECT_TRUE(system.contains("load1")) << "the other sources are still read";
        std::filesystem::remove_all(cooling);
    }
}

// A key present in one sample and unreadable in the next is gone: samples are replaced whole.
TEST_F(TelemetryOnFakeHost, SampleIsReplacedWhole)
{
    fullHost();
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    ASSERT_TRUE(sampler.sample(0));
    EXPECT_TRUE(sampler.latestJson().contains("load1"));
    remove("/proc/loadavg");
    ASSERT_TRUE(sampler.sample(60000));
    EXPECT_FALSE(sampler.latestJson().contains("load1"));
}

// With nothing readable (no /proc, no /sys, and the file systems unreachable) the sample is null.
TEST(SystemTelemetrySamplerTest, NothingReadableIsNull)
{
    setenv("QELT_HOST_ROOT", "/nonexistent-qelt-host-root", 1);
    SystemTelemetrySampler& sampler = SystemTelemetrySampler::instance();
    EXPECT_TRUE(sampler.sample(0));
    EXPECT_TRUE(sampler.latestJson().is_null());
    unsetenv("QELT_HOST_ROOT");
}

} // namespace
