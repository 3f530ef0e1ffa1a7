// The simulator, meter and history endpoints in the real station process: a simulated charging
// point from the configuration file is driven, listed and removed over the API, a simulated meter
// is added, and the station stops cleanly without an error line.

#include <chrono>
#include <regex>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/curl_client.h"
#include "support/station_api.h"
#include "support/station_process.h"
#include "support/station_scratch.h"

namespace {

using nlohmann::json;
using qelt::test::CurlResponse;
using qelt::test::StationProcess;

constexpr uint32_t kPoint = 424201;

std::string plain(std::string const& text)
{
    return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
}

class Station {
public:
    Station()
        : m_process({}, [](std::filesystem::path const& work, std::filesystem::path const&) {
              json const config = {{"version", "1.0"},
                                   {"charging_points",
                                    json::array({{{"internal_id", kPoint},
                                                  {"manufacturer", "qelt_tech"},
                                                  {"model", "simulator"},
                                                  {"current_flow", "ac"},
                                                  {"name", "Bay 1"},
                                                  {"auto_scenario", false}}})}};
              qelt::test::writeFile((work / "config.json").string(), config.dump());
          }),
          m_api(m_process, qelt::test::kStationWaitLimit)
    {
    }

    StationProcess& process() { return m_process; }
    int port() const { return m_api.port(); }
    CurlResponse get(std::string const& path) const { return m_api.get(path); }
    CurlResponse post(std::string const& path, json const& body) const { return m_api.post(path, body); }

private:
    StationProcess m_process;
    qelt::test::StationApi m_api;
};

// The station's own simulator answers the API: a vehicle plugged in through an action shows in
// the report, the point is removed from the running station and from its configuration file, a
// simulated meter added over the API reports its reading, and the station ends with status 0 and
// no error line.
TEST(StationEndpoints, SimulatedPointDrivenAndRemovedOverTheApi)
{
    Station station;
    ASSERT_GT(station.port(), 0) << station.process().out();

    CurlResponse r = station.get("/simulator/list");
    ASSERT_EQ(r.status, 200);
    json list = json::parse(r.body);
    ASSERT_EQ(list.size(), 1u) << r.body;
    EXPECT_EQ(list[0].at("name"), "Bay 1");

    r = station.post("/simulator/action", {{"internal_id", kPoint}, {"action", {{"type", "connect_vehicle"}}}});
    EXPECT_EQ(r.body, R"({"success":true})");
    list = json::parse(station.get("/simulator/list").body);
    EXPECT_EQ(list[0].at("/simulation/vehicle_connected"_json_pointer), true);
    EXPECT_EQ(list[0].at("/status/vehicle_state"_json_pointer), "connected");

    r = station.post("/energymeter/add", {{"manufacturer", "simulator"},
                                          {"model", "simulator"},
                                          {"communication", "simulator"},
                                          {"usage", "evse_monitor"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(station.get("/energymeter/config").body).at("energymeter").size(), 1u);
    EXPECT_EQ(json::parse(station.get("/device/measurement").body).at("energymeter").size(), 1u);
    EXPECT_EQ(station.get("/history/count").body, "0");

    r = station.post("/cp/remove", {{"internal_id", kPoint}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(station.get("/simulator/list").body, "[]");
    json const saved = json::parse(qelt::test::readFile((station.process().workDir() / "config.json").string()));
    for (json const& entry : saved.value("charging_points", json::array())) {
        EXPECT_NE(entry.value("internal_id", 0u), kPoint) << entry;
    }

    station.process().signal(SIGTERM);
    ASSERT_EQ(station.process().waitExit(), 0) << station.process().out();
    std::string const out = plain(station.process().out());
    EXPECT_EQ(out.find("[erro]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[crit]"), std::string::npos) << out;
}

} // namespace
