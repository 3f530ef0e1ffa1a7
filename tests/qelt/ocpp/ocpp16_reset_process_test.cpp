// OCPP 1.6 Reset on the real station process: the central system's reset stops the station as a
// stop signal does (its open transaction stopped with the reset's reason, the running marker
// removed, exit status 0); a hard reset then asks for the reboot, which this machine refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/central_system.h"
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

} // namespace
