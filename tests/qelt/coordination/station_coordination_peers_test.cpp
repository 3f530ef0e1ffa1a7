// The coordination service's peers: recorded from signed announces with the connection's
// address, refreshed by heartbeats, expired after 30 s of silence; the challenge handshake of a
// configured master; static peer entries; what the worker sends.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qelt/coordination/discovery/discovery_packet.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/coordination/coordination_test_support.h"
#include "qelt/device/device_group_config.h"
#include "test_clock.h"
#include "wait_until.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;
using qelt::test::signedBy;
using qelt::test::str;

uint64_t now()
{
    return static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
}

qelt::DeviceGroupConfig groups(bool master)
{
    qelt::DeviceGroupConfig group;
    group.energy_group_id.set(5);
    group.topological_group_id.set(2);
    group.is_master.set(master);
    return group;
}

json announceOf(PQAuthenticator& signer, char const* id)
{
    StationAnnounceMessage message;
    message.station_id = id;
    message.serial_number = id;
    message.energy_group_id = 5;
    message.topological_group_id = 2;
    message.port = 25500;
    return signedBy(signer, message, now());
}

// A discovery packet of the station `serial` from `ip`; false when the listener dropped it (a
// sender heard again within 2 s).
bool hear(char const* serial, uint64_t energy, char const* ip, int port)
{
    json const document = {{"device", {{"serial_number", serial}}},
                           {"group", {{"energy_group_id", energy}}},
                           {"websocket_port", port}};
    std::vector<uint8_t> const packet = discovery::encodePacket(discovery::packetText(document));
    return QELTDiscoveryServer::instance().processDatagram(packet.data(), packet.size(),
                                                           network::NetworkAddress(ip, 40000));
}

} // namespace

// A new peer from an announce, with the address of the connection (not the announce's); a second
// announce keeps the authenticated flag; a heartbeat refreshes it; 30000 ms after the last message
// it is still fresh, after 30001 ms the clean-up removes it and tells the station-lost hook.
TEST(CoordinationPeers, Lifecycle)
{
    qelt::test::TestClock clock;
    qelt::test::LogCapture log(spdlog::level::debug);
    qelt::test::GroupKey const key = qelt::test::groupKey(9);
    PQAuthenticator peer;
    ASSERT_TRUE(peer.loadKeyFromString(str(key.privatePem)));
    StationCoordinationService service;
    ASSERT_TRUE(service.authenticator().loadKeyFromString(str(key.privatePem)));
    service.setStationId("ME");
    service.initialize(groups(false));
    std::vector<std::string> discovered;
    std::vector<std::string> lost;
    service.setStationDiscoveredCallback([&](ConnectedStation const& s) { discovered.push_back(s.station_id.c_str()); });
    service.setStationLostCallback([&](stl::String const& id) { lost.push_back(id.c_str()); });
    qelt::test::RecordingTransport wire;
    service.setTransport(&wire);
    auto const closed = [&wire] {
        std::vector<std::string> peers;
        for (auto const& sent : wire.sent()) {
            if (sent.kind == "close") {
                peers.push_back(sent.target);
            }
        }
        return peers;
    };

    ASSERT_TRUE(service.handleMessage(announceOf(peer, "PEER"), "10.66.0.2"));
    std::vector<ConnectedStation> stations = service.getConnectedStationsVector();
    ASSERT_EQ(stations.size(), 1u);
    EXPECT_EQ(std::string(stations[0].ip_address.c_str()), "10.66.0.2");
    EXPECT_EQ(stations[0].port, 25500);
    EXPECT_EQ(discovered, std::vector<std::string>{"PEER"});
    EXPECT_TRUE(log.has("StationCoordinationService: New station discovered: PEER (PEER)"));

    ASSERT_TRUE(service.handleMessage(announceOf(peer, "PEER"), "10.66.0.9"));
    EXPECT_EQ(discovered.size(), 1u) << "a second announce is no new station";
    EXPECT_EQ(std::string(service.getConnectedStationsVector().at(0).ip_address.c_str()), "10.66.0.9");

    clock.advance(stl::time::Sec(20));
    HeartbeatMessage beat;
    beat.station_id = "PEER";
    beat.energy_group_id = 5;
    ASSERT_TRUE(service.handleMessage(signedBy(peer, beat, now()), "10.66.0.9"));
    clock.advance(stl::time::Millis(30000));
    service.cleanupExpiredStations();
    EXPECT_EQ(service.getConnectedStationsVector().size(), 1u) << "30000 ms after the heartbeat";
    EXPECT_EQ(service.getStatus().at("connected_stations").size(), 1u);
    EXPECT_TRUE(closed().empty());
    clock.advance(stl::time::Millis(1));
    service.cleanupExpiredStations();
    EXPECT_TRUE(service.getConnectedStationsVector().empty());
    EXPECT_EQ(lost, std::vector<std::string>{"PEER"});
    // Its connections end with it, the one it was last heard on named.
    EXPECT_EQ(closed(), std::vector<std::string>{"PEER@10.66.0.9"});
    EXPECT_TRUE(log.has("StationCoordinationService: Station PEER expired, removing"));
}

// A configured master challenges a new peer; the peer's answer signed with the group key makes it
// authenticated. An answer signed with another key, or for another challenge, does not.
TEST(CoordinationPeers, ChallengeHandshake)
{
    qelt::test::TestClock clock;
    qelt::test::LogCapture log(spdlog::level::debug);
    qelt::test::GroupKey const key = qelt::test::groupKey(10);

    struct Case {
        char const* rule;
        char const* slaveKey;  // "group" or "other": the key the challenge is answered with
        bool changeChallenge;
        bool authenticated;
        char const* log;
    };
    std::vector<Case> const cases = {
        {"the group key", "group", false, true, "StationCoordinationService: Station SLAVE authenticated successfully"},
        {"another key answers", "other", false, false, "StationCoordinationService: Auth failed for station SLAVE"},
        {"an answer for another challenge", "group", true, false,
         "StationCoordinationService: Challenge mismatch for station SLAVE"},
    };
    for (Case const& c : cases) {
        log.clear();
        qelt::test::RecordingTransport masterWire;
        qelt::test::RecordingTransport slaveWire;
        StationCoordinationService master;
        StationCoordinationService slave;
        ASSERT_TRUE(master.authenticator().loadKeyFromString(str(key.privatePem)));
        ASSERT_TRUE(slave.authenticator().loadKeyFromString(str(key.privatePem)));
        PQAuthenticator group;
        ASSERT_TRUE(group.loadKeyFromString(str(key.privatePem)));
        master.setStationId("MASTER");
        master.initialize(groups(true));
        master.setTransport(&masterWire);
        slave.setStationId("SLAVE");
        slave.initialize(groups(false));
        slave.setTransport(&slaveWire);

        ASSERT_TRUE(master.handleMessage(announceOf(group, "SLAVE"), "10.66.0.2"));
        std::vector<qelt::test::RecordingTransport::Sent> const challenge = masterWire.sent();
        ASSERT_EQ(challenge.size(), 1u) << c.rule;
        EXPECT_EQ(challenge[0].kind, "send");
        EXPECT_EQ(challenge[0].target, "10.66.0.2");
        EXPECT_EQ(challenge[0].message.at("type"), "AUTH_CHALLENGE");
        EXPECT_EQ(challenge[0].message.at("challenge").get<std::string>().size(), 44u);

        ASSERT_TRUE(slave.handleMessage(challenge[0].message, "10.66.0.1"));
        std::vector<qelt::test::RecordingTransport::Sent> const answered = slaveWire.sent();
        ASSERT_EQ(answered.size(), 1u) << c.rule;
        EXPECT_EQ(answered[0].target, "10.66.0.1");
        json answer = answered[0].message;
        if (std::string(c.slaveKey) == "other") {
            // A forged answer: the challenge signed with another key, in an envelope that verifies.
            PQAuthenticator other;
            ASSERT_TRUE(other.loadKeyFromString(str(qelt::test::groupKey(11).privatePem)));
            answer["signed_challenge"] = other.signChallenge(str(answer.at("challenge").get<std::string>())).c_str();
            answer.erase("signature");
            signMessage(group, answer);
        }
        if (c.changeChallenge) {
            answer["challenge"] = group.generateChallenge().c_str();
            answer.erase("signature");
            signMessage(group, answer);
        }
        ASSERT_TRUE(master.handleMessage(answer, "10.66.0.2")) << log.text();
        EXPECT_EQ(master.getConnectedStationsVector().at(0).authenticated, c.authenticated) << c.rule;
        EXPECT_TRUE(log.has(c.log)) << c.rule << "\n" << log.text();

        // A slave ignores answers; a master ignores challenges.
        log.clear();
        AuthResponseMessage stray;
        stray.station_id = "MASTER";
        slave.handleMessage(signedBy(group, stray, now()), "10.66.0.1");
        EXPECT_TRUE(log.has("StationCoordinationService: Slave received auth response, ignoring"));
        AuthChallengeMessage again;
        again.station_id = "SLAVE";
        again.challenge = group.generateChallenge();
        master.handleMessage(signedBy(group, again, now()), "10.66.0.2");
        EXPECT_TRUE(log.has("StationCoordinationService: Master received auth challenge, ignoring"));
    }
}

// Static peer entries: the port after the last colon, 25433 when there is none or it is no port;
// an empty host is no peer.
TEST(CoordinationPeers, StaticPeerEntries)
{
    struct Case {
        char const* entry;
        bool dialled;
        char const* host;
        uint16_t port;
    };
    std::vector<Case> const cases = {
        {"10.0.0.5:8080", true, "10.0.0.5", 8080}, {"10.0.0.5", true, "10.0.0.5", 25433},
        {"station-b:0", true, "station-b", 25433}, {"station-b:70000", true, "station-b", 25433},
        {"station-b:abc", true, "station-b", 25433}, {"station-b:-5", true, "station-b", 25433},
        {":8080", false, "", 0},                     {"", false, "", 0},
        {"a:b:9000", true, "a:b", 9000},             {"[fd00::1]:9000", true, "fd00::1", 9000},
    };
    for (Case const& c : cases) {
        std::string host;
        uint16_t port = 0;
        EXPECT_EQ(parseStaticPeer(c.entry, host, port), c.dialled) << c.entry;
        if (c.dialled) {
            EXPECT_EQ(host, c.host) << c.entry;
            EXPECT_EQ(port, c.port) << c.entry;
        }
    }
}

// The worker announces and dials at once, sends heartbeats to the own energy group; with discovery
// off and no static peers the service does not run but reports success; updateConfig with a
// changed group while running forgets the peers.
TEST(CoordinationPeers, WorkerAndLifecycle)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    qelt::test::GroupKey const key = qelt::test::groupKey(12);
    StationCoordinationService quiet;
    qelt::DeviceGroupConfig off;
    off.discovery_enabled.set(false);
    quiet.initialize(off);
    EXPECT_TRUE(quiet.start());
    EXPECT_FALSE(quiet.running());
    EXPECT_FALSE(quiet.getStatus().at("running").get<bool>());
    EXPECT_TRUE(log.has("StationCoordinationService: discovery disabled and no static peers \u2014 not starting"));

    qelt::test::RecordingTransport wire;
    StationCoordinationService service;
    ASSERT_TRUE(service.authenticator().loadKeyFromString(str(key.privatePem)));
    service.setStationId("ME");
    service.initialize(groups(false));
    service.setStaticPeers({"10.0.0.7:9000"});
    service.setTransport(&wire);
    ASSERT_TRUE(service.start());
    EXPECT_FALSE(service.start()) << "already running";
    ASSERT_TRUE(qelt::test::waitUntil([&wire] {
        for (auto const& s : wire.sent()) {
            if (s.kind == "energy" && s.message.at("type") == "HEARTBEAT") {
                return true;
            }
        }
        return false;
    }, std::chrono::seconds(20)));
    std::vector<qelt::test::RecordingTransport::Sent> const sent = wire.sent();
    EXPECT_EQ(sent.at(0).kind, "broadcast");
    EXPECT_EQ(sent.at(0).message.at("type"), "STATION_ANNOUNCE");
    EXPECT_EQ(sent.at(0).message.at("role"), 2);
    EXPECT_EQ(sent.at(0).message.at("signature").get<std::string>().size(), 4412u);
    EXPECT_EQ(sent.at(1).kind, "dial");
    EXPECT_EQ(sent.at(1).target, "10.0.0.7:9000");

    PQAuthenticator peer;
    ASSERT_TRUE(peer.loadKeyFromString(str(key.privatePem)));
    ASSERT_TRUE(service.handleMessage(announceOf(peer, "PEER"), "10.66.0.2"));
    service.updateConfig(groups(false));
    EXPECT_EQ(service.getConnectedStationsVector().size(), 1u) << "unchanged settings keep the peers";
    qelt::DeviceGroupConfig moved = groups(false);
    moved.energy_group_id.set(6);
    service.updateConfig(moved);
    EXPECT_TRUE(service.getConnectedStationsVector().empty());
    service.stop();
    EXPECT_FALSE(service.running());
}

// Dialling discovered stations: those heard within 30 s, of a compatible energy group (either
// side 0, or equal), not the own station, not a known fresh peer, not heard over loopback only
// (another station process on this machine); each at the websocket port its packet announced.
TEST(CoordinationPeers, DialsDiscoveredStations)
{
    qelt::test::TestClock clock;
    qelt::test::LogCapture log(spdlog::level::debug);
    ASSERT_TRUE(hear("ME", 5, "10.66.0.1", 25433));
    ASSERT_TRUE(hear("ANY-GROUP", 0, "10.66.0.2", 25433));
    ASSERT_TRUE(hear("SAME-GROUP", 5, "10.66.0.3", 25500));
    ASSERT_TRUE(hear("OTHER-GROUP", 6, "10.66.0.4", 25433));
    ASSERT_TRUE(hear("LOCAL", 5, "127.0.0.1", 25433));
    clock.advance(stl::time::Sec(2));
    ASSERT_TRUE(hear("KNOWN", 5, "10.66.0.5", 25433));

    qelt::test::GroupKey const key = qelt::test::groupKey(14);
    PQAuthenticator peer;
    ASSERT_TRUE(peer.loadKeyFromString(str(key.privatePem)));
    qelt::test::RecordingTransport wire;
    StationCoordinationService service;
    ASSERT_TRUE(qelt::test::joinGroup(service, key, groups(false), wire));
    ASSERT_TRUE(service.handleMessage(announceOf(peer, "KNOWN"), "10.66.0.5"));

    service.dialDiscoveredPeers();
    std::vector<std::string> dialled;
    for (auto const& sent : wire.sent()) {
        if (sent.kind == "dial") {
            dialled.push_back(sent.target);
        }
    }
    EXPECT_EQ(dialled, (std::vector<std::string>{"10.66.0.2:25433", "10.66.0.3:25500"}));

    // Later the first stations have fallen silent and are no longer dialled; the known peer still
    // sends discovery packets but no coordination messages for more than 30 s: dialled again.
    wire.clear();
    clock.advance(stl::time::Sec(29));
    ASSERT_TRUE(hear("KNOWN", 5, "10.66.0.5", 25433));
    clock.advance(stl::time::Sec(2));
    service.dialDiscoveredPeers();
    dialled.clear();
    for (auto const& sent : wire.sent()) {
        dialled.push_back(sent.target);
    }
    EXPECT_EQ(dialled, (std::vector<std::string>{"10.66.0.5:25433"}));
}

// A connection this station dialled that ends is dialled again while its peer still announces
// itself, though the peer is fresh in the table (the dialling pass leaves such a peer alone until
// it expires): at once after a lasting connection, else after a back-off of 1, 2, 4, then 5 s; a
// connection that ended at once counts as a failed dial. A static peer is dialled again at its
// configured port; a peer discovery no longer hears is not dialled again.
TEST(CoordinationPeers, RedialsALostConnection)
{
    qelt::test::TestClock clock;
    qelt::test::GroupKey const key = qelt::test::groupKey(15);
    PQAuthenticator peer;
    ASSERT_TRUE(peer.loadKeyFromString(str(key.privatePem)));
    qelt::test::RecordingTransport wire;
    StationCoordinationService service;
    ASSERT_TRUE(qelt::test::joinGroup(service, key, groups(false), wire));
    service.setStaticPeers({"10.0.0.7:9000"});
    auto const dials = [&wire] {
        std::vector<std::string> targets;
        for (auto const& sent : wire.sent()) {
            if (sent.kind == "dial") {
                targets.push_back(sent.target);
            }
        }
        wire.clear();
        return targets;
    };
    // Discovery and coordination hear the peer (a discovery packet within 2 s of the last one is
    // dropped, the entry stays).
    auto const heardAgain = [&] {
        hear("PEER", 5, "10.66.0.2", 25500);
        ASSERT_TRUE(service.handleMessage(announceOf(peer, "PEER"), "10.66.0.2"));
    };

    struct Step {
        char const* address;
        int64_t openMs;    // how long the connection was open [ms]; -1: the dial failed
        int64_t redialMs;  // from the end to the next dial [ms]
        char const* dialled;
    };
    int64_t const lasting = StationCoordinationService::kLastingConnectionMs;
    std::vector<Step> const steps = {
        {"10.66.0.2", 15000, 0, "10.66.0.2:25500"},
        {"10.66.0.2", -1, 1000, "10.66.0.2:25500"},
        {"10.66.0.2", -1, 2000, "10.66.0.2:25500"},
        {"10.66.0.2", -1, 4000, "10.66.0.2:25500"},
        {"10.66.0.2", -1, 5000, "10.66.0.2:25500"},
        {"10.66.0.2", -1, 5000, "10.66.0.2:25500"},
        {"10.66.0.2", lasting, 0, "10.66.0.2:25500"}, // the back-off starts over
        {"10.66.0.2", lasting - 1, 1000, "10.66.0.2:25500"},
        {"10.0.0.7", 20000, 0, "10.0.0.7:9000"},
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Step const& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        heardAgain();
        if (step.openMs >= 0) {
            service.outboundConnectionOpened(step.address);
            clock.advance(stl::time::Millis(step.openMs));
        }
        dials();
        service.outboundConnectionClosed(step.address);
        if (step.redialMs > 0) {
            clock.advance(stl::time::Millis(step.redialMs - 1));
            service.redialLostPeers();
            EXPECT_EQ(dials(), std::vector<std::string>{}) << "before the back-off ended";
            clock.advance(stl::time::Millis(1));
        }
        service.redialLostPeers();
        EXPECT_EQ(dials(), std::vector<std::string>{step.dialled});
    }

    // A connection on which the peer has not identified itself yet is announced on again through
    // the open callback: it keeps the time it opened, so it still counts as lasting.
    heardAgain();
    service.outboundConnectionOpened("10.66.0.2");
    clock.advance(stl::time::Millis(lasting - 1000));
    service.outboundConnectionOpened("10.66.0.2");
    clock.advance(stl::time::Millis(1000));
    dials();
    service.outboundConnectionClosed("10.66.0.2");
    service.redialLostPeers();
    EXPECT_EQ(dials(), std::vector<std::string>{"10.66.0.2:25500"});

    // Discovery has not heard the peer for longer than its expiry: not dialled again, now or later.
    heardAgain();
    service.outboundConnectionOpened("10.66.0.2");
    clock.advance(stl::time::Millis(QELTDiscoveryServer::kExpiryMs + 1000));
    service.outboundConnectionClosed("10.66.0.2");
    service.redialLostPeers();
    clock.advance(stl::time::Millis(StationCoordinationService::kRedialBackoffMaxMs));
    service.redialLostPeers();
    EXPECT_EQ(dials(), std::vector<std::string>{});

    // The running worker dials at once when a connection ends, not at its next pass: the clock
    // stands still meanwhile.
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(qelt::test::waitUntil([&wire] { return !wire.sent().empty(); }));
    heardAgain();
    service.outboundConnectionOpened("10.66.0.2");
    clock.advance(stl::time::Millis(lasting));
    heardAgain();
    dials();
    service.outboundConnectionClosed("10.66.0.2");
    EXPECT_TRUE(qelt::test::waitUntil([&] {
        std::vector<std::string> const sent = dials();
        return std::find(sent.begin(), sent.end(), "10.66.0.2:25500") != sent.end();
    }));
    service.stop();
}
