// A hook that signs and sends through the coordination service from inside its call does not
// deadlock: the service releases its lock before it hands a message on. Dialled connections that
// end while the worker redials are each dialled again once. Run from several threads at once
// (also under ThreadSanitizer).

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/discovery/discovery_packet.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/device/device_group_config.h"
#include "test_clock.h"
#include "wait_until.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;

qelt::DeviceGroupConfig energyGroup(uint64_t id)
{
    qelt::DeviceGroupConfig group;
    group.energy_group_id.set(id);
    return group;
}

} // namespace

TEST(CoordinationConcurrency, HookThatSignsAndBroadcastsDoesNotDeadlock)
{
    qelt::test::GroupKey const key = qelt::test::groupKey(13);
    qelt::test::RecordingTransport wire;
    StationCoordinationService service;
    ASSERT_TRUE(qelt::test::joinGroup(service, key, energyGroup(5), wire));
    std::atomic<int> handled{0};
    service.setElectionBroadcastCallback([&](ElectionBroadcastMessage const& received) {
        ElectionBroadcastMessage answer;
        answer.station_id = "ME";
        answer.selection_number = received.selection_number + 1;
        service.broadcastToTopologicalGroup(service.signAndSerializeMessage(answer));
        service.getStatus();
        ++handled;
    });

    PQAuthenticator peer;
    ASSERT_TRUE(peer.loadKeyFromString(qelt::test::str(key.privatePem)));
    constexpr int kThreads = 3;
    constexpr int kMessages = 4;
    std::vector<std::vector<json>> messages(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kMessages; ++i) {
            ElectionBroadcastMessage broadcast;
            broadcast.station_id = "PEER";
            broadcast.energy_group_id = 5;
            broadcast.selection_number = static_cast<uint64_t>(t * 100 + i);
            messages[static_cast<std::size_t>(t)].push_back(qelt::test::signedBy(
                peer, broadcast, static_cast<uint64_t>(stl::time::getUTCTimestamp().value())));
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (json const& message : messages[static_cast<std::size_t>(t)]) {
                service.handleMessage(message, "10.66.0.2");
                service.sendHeartbeat();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(handled.load(), kThreads * kMessages);
}

// Connections to three peers end at once on threads of their own while the worker runs: the
// worker, woken by each end, dials each peer again exactly once per lasting connection that
// ended. The peers are fresh in the table, so no dialling pass dials them meanwhile.
TEST(CoordinationConcurrency, ConnectionsEndWhileTheWorkerRedials)
{
    qelt::test::TestClock clock;
    qelt::test::GroupKey const key = qelt::test::groupKey(16);
    PQAuthenticator peer;
    ASSERT_TRUE(peer.loadKeyFromString(qelt::test::str(key.privatePem)));
    qelt::test::RecordingTransport wire;
    StationCoordinationService service;
    ASSERT_TRUE(qelt::test::joinGroup(service, key, energyGroup(5), wire));
    std::vector<std::string> const addresses = {"10.66.0.2", "10.66.0.3", "10.66.0.4"};
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        std::string const id = "PEER-" + std::to_string(i);
        json const document = {{"device", {{"serial_number", id}}}, {"group", {{"energy_group_id", 5}}}};
        std::vector<uint8_t> const packet = discovery::encodePacket(discovery::packetText(document));
        ASSERT_TRUE(QELTDiscoveryServer::instance().processDatagram(
            packet.data(), packet.size(), network::NetworkAddress(addresses[i].c_str(), 40000)));
        StationAnnounceMessage announce;
        announce.station_id = qelt::test::str(id);
        announce.serial_number = announce.station_id;
        announce.energy_group_id = 5;
        ASSERT_TRUE(service.handleMessage(
            qelt::test::signedBy(peer, announce, static_cast<uint64_t>(stl::time::getUTCTimestamp().value())),
            qelt::test::str(addresses[i])));
    }
    auto const dialsOf = [&wire](std::string const& address) {
        std::vector<qelt::test::RecordingTransport::Sent> const sent = wire.sent();
        return std::count_if(sent.begin(), sent.end(), [&address](auto const& s) {
            return s.kind == "dial" && s.target == address + ":25433";
        });
    };
    ASSERT_TRUE(service.start());

    // Four rounds of 5 s stay within the 30 s the peers are fresh and discovery hears them.
    for (long round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (std::string const& address : addresses) {
            service.outboundConnectionOpened(qelt::test::str(address));
        }
        clock.advance(stl::time::Millis(StationCoordinationService::kLastingConnectionMs));
        std::vector<std::thread> io;
        for (std::string const& address : addresses) {
            io.emplace_back([&service, address] { service.outboundConnectionClosed(qelt::test::str(address)); });
        }
        for (std::thread& thread : io) {
            thread.join();
        }
        for (std::string const& address : addresses) {
            EXPECT_TRUE(qelt::test::waitUntil([&] { return dialsOf(address) >= round; })) << address;
        }
        // No second dial follows later (the clock stands still, so none may come from a pass).
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (std::string const& address : addresses) {
            EXPECT_EQ(dialsOf(address), round) << address;
        }
    }
    service.stop();
}
