// The station process started as the README's run command starts it on a first start: the real
// binary in a scratch working directory with the configuration the run script writes, one
// simulated AC charging point. It must show the point registered and idle, and stop with status 0
// on SIGINT.

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using qelt::test::StationProcess;

// The configuration between the run script's "cat > config.json <<'JSON'" and "JSON" lines.
std::string runScriptConfig()
{
    std::ifstream script(std::string(QELT_SOURCE_DIR) + "/scripts/run.sh");
    std::string line;
    std::string text;
    bool inside = false;
    while (std::getline(script, line)) {
        if (inside && line == "JSON") {
            break;
        }
        if (inside) {
            text += line + "\n";
        }
        if (line.find("cat > config.json <<'JSON'") != std::string::npos) {
            inside = true;
        }
    }
    return text;
}

// Whether the log holds a line of level error or critical; the level field may be coloured.
bool hasErrorLine(std::string const& log)
{
    static std::regex const level("\\[(\x1b\\[[0-9;]*m)*(erro|crit)(\x1b\\[[0-9;]*m)*\\]");
    return std::regex_search(log, level);
}

// The run script's first-start configuration brings up one simulated AC point: the log shows it
// registered with the core and idle; SIGINT ends the station with status 0 and the configuration
// still holds the point.
TEST(SimulatedStation, RunConfigurationShowsTheSimulatedPointAndStopsCleanly)
{
    std::string const config = runScriptConfig();
    nlohmann::json const document = nlohmann::json::parse(config);
    ASSERT_EQ(document.at("charging_points").size(), 1u);
    nlohmann::json const entry = document["charging_points"][0];
    std::string const id = std::to_string(entry.at("internal_id").get<uint32_t>());

    // The shared launcher gives the station free ports and a loopback sunset service, so it
    // neither competes with other stations of the run for the fixed default ports nor reaches
    // beyond the machine.
    StationProcess station({"--config", "./config.json", "--db", "./database"},
                           [&config](fs::path const& workDir, fs::path const&) {
                               std::ofstream(workDir / "config.json") << config;
                           });
    auto const output = [&] { return station.out() + station.err(); };
    ASSERT_TRUE(station.waitForOut("[GeneralCPManager] Registered CP " + id + " (ac)")) << output();
    ASSERT_TRUE(station.waitForOut("[Simulator] Simulated charging point " + id + " (" +
                                   entry.at("name").get<std::string>() + ") registered: idle, vehicle not_connected"))
        << output();
    ASSERT_TRUE(station.waitForOut("SimulatorManager tick thread started")) << output();

    station.signal(SIGINT);
    EXPECT_EQ(station.waitExit(), 0) << output();
    EXPECT_NE(station.out().find("SimulatorManager stopped"), std::string::npos) << output();
    EXPECT_FALSE(hasErrorLine(output())) << output();

    std::ifstream saved(station.workDir() / "config.json");
    nlohmann::json const after = nlohmann::json::parse(saved);
    ASSERT_EQ(after.at("charging_points").size(), 1u);
    EXPECT_EQ(after["charging_points"][0]["internal_id"], entry["internal_id"]);
    EXPECT_TRUE(fs::exists(station.workDir() / "database"));
}

} // namespace
