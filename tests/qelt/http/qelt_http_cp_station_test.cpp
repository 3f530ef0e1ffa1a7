// Charging points added over the HTTP API of the real station process: a fresh station whose
// breakers come from its settings and that has no grid meter reports the limit in force, and a
// point added while it runs appears, runs its scenario and is given what the report shows.

#include <chrono>
#include <regex>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/curl_client.h"
#include "support/station_process.h"
#include "support/station_scratch.h"

namespace {

using nlohmann::json;
using qelt::test::StationProcess;

int listeningPort(StationProcess& station)
{
    static std::regex const line("HTTP server listens on 0\\.0\\.0\\.0:([0-9]+)[^0-9]");
    auto const deadline = std::chrono::steady_clock::now() + qelt::test::kStationWaitLimit;
    std::smatch match;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string const out = station.out();
        if (std::regex_search(out, match, line)) {
            return std::stoi(match[1]);
        }
        station.waitForOut("\n[never logged]", std::chrono::milliseconds(500));
    }
    return 0;
}

// Main breaker 32 A, charger breaker 10 A, three phases at 230 V, no meter: 6900 W in force.
TEST(CpStation, AddedPointsOnARunningStationChargeWithinTheReportedLimit)
{
    StationProcess station({"--config", "./config.json"}, [](auto const& workDir, auto const&) {
        json const config = {{"version", "1.0"},
                             {"device",
                              {{"main_circuit_breaker_current_max", 32},
                               {"charger_circuit_breaker_current_max", 10},
                               {"input_phase_count", 3}}}};
        qelt::test::writeFile((workDir / "config.json").string(), config.dump(4));
    });
    int const port = listeningPort(station);
    ASSERT_GT(port, 0) << station.out() << station.err();
    std::string const base = "http://127.0.0.1:" + std::to_string(port);
    auto status = [&base] {
        qelt::test::CurlResponse const r = qelt::test::curl("GET", base + "/device/current-limiter/status");
        EXPECT_EQ(r.status, 200) << r.error;
        return json::parse(r.body, nullptr, false);
    };

    json s = status();
    EXPECT_EQ(s["main_cb_max"], 32.0) << s;
    EXPECT_EQ(s["charging_cb_max"], 10.0) << s;
    EXPECT_EQ(s["phase_count"], 3) << s;
    EXPECT_DOUBLE_EQ(s["available_power"].get<double>(), 6900.0) << s;
    EXPECT_DOUBLE_EQ(s["charging_power_max_w"].get<double>(), 6900.0) << s;
    EXPECT_EQ(s["total_consumers"], 0) << s;

    qelt::test::CurlResponse const simulated = qelt::test::curl("POST", base + "/simulator/add", R"({"name": "Bay 1"})");
    ASSERT_EQ(simulated.status, 200) << simulated.body;
    EXPECT_TRUE(station.waitForOut("ADDED Bay 1")) << station.out();
    qelt::test::CurlResponse const automatic = qelt::test::curl(
        "POST", base + "/cp/add",
        R"({"manufacturer": "qelt_tech", "model": "Simulator", "name": "Bay 2", "auto_scenario": true})");
    ASSERT_EQ(automatic.status, 200) << automatic.body;
    json const answer = json::parse(automatic.body);
    ASSERT_EQ(answer["instant_activation"], true) << answer;
    uint32_t const id = answer["internal_id"].get<uint32_t>();

    // Its scenario: a vehicle arrives, is authorized and charges, within about a minute.
    EXPECT_TRUE(station.waitForOut("CHARGING", std::chrono::seconds(90))) << station.out();
    json consumer;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        s = status();
        for (json const& c : s["consumers"]) {
            if (c["internal_id"] == id) {
                consumer = c;
            }
        }
        if (consumer.is_object() && consumer["allocated_power"] == 6900.0 && consumer["is_charging"] == true) {
            break;
        }
        station.waitForOut("\n[never logged]", std::chrono::milliseconds(300));
    }
    EXPECT_EQ(s["total_consumers"], 2) << s;
    ASSERT_TRUE(consumer.is_object()) << s;
    EXPECT_EQ(consumer["is_charging"], true) << s;
    EXPECT_DOUBLE_EQ(consumer["allocated_power"].get<double>(), s["available_power"].get<double>()) << s;
    EXPECT_DOUBLE_EQ(s["available_power"].get<double>(), 6900.0) << s;

    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    std::string const plain = std::regex_replace(station.out(), std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(plain.find("[erro]"), std::string::npos) << plain;
    // Both are stored for the next start.
    json const stored = json::parse(qelt::test::readFile((station.workDir() / "config.json").string()));
    EXPECT_EQ(stored["charging_points"].size(), 2u) << stored;
}

} // namespace
