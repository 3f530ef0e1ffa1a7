// The station's start-up with several simulated charging points, on the real binary: the first
// point's creation starts the simulator's tick thread, which updates statuses under the core's main
// lock while the remaining points are still being created and registered. In the ThreadSanitizer
// build the station binary is itself instrumented, so any race or lock-order inversion of the
// start-up, the session and the stop shows in its output.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <signal.h>
#include <sys/stat.h>

#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using qelt::test::StationProcess;

constexpr int kPoints = 4;
constexpr uint32_t kFirstId = 100001;

// The simulator's automatic scenario brings a vehicle, authorizes and starts charging within about
// a minute of simulated (here real) seconds: idle 5-15 s, arriving 3-8 s, waiting 8-20 s,
// authorizing 2-5 s, pre-charge 3-8 s. The first of four points does so sooner.
constexpr std::chrono::seconds kSessionLimit{100};

// What a sanitizer prints on any report.
constexpr char kSanitizerReport[] = "WARNING: ThreadSanitizer";

void writeConfig(fs::path const& workDir)
{
    nlohmann::json points = nlohmann::json::array();
    for (int i = 0; i < kPoints; ++i) {
        points.push_back({{"internal_id", kFirstId + static_cast<uint32_t>(i)},
                          {"manufacturer", "qelt_tech"},
                          {"model", "simulator"},
                          {"current_flow", "ac"},
                          {"name", "Simulated AC " + std::to_string(i + 1)},
                          {"charging_mode", "3-phase"},
                          {"led_zone_index", nullptr},
                          {"auto_scenario", true}});
    }
    fs::path const path = workDir / "config.json";
    std::ofstream(path) << nlohmann::json{{"version", "1.0"}, {"charging_points", points}}.dump(2);
    ::chmod(path.c_str(), 0600);
}

// Start-up creates every configured simulated point while the first point's tick thread already
// runs; one session starts, the stop closes it, and the process ends with status 0 with no
// sanitizer report on the way.
TEST(StationStartup, SimulatedPointsStartChargeAndStopCleanly)
{
    StationProcess station({"--config", "./config.json", "--db", "./database"},
                           [](fs::path const& workDir, fs::path const&) { writeConfig(workDir); });
    auto const output = [&] { return station.out() + station.err(); };

    ASSERT_TRUE(station.waitForOut("[GeneralCPManager] Initialized with " + std::to_string(kPoints) +
                                   " charging points"))
        << output();
    for (int i = 0; i < kPoints; ++i) {
        std::string const id = std::to_string(kFirstId + static_cast<uint32_t>(i));
        EXPECT_NE(station.out().find("[GeneralCPManager] Bootstrapped CP " + id + " successfully"), std::string::npos)
            << id;
    }
    ASSERT_TRUE(station.waitForOut("[GeneralCPManager] Charging started on CP", kSessionLimit)) << output();

    station.signal(SIGTERM);
    EXPECT_EQ(station.waitExit(std::chrono::seconds(60)), 0) << output();
    EXPECT_NE(station.out().find("[GeneralCPManager] Finalized active session on CP"), std::string::npos) << output();
    EXPECT_NE(station.out().find("[Main] QELT service stopped"), std::string::npos) << output();
    EXPECT_EQ(output().find(kSanitizerReport), std::string::npos) << output();
}

} // namespace
