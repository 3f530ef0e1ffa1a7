// The HTTP API in the real station process: the root service starts it, it answers on loopback,
// the status report shows it running, and the station stops cleanly with it.

#include <chrono>
#include <regex>
#include <string>

#include <signal.h>

#include <gtest/gtest.h>

#include "support/curl_client.h"
#include "support/station_process.h"

namespace {

using qelt::test::StationProcess;

// The port the station reports once bound (the test environment lets it choose a free one).
int listeningPort(std::string const& out)
{
    std::smatch match;
    static std::regex const line("HTTP server listens on 0\\.0\\.0\\.0:([0-9]+)[^0-9]");
    return std::regex_search(out, match, line) ? std::stoi(match[1]) : 0;
}

// A fresh station serves GET /ping, its status report lists the HTTP service as RUNNING, and it
// stops with status 0 and without an error line.
TEST(HttpStation, StationServesTheApiAndReportsItRunning)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut("HTTP server listens on 0.0.0.0:")) << station.out() << station.err();
    // The whole line: output arrives in pieces.
    int port = listeningPort(station.out());
    auto const deadline = std::chrono::steady_clock::now() + qelt::test::kStationWaitLimit;
    while (port == 0 && std::chrono::steady_clock::now() < deadline) {
        station.waitForOut("\n[never logged]", std::chrono::seconds(1));
        port = listeningPort(station.out());
    }
    ASSERT_GT(port, 0) << station.out();

    qelt::test::CurlResponse const pong = qelt::test::curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/ping");
    EXPECT_EQ(pong.status, 200) << pong.error;
    EXPECT_EQ(pong.body, R"({"message":"pong","status":"ok"})");

    // The report comes every 15 s.
    EXPECT_TRUE(station.waitForOut("  HTTP Service: RUNNING", std::chrono::seconds(40))) << station.out();
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    std::string const plain = std::regex_replace(station.out(), std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_NE(plain.find("HTTP server stopped."), std::string::npos) << plain;
    EXPECT_EQ(plain.find("[erro]"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("[crit]"), std::string::npos) << plain;
}

} // namespace
