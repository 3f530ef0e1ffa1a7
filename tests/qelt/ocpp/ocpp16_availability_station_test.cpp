// A connector the central system took out of operation, on the real station process against the
// test central system: the simulated point's automatic scenario plugs a vehicle in and presents its
// card, and nothing of it reaches the central system or the vehicle; an authorization that races
// the change never leaves the connector charging or a transaction open.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// The station of these tests: one simulated point on connector 1, OCPP 1.6 to the central system.
void writeStationConfig(fs::path const& workDir, std::string const& url)
{
    json point = qelt::test::simulatedAcPoint(false);
    point["connector_id"] = 1;
    json const config = {{"version", "1.0"},
                         {"charging_points", {point}},
                         {"protocols",
                          {{"ocpp",
                            {{"enabled", true}, {"version", "1.6"}, {"server_url", url}, {"station_id", "AVL1"}}}}}};
    std::ofstream(workDir / "config.json") << config.dump(2);
}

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

enum class Route { Http, SimulatedCard };

// The station of these tests, connected: its connector 1 reported Available.
class Ocpp16AvailabilityStation : public ::testing::Test {
protected:
    void SetUp() override
    {
        QELT_REQUIRE_CENTRAL_SYSTEM();
        ASSERT_TRUE(cs.start());
        std::string const url = cs.url();
        station = std::make_unique<StationProcess>(
            std::vector<std::string>{"--config", "config.json", "--db", "database"},
            [url](fs::path const& workDir, fs::path const&) { writeStationConfig(workDir, url); });
        api = std::make_unique<StationApi>(*station);
        ASSERT_GT(api->port(), 0) << station->out();
        ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return lastStatusIs(log, "Available"); },
                               std::chrono::milliseconds(30000)))
            << station->out();
    }

    void raceRounds(Route route);

    CentralSystem cs; // outlives the station
    std::unique_ptr<StationProcess> station;
    std::unique_ptr<StationApi> api;
};

// Inoperative, then the automatic scenario switched on by its action: the driver's card step comes
// and goes without an Authorize or a StartTransaction, the connector stays Unavailable, the point
// never charges and draws no current, and the core logs its refusal.
TEST_F(Ocpp16AvailabilityStation, InoperativeConnectorIgnoresTheAutomaticScenario)
{
    json const outcome = cs.call("ChangeAvailability", {{"connectorId", 1}, {"type", "Inoperative"}});
    ASSERT_EQ(outcome["result"], json({{"status", "Accepted"}})) << outcome;
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return lastStatusIs(log, "Unavailable"); }))
        << station->out();

    ASSERT_EQ(api->post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "enable_auto"}}}}).status,
              200);
    // The scenario's card step: idle 3 to 10 s, arriving 3 to 8 s, plugged in 8 to 20 s.
    std::regex const card("\\(" + std::to_string(kPoint) + "\\) -- Authorized");
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::regex_search(api->plainOut(), card) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(std::regex_search(api->plainOut(), card)) << api->plainOut();

    // Long enough for the session the card would have started; the point never charges meanwhile.
    for (int second = 0; second < kCardToSessionS; ++second) {
        json const report = api->simulated(kPoint);
        ASSERT_TRUE(report.is_object()) << second;
        EXPECT_EQ(report.at("/simulation/authorized"_json_pointer), false) << second << report;
        EXPECT_EQ(report.at("/simulation/charging_active"_json_pointer), false) << second << report;
        EXPECT_EQ(report.at("/status/charging_current"_json_pointer), 0.0) << second << report;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    CentralSystem::Log const log = cs.log();
    EXPECT_TRUE(CentralSystem::calls(log, "Authorize").empty()) << station->out();
    EXPECT_TRUE(CentralSystem::calls(log, "StartTransaction").empty()) << station->out();
    EXPECT_TRUE(lastStatusIs(log, "Unavailable"));
    std::string const out = api->plainOut();
    EXPECT_NE(out.find("on CP " + std::to_string(kPoint) + " refused: it is out of operation"), std::string::npos)
        << out;
    // The vehicle is still plugged in: a hand-driven start is refused and says why.
    json const start = json::parse(
        api->post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "start_charging"}}}}).body);
    EXPECT_EQ(start, json({{"error", "Not authorized"}, {"success", false}}));
}

// The transactions of connector 1 the central system started, by id: where in its log the start
// was answered and the stop arrived, and the stop's reason ("Local" when the message has none).
struct Transaction {
    int64_t startedSeq = 0;
    int64_t stoppedSeq = 0; // 0: no stop yet
    std::string reason;
};

std::map<int, Transaction> transactionsOf(CentralSystem::Log const& log)
{
    std::map<int, Transaction> transactions;
    for (json const& start : CentralSystem::calls(log, "StartTransaction")) {
        if (start["message"][3].value("connectorId", 0) != 1) {
            continue;
        }
        json const answer = CentralSystem::answerTo(log, start["message"][1].get<std::string>(), "out");
        if (answer.is_object() && answer["message"][0] == 3) {
            transactions[answer["message"][2].value("transactionId", 0)].startedSeq = start.value("seq", int64_t{0});
        }
    }
    for (json const& stop : CentralSystem::calls(log, "StopTransaction")) {
        json const& payload = stop["message"][3];
        auto const it = transactions.find(payload.value("transactionId", 0));
        if (it != transactions.end()) {
            it->second.stoppedSeq = stop.value("seq", int64_t{0});
            it->second.reason = payload.value("reason", "Local");
        }
    }
    return transactions;
}

bool everyStartStopped(CentralSystem::Log const& log)
{
    for (auto const& [id, transaction] : transactionsOf(log)) {
        if (transaction.stoppedSeq == 0) {
            return false;
        }
    }
    return true;
}

// Where in the log the central system sent ChangeAvailability Inoperative.
std::vector<int64_t> inoperativeChanges(CentralSystem::Log const& log)
{
    std::vector<int64_t> sent;
    for (json const& entry : log) {
        json const& message = entry.value("message", json());
        if (entry.value("dir", "") == "out" && message.is_array() && message.size() == 4 && message[0] == 2 &&
            message[2] == "ChangeAvailability" && message[3].value("type", "") == "Inoperative") {
            sent.push_back(entry.value("seq", int64_t{0}));
        }
    }
    return sent;
}

// Authorizes the point by the route and lets the vehicle start charging; either may be refused.
void authorizeAndStart(StationApi const& api, Route route)
{
    if (route == Route::Http) {
        api.post("/cp/authorize", {{"internal_id", kPoint}, {"token", "RACE1"}});
    } else {
        json const card = {{"type", "authorize"}, {"token", "RACE1"}, {"authorized_by", "rfid"}};
        api.post("/simulator/action", {{"internal_id", kPoint}, {"action", card}});
    }
    api.post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "start_charging"}}}});
}

// The point neither charges nor holds an authorization, in the simulator's view and the core's.
bool pointIdle(StationApi const& api, std::string& seen)
{
    json const report = api.simulated(kPoint);
    json const core = json::parse(api.post("/user/cp/status", {{"internal_id", kPoint}}).body, nullptr, false);
    seen = report.dump() + "\n" + core.dump();
    return report.is_object() && report.at("/simulation/authorized"_json_pointer) == false &&
           report.at("/simulation/charging_active"_json_pointer) == false &&
           report.at("/status/charging_current"_json_pointer) == 0.0 && core.is_object() &&
           core.value("authorized", true) == false && core.value("charging", true) == false;
}

// A vehicle waits on connector 1 and is authorized by the route at `offsetMs` around the moment the
// central system sends ChangeAvailability Inoperative for it. Whatever the order in which the two
// meet, the round ends with the connector Unavailable, the point idle, and every StartTransaction
// of the connector followed by its StopTransaction, with reason Remote for a transaction that was
// open when the change came.
void Ocpp16AvailabilityStation::raceRounds(Route route)
{
    // Around the change, and once well before it: a transaction then is open when the change comes.
    std::vector<int> const offsetsMs = {-300, -40, -30, -20, -10, 0, 10, 20, 30, 40};
    for (int const offsetMs : offsetsMs) {
        SCOPED_TRACE("authorization at " + std::to_string(offsetMs) + " ms from the change");
        ASSERT_EQ(api->post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "connect_vehicle"}}}})
                      .status,
                  200);
        ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return lastStatusIs(log, "Preparing"); }))
            << station->out();

        auto const changeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(50 - offsetsMs.front());
        std::thread authorizer([&] {
            std::this_thread::sleep_until(changeAt + std::chrono::milliseconds(offsetMs));
            authorizeAndStart(*api, route);
        });
        std::this_thread::sleep_until(changeAt);
        json const outcome = cs.call("ChangeAvailability", {{"connectorId", 1}, {"type", "Inoperative"}});
        authorizer.join();
        ASSERT_EQ(outcome["result"], json({{"status", "Accepted"}})) << outcome;

        ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) {
            return lastStatusIs(log, "Unavailable") && everyStartStopped(log);
        })) << api->plainOut();
        std::string seen;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pointIdle(*api, seen) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(pointIdle(*api, seen)) << seen << "\n" << api->plainOut();
        // Idle for good: the point does not start again while the connector stays Unavailable.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(pointIdle(*api, seen)) << seen;

        json const back = cs.call("ChangeAvailability", {{"connectorId", 1}, {"type", "Operative"}});
        ASSERT_EQ(back["result"], json({{"status", "Accepted"}})) << back;
        ASSERT_EQ(api->post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "disconnect_vehicle"}}}})
                      .status,
                  200);
        ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return lastStatusIs(log, "Available"); }))
            << api->plainOut();
    }
    CentralSystem::Log const log = cs.log();
    EXPECT_TRUE(everyStartStopped(log));
    // A transaction the station had open when the change came is stopped for it, as a remote stop.
    std::vector<int64_t> const changes = inoperativeChanges(log);
    for (auto const& [id, transaction] : transactionsOf(log)) {
        for (int64_t change : changes) {
            if (transaction.startedSeq < change && change < transaction.stoppedSeq) {
                EXPECT_EQ(transaction.reason, "Remote") << "transaction " << id << "\n" << api->plainOut();
            }
        }
    }
}

TEST_F(Ocpp16AvailabilityStation, HttpAuthorizationRacingInoperativeLeavesNothingCharging)
{
    raceRounds(Route::Http);
}

TEST_F(Ocpp16AvailabilityStation, SimulatedCardRacingInoperativeLeavesNothingCharging)
{
    raceRounds(Route::SimulatedCard);
}

} // namespace
