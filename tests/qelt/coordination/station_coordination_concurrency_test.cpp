// A hook that signs and sends through the coordination service from inside its call does not
// deadlock: the service releases its lock before it hands a message on. Run from several
// threads at once (also under ThreadSanitizer).

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/coordination_test_support.h"
#include "qelt/device/device_group_config.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;

} // namespace

TEST(CoordinationConcurrency, HookThatSignsAndBroadcastsDoesNotDeadlock)
{
    qelt::test::GroupKey const key = qelt::test::groupKey(13);
    qelt::test::RecordingTransport wire;
    StationCoordinationService service;
    ASSERT_TRUE(service.authenticator().loadKeyFromString(qelt::test::str(key.privatePem)));
    service.setStationId("ME");
    qelt::DeviceGroupConfig group;
    group.energy_group_id.set(5);
    service.initialize(group);
    service.setTransport(&wire);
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
