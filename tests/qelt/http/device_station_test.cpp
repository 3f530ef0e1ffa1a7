// The station settings endpoint in the real station process: what a change writes (the settings
// and their write-through to the grid meter) is what the next start of the station serves.

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/curl_client.h"
#include "support/station_process.h"

namespace {

using nlohmann::json;
using qelt::test::CurlResponse;
using qelt::test::StationProcess;

// The port the station reports once bound (the test environment lets it choose a free one).
int waitForPort(StationProcess& station)
{
    static std::regex const line("HTTP server listens on 0\\.0\\.0\\.0:([0-9]+)[^0-9]");
    if (!station.waitForOut("HTTP server listens on 0.0.0.0:")) {
        return 0;
    }
    auto const deadline = std::chrono::steady_clock::now() + qelt::test::kStationWaitLimit;
    std::smatch match;
    while (!std::regex_search(station.out(), match, line) && std::chrono::steady_clock::now() < deadline) {
        station.waitForOut("\n[never logged]", std::chrono::seconds(1));
    }
    return std::regex_search(station.out(), match, line) ? std::stoi(match[1]) : 0;
}

CurlResponse call(int port, char const* method, std::string const& path, std::string const& body = std::string())
{
    qelt::test::CurlRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = body;
    request.sendBody = std::string(method) == "POST";
    request.headers.push_back("Content-Type: application/json");
    return qelt::test::curl(request);
}

json jsonOf(CurlResponse const& r)
{
    return json::parse(r.body, nullptr, false);
}

// A grid meter and a settings change made over HTTP; after a clean stop the station starts again
// on the same files and serves the changed settings and the meter's copied breaker and phases.
TEST(DeviceStation, RestartKeepsWhatTheSettingsChangeWrote)
{
    std::filesystem::path savedConfig;
    {
        StationProcess first({});
        int const port = waitForPort(first);
        ASSERT_GT(port, 0) << first.out() << first.err();
        CurlResponse r = call(port, "POST", "/energymeter/add", R"({"name":"grid"})");
        ASSERT_EQ(r.status, 200) << r.body;
        uint32_t const meter = jsonOf(r).value("internal_id", 0u);
        r = call(port, "POST", "/device/config",
                 R"({"custom_name":"Restarted","charging":{"auto_authorize":true},)"
                 R"("electrical_parameters":{"main_circuit_breaker_current_max_a":40,"input_phase_count":"3-phase"}})");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, "null");
        first.signal(SIGTERM);
        ASSERT_EQ(first.waitExit(), 0) << first.out();
        savedConfig = std::filesystem::temp_directory_path() / ("qelt-device-station-" + std::to_string(meter));
        std::filesystem::copy_file(first.workDir() / "config.json", savedConfig,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    StationProcess second({}, [&savedConfig](std::filesystem::path const& workDir, std::filesystem::path const&) {
        std::filesystem::copy_file(savedConfig, workDir / "config.json");
    });
    std::filesystem::remove(savedConfig);
    int const port = waitForPort(second);
    ASSERT_GT(port, 0) << second.out() << second.err();
    json const settings = jsonOf(call(port, "GET", "/device/config"));
    EXPECT_EQ(settings.value("custom_name", ""), "Restarted");
    EXPECT_EQ(settings.value("auto_authorize", false), true);
    EXPECT_EQ(settings.value("main_circuit_breaker_current_max", 0u), 40u);
    EXPECT_EQ(settings.value("input_phase_count", 0u), 3u);
    json const meters = jsonOf(call(port, "GET", "/energymeter/config"));
    ASSERT_TRUE(meters.contains("energymeter")) << meters;
    ASSERT_EQ(meters["energymeter"].size(), 1u) << meters;
    EXPECT_EQ(meters["energymeter"][0].value("circuit_breaker_current_max_a", 0u), 40u) << meters;
    EXPECT_EQ(meters["energymeter"][0].value("phase_count", 0u), 3u) << meters;
    json const info = jsonOf(call(port, "GET", "/device/info"));
    EXPECT_EQ(info.value("name", ""), "Restarted");
    EXPECT_EQ(info["supported_charging_strategies"], json::array({"boost", "normal", "eco"}));
    second.signal(SIGTERM);
    EXPECT_EQ(second.waitExit(), 0) << second.out();
}

} // namespace
