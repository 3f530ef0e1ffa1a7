// A connector the central system took out of operation, on the real station process against the
// test central system: the simulated point's automatic scenario plugs a vehicle in and presents its
// card, and nothing of it reaches the central system or the vehicle.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/central_system.h"
#include "support/simulated_point_config.h"
#include "support/station_api.h"
#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::test::CentralSystem;
using qelt::test::StationApi;
using qelt::test::StationProcess;

constexpr uint32_t kPoint = 100001;

// The longest a scenario takes from its card to its session: authorizing (2 to 5 s) and preparing
// (3 to 8 s), with a second of slack [s].
constexpr int kCardToSessionS = 14;

bool lastStatusIs(CentralSystem::Log const& log, char const* status)
{
    CentralSystem::Log const sent = CentralSystem::calls(log, "StatusNotification");
    for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        json const& payload = (*it)["message"][3];
        if (payload.value("connectorId", 0) == 1) {
            return payload.value("status", "") == status;
        }
    }
    return false;
}

// Inoperative, then the automatic scenario switched on by its action: the driver's card step comes
// and goes without an Authorize or a StartTransaction, the connector stays Unavailable, the point
// never charges and draws no current, and the core logs its refusal.
TEST(Ocpp16AvailabilityStation, InoperativeConnectorIgnoresTheAutomaticScenario)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    CentralSystem cs;
    ASSERT_TRUE(cs.start());
    std::string const url = cs.url();
    StationProcess station({"--config", "config.json", "--db", "database"},
                           [&url](fs::path const& workDir, fs::path const&) {
                               json point = qelt::test::simulatedAcPoint(false);
                               point["connector_id"] = 1;
                               json const config = {
                                   {"version", "1.0"},
                                   {"charging_points", {point}},
                                   {"protocols",
                                    {{"ocpp",
                                      {{"enabled", true}, {"version", "1.6"}, {"server_url", url},
                                       {"station_id", "AVL1"}}}}}};
                               std::ofstream(workDir / "config.json") << config.dump(2);
                           });
    StationApi api(station);
    ASSERT_GT(api.port(), 0) << station.out();
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return lastStatusIs(log, "Available"); },
                           std::chrono::milliseconds(30000)))
        << station.out();

    json const outcome = cs.call("ChangeAvailability", {{"connectorId", 1}, {"type", "Inoperative"}});
    ASSERT_EQ(outcome["result"], json({{"status", "Accepted"}})) << outcome;
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return lastStatusIs(log, "Unavailable"); }))
        << station.out();

    ASSERT_EQ(api.post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "enable_auto"}}}}).status,
              200);
    // The scenario's card step: idle 3 to 10 s, arriving 3 to 8 s, plugged in 8 to 20 s.
    std::regex const card("\\(" + std::to_string(kPoint) + "\\) -- Authorized");
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::regex_search(api.plainOut(), card) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(std::regex_search(api.plainOut(), card)) << api.plainOut();

    // Long enough for the session the card would have started; the point never charges meanwhile.
    for (int second = 0; second < kCardToSessionS; ++second) {
        json const report = api.simulated(kPoint);
        ASSERT_TRUE(report.is_object()) << second;
        EXPECT_EQ(report.at("/simulation/authorized"_json_pointer), false) << second << report;
        EXPECT_EQ(report.at("/simulation/charging_active"_json_pointer), false) << second << report;
        EXPECT_EQ(report.at("/status/charging_current"_json_pointer), 0.0) << second << report;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    CentralSystem::Log const log = cs.log();
    EXPECT_TRUE(CentralSystem::calls(log, "Authorize").empty()) << station.out();
    EXPECT_TRUE(CentralSystem::calls(log, "StartTransaction").empty()) << station.out();
    EXPECT_TRUE(lastStatusIs(log, "Unavailable"));
    std::string const out = api.plainOut();
    EXPECT_NE(out.find("on CP " + std::to_string(kPoint) + " refused: it is out of operation"), std::string::npos)
        << out;
    // The vehicle is still plugged in: a hand-driven start is refused and says why.
    json const start = json::parse(
        api.post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "start_charging"}}}}).body);
    EXPECT_EQ(start, json({{"error", "Not authorized"}, {"success", false}}));
}

} // namespace
