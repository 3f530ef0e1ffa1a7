// The LED settings and zones in the real station process: a change made over the API is in the
// station's configuration file, and a station started again on that file shows it.

#include <chrono>
#include <filesystem>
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

// The port the station reports once bound (the test environment lets it choose a free one).
int listeningPort(StationProcess& station)
{
    static std::regex const line("HTTP server listens on 0\\.0\\.0\\.0:([0-9]+)[^0-9]");
    if (!station.waitForOut("HTTP server listens on 0.0.0.0:")) {
        return 0;
    }
    auto const deadline = std::chrono::steady_clock::now() + qelt::test::kStationWaitLimit;
    std::smatch match;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string const out = station.out();
        if (std::regex_search(out, match, line)) {
            return std::stoi(match[1]);
        }
        station.waitForOut("\n[never logged]", std::chrono::milliseconds(200));
    }
    return 0;
}

qelt::test::CurlResponse call(int port, char const* method, std::string const& path, std::string const& body = "")
{
    qelt::test::CurlRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = body;
    request.sendBody = std::string(method) == "POST";
    request.headers.push_back("Content-Type: application/json");
    return qelt::test::curl(request);
}

// Brightness, a colour, night mode, location and a new zone set over the API are saved, and a
// station started on the saved file shows every one of them.
TEST(LedStation, ChangesSurviveARestart)
{
    std::string saved;
    {
        StationProcess station({"--config", "./config.json", "--db", "./database"});
        int const port = listeningPort(station);
        ASSERT_GT(port, 0) << station.out();
        qelt::test::CurlResponse r = call(port, "POST", "/led/config",
                                          R"({"brightness":70,"color_charging":"#00ff7f","night_mode":{"enabled":true,
                                              "start_hour":21},"location":{"lat":49.19,"lng":16.61}})");
        ASSERT_EQ(r.status, 200) << r.body;
        r = call(port, "POST", "/led-zone/add", R"({"led_offset":3,"led_count":4,"z_index":2})");
        ASSERT_EQ(r.status, 200) << r.body;
        station.signal(SIGTERM);
        ASSERT_EQ(station.waitExit(), 0) << station.out();
        saved = qelt::test::readFile((station.workDir() / "config.json").string());
    }
    json const before = json::parse(saved);
    ASSERT_EQ(before.at("led").at("brightness_max"), 70) << saved;

    StationProcess again({"--config", "./config.json", "--db", "./database"},
                         [&saved](std::filesystem::path const& workDir, std::filesystem::path const&) {
                             qelt::test::writeFile((workDir / "config.json").string(), saved);
                         });
    int const port = listeningPort(again);
    ASSERT_GT(port, 0) << again.out();
    json const config = json::parse(call(port, "GET", "/led/config").body);
    EXPECT_EQ(config.value("brightness", 0), 70);
    EXPECT_EQ(config.value("color_charging", ""), "#00FF7F");
    EXPECT_EQ(config.at("night_mode").value("enabled", false), true);
    EXPECT_EQ(config.at("night_mode").value("start_hour", 0), 21);
    EXPECT_EQ(config.at("location"), json::parse(R"({"lat":49.19,"lng":16.61})"));
    json const zones = json::parse(call(port, "GET", "/led-zone/list").body);
    ASSERT_FALSE(zones.empty());
    json const added = json::parse(call(port, "GET", "/led-zone/config?internal_id=" +
                                                         std::to_string(zones.size() - 1)).body);
    EXPECT_EQ(added.value("led_offset", 0), 3) << zones;
    EXPECT_EQ(added.value("led_count", 0), 4);
    EXPECT_EQ(added.value("z_index", 0), 2);
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitExit(), 0);
}

} // namespace
