// The station process with its local websocket service: a client on the station's port sees the
// simulated charging point's status change as the simulator's scenario runs (the road of a
// simulator event through the charging-point core, the device manager's callback, the publisher
// and the status push, under ThreadSanitizer in CI), and a second station on the same port keeps
// running without its listener.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/station_process.h"
#include "support/simulated_point_config.h"
#include "support/ws_peer.h"
#include "support/peer_requirement.h"

namespace {

namespace fs = std::filesystem;
using qelt::test::StationProcess;
using qelt::test::WsPeer;

constexpr char kSanitizerReport[] = "WARNING: ThreadSanitizer";

// A port nobody listens on right now.
int freePort()
{
    int const fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

StationProcess::Prepare configWithPort(int port)
{
    return [port](fs::path const& workDir, fs::path const&) {
        nlohmann::json const point = qelt::test::simulatedAcPoint(true);
        nlohmann::json const config = {{"version", "1.0"},
                                       {"charging_points", {point}},
                                       {"services", {{"websocket", {{"port", port}}}}}};
        fs::path const path = workDir / "config.json";
        std::ofstream(path) << config.dump(2);
        ::chmod(path.c_str(), 0600);
    };
}

// A client of the station's websocket service on `port`, once it listens: the station's line
// "Starting WebSocket server on port" comes just before the listen itself, so a first attempt may
// be refused. Null when none opened within about 10 s.
std::unique_ptr<WsPeer> connectOnceListening(int port)
{
    std::unique_ptr<WsPeer> client;
    for (int attempt = 0; attempt < 50 && !client; ++attempt) {
        client = std::make_unique<WsPeer>();
        if (!client->connect("ws://127.0.0.1:" + std::to_string(port), std::chrono::seconds(2))) {
            client.reset();
            usleep(200 * 1000);
        }
    }
    return client;
}

std::string vehicleState(nlohmann::json const& push)
{
    if (!push.contains("payload") || push["payload"].empty()) {
        return {};
    }
    return push["payload"][0]["status"].value("vehicle_state", "");
}

// The simulated point's scenario (idle 5-15 s, a vehicle arrives, waits, is authorized, charges)
// changes its vehicle state; the connected client sees a change in a "charge_point_event" push.
TEST(WebsocketStation, ClientSeesSimulatedPointChange)
{
    std::string const reason = WsPeer::unavailableReason();
    if (!reason.empty()) {
        QELT_MISSING_PEER(reason);
    }
    int const port = freePort();
    StationProcess station({"--config", "./config.json", "--db", "./database"}, configWithPort(port));
    auto const output = [&] { return station.out() + station.err(); };
    ASSERT_TRUE(station.waitForOut("Starting WebSocket server on port " + std::to_string(port))) << output();
    std::unique_ptr<WsPeer> const client = connectOnceListening(port);
    ASSERT_TRUE(client) << output();
    WsPeer& peer = *client;
    auto const first = peer.nextFrame(std::chrono::seconds(20));
    ASSERT_TRUE(first) << output();
    EXPECT_EQ(nlohmann::json::parse(*first).value("event", ""), "device_event") << *first;

    std::string initial;
    std::string changed;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (changed.empty() && std::chrono::steady_clock::now() < deadline) {
        auto const frame = peer.nextFrameWith("charge_point_event", std::chrono::seconds(20));
        ASSERT_TRUE(frame) << output();
        nlohmann::json const push = nlohmann::json::parse(*frame);
        std::string const state = vehicleState(push);
        if (state.empty()) {
            continue;
        }
        EXPECT_EQ(push["payload"][0].value("internal_id", 0u), 100001u);
        if (initial.empty()) {
            initial = state;
        } else if (state != initial) {
            changed = state;
        }
    }
    EXPECT_FALSE(initial.empty()) << "no push described the point";
    EXPECT_FALSE(changed.empty()) << "the vehicle state never changed from " << initial;

    station.signal(SIGTERM);
    EXPECT_EQ(station.waitExit(), 0) << output();
    EXPECT_EQ(output().find(kSanitizerReport), std::string::npos) << output();
}

// A second station on a port the first one holds: its listener fails (one critical line), the
// station itself keeps running, and the first one still serves clients.
TEST(WebsocketStation, SecondStationOnSamePortDoesNotListen)
{
    std::string const reason = WsPeer::unavailableReason();
    if (!reason.empty()) {
        QELT_MISSING_PEER(reason);
    }
    int const port = freePort();
    StationProcess first({"--config", "./config.json", "--db", "./database"}, configWithPort(port));
    ASSERT_TRUE(first.waitForOut("Starting WebSocket server on port " + std::to_string(port)))
        << first.out() << first.err();
    std::unique_ptr<WsPeer> const client = connectOnceListening(port);
    ASSERT_TRUE(client) << first.out() << first.err();
    WsPeer& peer = *client;

    StationProcess second({"--config", "./config.json", "--db", "./database"}, configWithPort(port));
    ASSERT_TRUE(second.waitForOut("Websocket service error [3]")) << second.out() << second.err();
    EXPECT_TRUE(second.waitForOut("QELT service started successfully")) << second.out() << second.err();
    EXPECT_TRUE(peer.nextFrameWith("charge_point_event"));

    second.signal(SIGTERM);
    EXPECT_EQ(second.waitExit(), 0) << second.out() << second.err();
    first.signal(SIGTERM);
    EXPECT_EQ(first.waitExit(), 0) << first.out() << first.err();
}

} // namespace
