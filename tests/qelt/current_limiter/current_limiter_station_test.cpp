// Current limiting in the real station process with a charging point's own meter: the meter of one
// simulated point going offline pauses that point alone, never the station.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/simulated_point_config.h"
#include "support/station_api.h"
#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::test::StationApi;
using qelt::test::StationProcess;

constexpr uint32_t kMetered = 100001;   // has a simulated meter of its own
constexpr uint32_t kUnmetered = 100002; // has none
constexpr uint32_t kMeter = 300001;

// Two hand-driven points; the first with a paired simulated meter that pauses it on loss.
void prepare(fs::path const& workDir, fs::path const&)
{
    json metered = qelt::test::simulatedAcPoint(false);
    json unmetered = qelt::test::simulatedAcPoint(false);
    unmetered["internal_id"] = kUnmetered;
    unmetered["name"] = "Simulated AC 2";
    json const meter = {{"manufacturer", "simulator"},
                        {"model", "simulator"},
                        {"communication", "simulator"},
                        {"usage", "evse_monitor"},
                        {"enable", true},
                        {"internal_id", kMeter},
                        {"charging_point_internal_id", kMetered},
                        {"pause_charging_on_connection_loss", true}};
    json const config = {{"version", "1.0"}, {"charging_points", {metered, unmetered}}, {"energymeters", {meter}}};
    std::ofstream(workDir / "config.json") << config.dump(2);
}

double chargingPower(StationApi const& api, uint32_t point)
{
    json const report = api.simulated(point);
    return report.is_object() ? report.at("/status/charging_power"_json_pointer).get<double>() : -1.0;
}

// The metered point is idle when its meter drops out; the unmetered one charges on through the
// outage, and current limiting never takes the pause of a lost grid meter.
TEST(CurrentLimiterStation, PointMeterOfflinePausesOnlyItsPoint)
{
    StationProcess station({"--config", "config.json", "--db", "database"}, prepare);
    StationApi api(station);
    ASSERT_GT(api.port(), 0) << station.out();

    for (char const* step : {"connect_vehicle", "authorize"}) {
        ASSERT_EQ(api.post("/simulator/action", {{"internal_id", kUnmetered}, {"action", {{"type", step}}}}).status,
                  200)
            << step;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (chargingPower(api, kUnmetered) <= 0.0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GT(chargingPower(api, kUnmetered), 0.0) << api.plainOut();

    ASSERT_EQ(api.post("/energymeter/simulator/action",
                       {{"internal_id", std::to_string(kMeter)}, {"scenario", "disconnect"}})
                  .status,
              200);
    std::string const paused = "Paired meter " + std::to_string(kMeter) + " offline, pausing CP " +
                               std::to_string(kMetered);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (api.plainOut().find(paused) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_NE(api.plainOut().find(paused), std::string::npos) << api.plainOut();

    // The outage lasts 30 s; a pause of the whole station shows within a tick or two.
    for (int second = 0; second < 8; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_GT(chargingPower(api, kUnmetered), 0.0) << second;
    }
    EXPECT_EQ(api.plainOut().find("Energy meter offline, pausing charging"), std::string::npos) << api.plainOut();
}

} // namespace
