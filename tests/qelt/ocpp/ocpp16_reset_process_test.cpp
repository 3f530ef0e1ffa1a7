// OCPP 1.6 Reset on the real station process: the central system's reset stops the station as a
// stop signal does (its open transaction stopped with the reset's reason, the running marker
// removed, exit status 0); a hard reset then asks for the reboot, which this machine refuses.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/central_system.h"
#include "support/curl_client.h"
#include "support/simulated_point_config.h"
#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using qelt::test::CentralSystem;
using qelt::test::StationProcess;

// One simulated point on connector 1 whose driver authorizes with a card of its own, and OCPP 1.6
// pointed at the central system.
StationProcess::Prepare stationWith(std::string const& url)
{
    return [url](fs::path const& workDir, fs::path const&) {
        nlohmann::json point = qelt::test::simulatedAcPoint(false);
        point["connector_id"] = 1;
        nlohmann::json const config = {
            {"version", "1.0"},
            {"charging_points", {point}},
            {"protocols", {{"ocpp", {{"enabled", true}, {"version", "1.6"}, {"server_url", url}, {"station_id", "RST1"}}}}}};
        std::ofstream(workDir / "config.json") << config.dump(2);
    };
}

// The reset's answer goes out, the station stops cleanly and ends with status 0; a hard reset also
// asks for the machine's reboot, which is refused here (not allowed on this machine).
TEST(Ocpp16ResetProcess, ResetStopsTheStationCleanly)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    for (char const* type : {"Soft", "Hard"}) {
        SCOPED_TRACE(type);
        CentralSystem cs;
        ASSERT_TRUE(cs.start());
        StationProcess station({"--config", "config.json", "--db", "database"}, stationWith(cs.url()));
        ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) {
            return !CentralSystem::calls(log, "StatusNotification").empty();
        }, std::chrono::milliseconds(30000)));
        nlohmann::json const outcome = cs.call("Reset", {{"type", type}});
        EXPECT_EQ(outcome["result"], nlohmann::json({{"status", "Accepted"}}));
        EXPECT_EQ(station.waitExit(std::chrono::seconds(40)), 0) << station.out();
        EXPECT_FALSE(fs::exists(station.workDir() / ".running"));
        EXPECT_NE(station.out().find("[Main] QELT service stopped"), std::string::npos);
        bool const refusedReboot =
            station.out().find("Reboot requested; not performed") != std::string::npos;
        EXPECT_EQ(refusedReboot, std::string(type) == "Hard");
    }
}

// The HTTP port the station process chose, read from its log; 0 when it is not logged in time.
int httpPortOf(StationProcess& station)
{
    std::regex const line("HTTP server listens on [0-9.]+:([0-9]+)[^0-9]");
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        station.waitForOut("\n[never logged]", std::chrono::milliseconds(200));
        std::string const out = std::regex_replace(station.out(), std::regex("\x1b\\[[0-9;]*m"), "");
        std::smatch match;
        if (std::regex_search(out, match, line)) {
            return std::stoi(match[1]);
        }
    }
    return 0;
}

// The energy register of a MeterValues or StopTransaction payload [Wh]; -1 without one.
double registerOf(nlohmann::json const& meterValues)
{
    double value = -1.0;
    for (nlohmann::json const& mv : meterValues.value("meterValue", nlohmann::json::array())) {
        for (nlohmann::json const& sv : mv.value("sampledValue", nlohmann::json::array())) {
            if (sv.value("measurand", "Energy.Active.Import.Register") == "Energy.Active.Import.Register") {
                value = std::stod(sv["value"].get<std::string>());
            }
        }
    }
    return value;
}

// A reset during a charging session, through the station's real stop: the StopTransaction carries
// the energy the session reached (never 0 after MeterValues reported more), with reason SoftReset.
TEST(Ocpp16ResetProcess, ResetDuringChargingReportsTheSessionsEnergy)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    StationProcess station({"--config", "config.json", "--db", "database"}, stationWith(cs.url()));
    int const port = httpPortOf(station);
    ASSERT_GT(port, 0) << station.out();
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) {
        return !CentralSystem::calls(log, "StatusNotification").empty();
    }, std::chrono::milliseconds(30000)));
    EXPECT_EQ(cs.call("ChangeConfiguration", {{"key", "MeterValueSampleInterval"}, {"value", "1"}})["result"],
              nlohmann::json({{"status", "Accepted"}}));

    qelt::test::CurlRequest plug;
    plug.method = "POST";
    plug.url = "http://127.0.0.1:" + std::to_string(port) + "/simulator/action";
    plug.body = nlohmann::json({{"internal_id", 100001}, {"action", {{"type", "connect_vehicle"}}}}).dump();
    plug.sendBody = true;
    plug.headers.push_back("Content-Type: application/json");
    ASSERT_EQ(qelt::test::curl(plug).status, 200);
    EXPECT_EQ(cs.call("RemoteStartTransaction", {{"connectorId", 1}, {"idTag", "RESET-TAG"}})["result"],
              nlohmann::json({{"status", "Accepted"}}));
    // Charging until the central system has seen the register above 0.
    double reported = 0.0;
    ASSERT_TRUE(cs.waitFor([&](CentralSystem::Log const& log) {
        for (nlohmann::json const& entry : CentralSystem::calls(log, "MeterValues")) {
            nlohmann::json const& payload = entry["message"][3];
            if (payload.contains("transactionId")) {
                reported = std::max(reported, registerOf(payload));
            }
        }
        return reported > 0.0;
    }, std::chrono::milliseconds(60000))) << station.out();

    EXPECT_EQ(cs.call("Reset", {{"type", "Soft"}})["result"], nlohmann::json({{"status", "Accepted"}}));
    EXPECT_EQ(station.waitExit(std::chrono::seconds(40)), 0) << station.out();
    std::vector<nlohmann::json> const stops = CentralSystem::calls(cs.log(), "StopTransaction");
    ASSERT_EQ(stops.size(), 1u) << station.out();
    nlohmann::json const& stopped = stops[0]["message"][3];
    EXPECT_EQ(stopped["reason"], "SoftReset");
    EXPECT_GE(stopped["meterStop"].get<double>(), reported) << stopped.dump();
}

} // namespace
