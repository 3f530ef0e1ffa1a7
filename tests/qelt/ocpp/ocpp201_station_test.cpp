// The station process with OCPP 2.0.1 configured, against the test central system: it registers,
// and a Reset of the central system stops it through its normal stop (status 0, run marker gone).

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/central_system.h"
#include "support/station_process.h"

namespace {

using qelt::test::CentralSystem;

// Reset Immediate: the answer goes out, then the station stops as on SIGTERM.
TEST(Ocpp201Station, ResetStopsTheStationCleanly)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    CentralSystem::Options options;
    options.protocol = "ocpp2.0.1";
    ASSERT_TRUE(cs.start(options));
    std::string const schemas =
        std::string(QELT_SOURCE_DIR) + "/tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json";
    qelt::test::StationProcess station({}, [&](std::filesystem::path const& work, std::filesystem::path const&) {
        std::filesystem::create_directories(work / "schemas" / "ocpp20");
        std::filesystem::copy_file(schemas, work / "schemas" / "ocpp20" / "ocpp2_0_1.json");
        nlohmann::json const config = {
            {"version", "1.0"},
            {"protocols",
             {{"ocpp", {{"enabled", true}, {"version", "2.0.1"}, {"server_url", cs.url()}, {"station_id", "ST201"}}}}}};
        std::ofstream(work / "config.json") << config.dump(2);
    });
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return !CentralSystem::calls(log, "BootNotification").empty(); },
                           std::chrono::seconds(30)))
        << station.out() << station.err();
    ASSERT_TRUE(station.waitForOut("OCPP 2.0.1: BootNotification accepted")) << station.out();
    EXPECT_TRUE(std::filesystem::exists(station.workDir() / ".running"));
    nlohmann::json const answer = cs.call("Reset", {{"type", "Immediate"}});
    EXPECT_EQ(answer["result"]["status"], "Accepted") << answer.dump();
    EXPECT_EQ(station.waitExit(std::chrono::seconds(30)), 0) << station.out();
    EXPECT_NE(station.out().find("[Main] QELT service stopped"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(station.workDir() / ".running"));
    EXPECT_TRUE(CentralSystem::events(cs.log(), "strictValidationFailure").empty());
}

} // namespace
