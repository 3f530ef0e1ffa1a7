// The websocket service as coordination transport, against real websocket peers (Node.js `ws`)
// over loopback: announcements, sends and broadcasts to inbound peers, and the outbound
// connections this station dials.

#include <chrono>
#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/coordination/coordination_test_support.h"
#include "qelt/device/device_group_config.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "support/log_capture.h"
#include "support/private_network.h"
#include "support/shell_command.h"
#include "support/test_clock.h"
#include "support/station_scratch.h"
#include "support/ws_peer.h"
#include "support/peer_requirement.h"

namespace {

using qelt::test::LogCapture;
using qelt::test::WsPeer;
using qelt::ws::QELTWebsocketService;

bool waitFor(std::function<bool()> const& condition, std::chrono::seconds bound = std::chrono::seconds(15))
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// What the coordination callbacks saw.
struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<nlohmann::json, std::string>> messages;
    std::vector<std::string> opened;
    std::vector<std::string> closedPeers;
    bool accept = true;

    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};

class WebsocketPeers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string const reason = WsPeer::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        nlohmann::json config = {{"version", "1.0"},
                                 {"services", {{"websocket", {{"port", 0}, {"ip", "127.0.0.1"}}}}}};
        qelt::test::writeFile(m_station.path("config.json"), config.dump());
        m_station.initConfig();
        QELTWebsocketService& service = QELTWebsocketService::instance();
        service.setCoordinationMessageCallback([this](nlohmann::json const& message, stl::String const& key) {
            std::lock_guard<std::mutex> lock(m_recorded.mutex);
            m_recorded.messages.emplace_back(message, key.c_str());
            return m_recorded.accept;
        });
        service.setOutboundOpenCallback([this](stl::String const& address) {
            std::lock_guard<std::mutex> lock(m_recorded.mutex);
            m_recorded.opened.emplace_back(address.c_str());
        });
        service.setOutboundClosedCallback([this](stl::String const& address) {
            std::lock_guard<std::mutex> lock(m_recorded.mutex);
            m_recorded.closedPeers.emplace_back(address.c_str());
        });
    }

    void TearDown() override { QELTWebsocketService::instance().stop(); }

    QELTWebsocketService& start()
    {
        QELTWebsocketService& service = QELTWebsocketService::instance();
        EXPECT_TRUE(service.start());
        EXPECT_TRUE(waitFor([&] { return service.running(); }));
        return service;
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(QELTWebsocketService::instance().port()); }

    // The key of the only inbound connection not in `known`.
    std::string newKey(std::vector<std::string> const& known)
    {
        std::string key;
        waitFor([&] {
            for (auto const& entry : QELTWebsocketService::instance().connectionInfoCopy()) {
                std::string const candidate = entry.first.c_str();
                if (std::find(known.begin(), known.end(), candidate) == known.end()) {
                    key = candidate;
                    return true;
                }
            }
            return false;
        });
        return key;
    }

    // Frames up to the one holding `end`, without the status pushes.
    static std::vector<std::string> markersUntil(WsPeer& peer, std::string const& end)
    {
        std::vector<std::string> markers;
        while (true) {
            auto const frame = peer.nextFrame();
            if (!frame) {
                markers.push_back("<no end>");
                return markers;
            }
            nlohmann::json const json = nlohmann::json::parse(*frame);
            if (json.value("event", "") == "charge_point_event" || json.value("event", "") == "device_event") {
                continue;
            }
            std::string const marker = json.value("marker", "");
            if (marker == end) {
                return markers;
            }
            markers.push_back(marker);
        }
    }

    LogCapture m_log{spdlog::level::debug};
    qelt::test::ScratchStation m_station;
    Recorded m_recorded;
};

// A "STATION_ANNOUNCE" names its connection only once coordination accepted it; a malformed one
// that was accepted keeps the connection announced, with a warning.
TEST_F(WebsocketPeers, AnnouncementRecordedOnlyWhenAccepted)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = start();
    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    std::string const key = newKey({});
    ASSERT_FALSE(key.empty());

    m_recorded.accept = false;
    peer.send(R"({"type":"STATION_ANNOUNCE","station_id":"forged","energy_group_id":9})");
    ASSERT_TRUE(waitFor([&] { return m_recorded.count() == 1; }));
    EXPECT_FALSE(service.connectionInfoCopy().at(key.c_str()).announced);

    m_recorded.accept = true;
    peer.send(R"({"type":"STATION_ANNOUNCE","station_id":"S-2","energy_group_id":5,"topological_group_id":7})");
    ASSERT_TRUE(waitFor([&] { return service.connectionInfoCopy().at(key.c_str()).announced; }));
    auto info = service.connectionInfoCopy().at(key.c_str());
    EXPECT_EQ(std::string(info.stationId.c_str()), "S-2");
    EXPECT_EQ(info.energyGroupId, 5u);
    EXPECT_EQ(info.topologicalGroupId, 7u);

    peer.send(R"({"type":"STATION_ANNOUNCE","station_id":17})");
    ASSERT_TRUE(waitFor([&] { return log.has("warning Failed to update connection info"); })) << log.text();
    EXPECT_EQ(m_recorded.count(), 3u);
    EXPECT_TRUE(service.connectionInfoCopy().at(key.c_str()).announced);

    // A group id that is no unsigned integer is refused, not converted: the groups stay 5 and 7.
    char const* const badIds[] = {
        R"({"type":"STATION_ANNOUNCE","energy_group_id":1.5})",
        R"({"type":"STATION_ANNOUNCE","energy_group_id":1e300})",
        R"({"type":"STATION_ANNOUNCE","energy_group_id":-3})",
        R"({"type":"STATION_ANNOUNCE","topological_group_id":2.0})",
        R"({"type":"STATION_ANNOUNCE","topological_group_id":-1e30})",
        R"({"type":"STATION_ANNOUNCE","topological_group_id":"7"})",
    };
    std::size_t warned = log.count("warning Failed to update connection info");
    for (char const* announce : badIds) {
        peer.send(announce);
        ASSERT_TRUE(waitFor([&] { return log.count("warning Failed to update connection info") == warned + 1; }))
            << announce << "\n" << log.text();
        ++warned;
        info = service.connectionInfoCopy().at(key.c_str());
        EXPECT_EQ(info.energyGroupId, 5u) << announce;
        EXPECT_EQ(info.topologicalGroupId, 7u) << announce;
    }

    // Closing the connection forgets what it announced.
    peer.close();
    EXPECT_TRUE(waitFor([&] { return service.connectionInfoCopy().empty(); }));
}

// Broadcasts reach announced inbound peers only, filtered by group; a peer that sent no group id
// is in group 0. A send to a key without connection fails.
TEST_F(WebsocketPeers, BroadcastsReachAnnouncedPeersOfTheGroup)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = start();
    WsPeer a;
    WsPeer b;
    WsPeer silent;
    ASSERT_TRUE(a.connect(url()));
    std::string const keyA = newKey({});
    ASSERT_TRUE(b.connect(url()));
    std::string const keyB = newKey({keyA});
    ASSERT_TRUE(silent.connect(url()));
    std::string const keySilent = newKey({keyA, keyB});
    a.send(R"({"type":"STATION_ANNOUNCE","station_id":"A","energy_group_id":5,"topological_group_id":1})");
    b.send(R"({"type":"STATION_ANNOUNCE","station_id":"B"})");
    ASSERT_TRUE(waitFor([&] {
        auto const info = service.connectionInfoCopy();
        return info.at(keyA.c_str()).announced && info.at(keyB.c_str()).announced;
    }));

    service.broadcastCoordinationMessage({{"type", "HEARTBEAT"}, {"marker", "all"}});
    service.broadcastToEnergyGroup(5, {{"type", "HEARTBEAT"}, {"marker", "energy5"}});
    service.broadcastToEnergyGroup(0, {{"type", "HEARTBEAT"}, {"marker", "energy0"}});
    service.broadcastToTopologicalGroup(1, {{"type", "HEARTBEAT"}, {"marker", "topo1"}});
    for (std::string const& key : {keyA, keyB, keySilent}) {
        EXPECT_TRUE(service.sendCoordinationMessage(key.c_str(), {{"type", "HEARTBEAT"}, {"marker", "end"}})) << key;
    }
    EXPECT_EQ(markersUntil(a, "end"), (std::vector<std::string>{"all", "energy5", "topo1"}));
    EXPECT_EQ(markersUntil(b, "end"), (std::vector<std::string>{"all", "energy0"}));
    EXPECT_EQ(markersUntil(silent, "end"), std::vector<std::string>{});

    EXPECT_FALSE(service.sendCoordinationMessage("127.0.0.9:1", {{"type", "HEARTBEAT"}}));
    EXPECT_TRUE(log.has("warning No connection found for IP: 127.0.0.9:1"));
}

// An outbound peer: the dial opens (open callback with the address), messages both ways under the
// plain address as key, a second dial while connected is skipped, the peer's close ends the entry
// (closed callback) and the next dial connects again. Outbound peers never reach subscribers nor
// change inbound connection information.
TEST_F(WebsocketPeers, OutboundPeerConnection)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = QELTWebsocketService::instance();
    EXPECT_FALSE(service.connectToPeer("127.0.0.1", 1));
    EXPECT_TRUE(log.has("warning connectToPeer(127.0.0.1) called before the outbound client is ready"));
    start();

    WsPeer peer;
    int const port = peer.serve();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(service.connectToPeer("127.0.0.1", static_cast<uint16_t>(port)));
    ASSERT_TRUE(peer.waitOpen());
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m_recorded.mutex);
        return m_recorded.opened == std::vector<std::string>{"127.0.0.1"};
    }));
    EXPECT_TRUE(service.connectToPeer("127.0.0.1", static_cast<uint16_t>(port)));

    EXPECT_TRUE(service.sendCoordinationMessage("127.0.0.1", {{"type", "HEARTBEAT"}, {"marker", "out"}}));
    auto const frame = peer.nextFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(nlohmann::json::parse(*frame).value("marker", ""), "out");

    peer.send(R"({"type":"STATION_ANNOUNCE","station_id":"P"})");
    // The dialled station's service pushes its live events to this station as to any client: a
    // flood of them is expected and logs nothing above debug. Unreadable frames are refused with
    // one warning for the host, then a count. Frames are handled in order, so the heartbeat after
    // them tells that all were.
    std::size_t const before = log.entries().size();
    for (int i = 0; i < 200; ++i) {
        peer.send(R"({"event":"charge_point_event","payload":{"leds":[]}})");
    }
    for (int i = 0; i < 20; ++i) {
        peer.send("this is {not json");
    }
    peer.send(R"({"type":"HEARTBEAT","station_id":"P"})");
    ASSERT_TRUE(waitFor([&] { return m_recorded.count() == 2; }));
    {
        std::lock_guard<std::mutex> lock(m_recorded.mutex);
        EXPECT_EQ(m_recorded.messages[0].second, "127.0.0.1");
        EXPECT_EQ(m_recorded.messages[1].first.value("type", ""), "HEARTBEAT");
    }
    EXPECT_EQ(log.count("warning Failed to parse outbound websocket message from 127.0.0.1"), 1u) << log.text();
    std::vector<LogCapture::Entry> const entries = log.entries();
    for (std::size_t i = before; i < entries.size(); ++i) {
        LogCapture::Entry const& entry = entries[i];
        if (entry.message.find("127.0.0.1") != std::string::npos &&
            entry.message.find("Failed to parse outbound") == std::string::npos) {
            EXPECT_LE(entry.level, spdlog::level::debug) << entry.message;
        }
    }
    EXPECT_TRUE(service.connectionInfoCopy().empty());

    peer.close();
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m_recorded.mutex);
        return m_recorded.closedPeers == std::vector<std::string>{"127.0.0.1"};
    }));
    EXPECT_FALSE(service.sendCoordinationMessage("127.0.0.1", {{"type", "HEARTBEAT"}}));
    // The skipped second dial opened nothing of its own.
    EXPECT_FALSE(peer.waitOpen(std::chrono::milliseconds(300)));
    ASSERT_TRUE(service.connectToPeer("127.0.0.1", static_cast<uint16_t>(port)));
    EXPECT_TRUE(peer.waitOpen());
}

// A peer this station dialled hears broadcasts once coordination accepted its announcement,
// filtered by its groups like an inbound peer. A station reachable over both an inbound and an
// outbound connection gets one copy, over the inbound one.
TEST_F(WebsocketPeers, BroadcastsReachAnnouncedOutboundPeers)
{
    QELTWebsocketService& service = start();
    WsPeer dialled;
    int const port = dialled.serve();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(service.connectToPeer("127.0.0.1", static_cast<uint16_t>(port)));
    ASSERT_TRUE(dialled.waitOpen());
    ASSERT_TRUE(waitFor([&] { return service.outboundConnectionInfoCopy().count("127.0.0.1") == 1; }));

    m_recorded.accept = false;
    dialled.send(R"({"type":"STATION_ANNOUNCE","station_id":"P","energy_group_id":5})");
    ASSERT_TRUE(waitFor([&] { return m_recorded.count() == 1; }));
    service.broadcastCoordinationMessage({{"type", "HEARTBEAT"}, {"marker", "refused"}});

    m_recorded.accept = true;
    dialled.send(R"({"type":"STATION_ANNOUNCE","station_id":"P","energy_group_id":5,"topological_group_id":3})");
    ASSERT_TRUE(waitFor([&] { return service.outboundConnectionInfoCopy().at("127.0.0.1").announced; }));
    auto const info = service.outboundConnectionInfoCopy().at("127.0.0.1");
    EXPECT_EQ(std::string(info.stationId.c_str()), "P");
    EXPECT_EQ(info.energyGroupId, 5u);
    EXPECT_EQ(info.topologicalGroupId, 3u);
    EXPECT_TRUE(service.connectionInfoCopy().empty());

    struct Case {
        char const* marker;
        std::function<void(nlohmann::json const&)> broadcast;
        bool reaches;
    };
    std::vector<Case> const cases = {
        {"all", [&](nlohmann::json const& m) { service.broadcastCoordinationMessage(m); }, true},
        {"energy5", [&](nlohmann::json const& m) { service.broadcastToEnergyGroup(5, m); }, true},
        {"energy6", [&](nlohmann::json const& m) { service.broadcastToEnergyGroup(6, m); }, false},
        {"topo3", [&](nlohmann::json const& m) { service.broadcastToTopologicalGroup(3, m); }, true},
        {"topo0", [&](nlohmann::json const& m) { service.broadcastToTopologicalGroup(0, m); }, false},
    };
    std::vector<std::string> expected;
    for (Case const& c : cases) {
        c.broadcast({{"type", "HEARTBEAT"}, {"marker", c.marker}});
        if (c.reaches) {
            expected.emplace_back(c.marker);
        }
    }
    ASSERT_TRUE(service.sendCoordinationMessage("127.0.0.1", {{"type", "HEARTBEAT"}, {"marker", "end"}}));
    EXPECT_EQ(markersUntil(dialled, "end"), expected);

    // The same station also dials in: one copy per broadcast, over the inbound connection.
    WsPeer inbound;
    ASSERT_TRUE(inbound.connect(url()));
    std::string const key = newKey({});
    ASSERT_FALSE(key.empty());
    inbound.send(R"({"type":"STATION_ANNOUNCE","station_id":"P","energy_group_id":5})");
    ASSERT_TRUE(waitFor([&] { return service.connectionInfoCopy().at(key.c_str()).announced; }));
    service.broadcastCoordinationMessage({{"type", "HEARTBEAT"}, {"marker", "once"}});
    ASSERT_TRUE(service.sendCoordinationMessage("127.0.0.1", {{"type", "HEARTBEAT"}, {"marker", "end"}}));
    ASSERT_TRUE(service.sendCoordinationMessage(key.c_str(), {{"type", "HEARTBEAT"}, {"marker", "end"}}));
    EXPECT_EQ(markersUntil(dialled, "end"), std::vector<std::string>{});
    EXPECT_EQ(markersUntil(inbound, "end"), std::vector<std::string>{"once"});

    // Without the inbound connection the outbound one carries the broadcasts again.
    inbound.close();
    ASSERT_TRUE(waitFor([&] { return service.connectionInfoCopy().empty(); }));
    service.broadcastCoordinationMessage({{"type", "HEARTBEAT"}, {"marker", "again"}});
    ASSERT_TRUE(service.sendCoordinationMessage("127.0.0.1", {{"type", "HEARTBEAT"}, {"marker", "end"}}));
    EXPECT_EQ(markersUntil(dialled, "end"), std::vector<std::string>{"again"});
}

// An IPv6 literal is dialled in brackets; nobody listens on [::1] at that port, so the dial fails
// and ends like a close (closed callback with the address as given).
TEST_F(WebsocketPeers, Ipv6LiteralDialledWithBrackets)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = start();
    WsPeer peer;
    int const port = peer.serve(); // listens on 127.0.0.1 only
    ASSERT_GT(port, 0);
    ASSERT_TRUE(service.connectToPeer("::1", static_cast<uint16_t>(port)));
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(m_recorded.mutex);
        return m_recorded.closedPeers == std::vector<std::string>{"::1"};
    })) << log.text();
    EXPECT_TRUE(log.has("connectToPeer: dialing ws://[::1]:" + std::to_string(port)));
    EXPECT_FALSE(log.has("Failed to create outbound coordination connection"));
}

// A peer coordination lost (heard of nothing for the expiry) loses its connections, the one it
// dialled in on and the one this station dialled, with a going-away close: the next dialling
// pass connects afresh instead of waiting on a connection TCP may hold in back-off.
TEST_F(WebsocketPeers, ExpiredPeerConnectionsAreClosed)
{
    using namespace qelt::coordination;
    qelt::test::TestClock clock;
    QELTWebsocketService& service = start();
    qelt::test::GroupKey const key = qelt::test::groupKey(31);
    PQAuthenticator signer;
    ASSERT_TRUE(signer.loadKeyFromString(qelt::test::str(key.privatePem)));
    StationCoordinationService coordination;
    ASSERT_TRUE(coordination.authenticator().loadKeyFromString(qelt::test::str(key.privatePem)));
    coordination.setStationId("ME");
    coordination.initialize(qelt::DeviceGroupConfig());
    coordination.setWebSocketService(&service);
    service.setCoordinationMessageCallback([&coordination](nlohmann::json const& message, stl::String const& from) {
        return coordination.handleMessage(message, from);
    });
    auto const announce = [&signer](char const* id) {
        StationAnnounceMessage message;
        message.station_id = id;
        message.serial_number = id;
        return qelt::test::signedBy(signer, message, static_cast<uint64_t>(stl::time::getUTCTimestamp().value()))
            .dump();
    };

    WsPeer inbound;
    ASSERT_TRUE(inbound.connect(url()));
    inbound.send(announce("IN"));
    WsPeer dialled;
    int const port = dialled.serve();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(service.connectToPeer("127.0.0.1", static_cast<uint16_t>(port)));
    ASSERT_TRUE(dialled.waitOpen());
    dialled.send(announce("OUT"));
    ASSERT_TRUE(waitFor([&] { return coordination.getConnectedStationsVector().size() == 2; }));

    clock.advance(stl::time::Millis(StationCoordinationService::kPeerExpiryMs + 1));
    coordination.cleanupExpiredStations();
    EXPECT_EQ(inbound.closed(), 1001);
    EXPECT_EQ(dialled.closed(), 1001);
    EXPECT_TRUE(waitFor([&] { return service.connectionInfoCopy().empty() && service.outboundConnectionInfoCopy().empty(); }));
    service.setCoordinationMessageCallback({});
}

// A connection whose peer acknowledges nothing is dropped after the bound on unacknowledged
// data (the closed callback comes), not kept for TCP's many minutes of retransmissions. The link
// is cut by taking loopback down in a network namespace of the test's own.
TEST_F(WebsocketPeers, UnacknowledgedDataIsBounded)
{
    std::string why;
    if (!qelt::test::enterPrivateNetwork(why)) {
        GTEST_SKIP() << why;
    }
    QELTWebsocketService& service = start();
    WsPeer peer;
    int const port = peer.serve();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(service.connectToPeer("127.0.0.1", static_cast<uint16_t>(port)));
    ASSERT_TRUE(peer.waitOpen());
    ASSERT_TRUE(waitFor([&] { return service.outboundConnectionInfoCopy().count("127.0.0.1") == 1; }));

    qelt::test::ShellResult const down = qelt::test::runShell("ip link set lo down");
    ASSERT_EQ(down.status, 0) << down.text();
    auto const cut = std::chrono::steady_clock::now();
    EXPECT_TRUE(service.sendCoordinationMessage("127.0.0.1", {{"type", "HEARTBEAT"}, {"marker", "unheard"}}));
    auto const limit = std::chrono::milliseconds(QELTWebsocketService::kUnacknowledgedLimitMs);
    bool const dropped = waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(m_recorded.mutex);
            return m_recorded.closedPeers == std::vector<std::string>{"127.0.0.1"};
        },
        std::chrono::duration_cast<std::chrono::seconds>(limit) + std::chrono::seconds(10));
    auto const took = std::chrono::steady_clock::now() - cut;
    qelt::test::runShell("ip link set lo up");
    ASSERT_TRUE(dropped) << "still open " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s after the cut";
    EXPECT_GE(took, limit - std::chrono::seconds(1));
    EXPECT_TRUE(service.outboundConnectionInfoCopy().empty());
}

} // namespace
