// The topological sync manager's lock comes before the coordination service's: a peer's request
// handled through the service (which answers by signing and sending with the manager's lock
// held), broadcasts and data from HTTP-like threads, and status reads, all at once, neither
// deadlock nor race (also run under ThreadSanitizer).

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/topological/topological_sync_manager.h"
#include "qelt/device/device_group_config.h"

namespace {

using namespace qelt::coordination;
using nlohmann::json;

} // namespace

TEST(TopologicalSyncConcurrency, RequestsBroadcastsAndDataAtOnce)
{
    qelt::test::GroupKey const key = qelt::test::groupKey(61);
    qelt::test::RecordingTransport wire;
    StationCoordinationService service;
    ASSERT_TRUE(service.authenticator().loadKeyFromString(qelt::test::str(key.privatePem)));
    service.setStationId("ME");
    qelt::DeviceGroupConfig group;
    group.topological_group_id.set(3);
    service.initialize(group);
    service.setTransport(&wire);

    TopologicalGroupSyncManager manager;
    manager.setCoordinationService(&service);
    manager.setStationId("ME");
    manager.setTopologicalGroupId(3);
    manager.registerTimersProvider([] { return std::vector<SyncTimer>(3); });
    std::atomic<int> applied{0};
    manager.registerTimersApplier([&](std::vector<SyncTimer> const&, bool) {
        ++applied;
        return true;
    });
    service.setTopologicalSyncRequestCallback(
        [&](TopologicalSyncRequestMessage const& m, stl::String const& sender) { manager.handleSyncRequest(m, sender); });
    service.setTopologicalSyncDataCallback(
        [&](TopologicalSyncDataMessage const& m, stl::String const& sender) { manager.handleSyncData(m, sender); });

    PQAuthenticator peer;
    ASSERT_TRUE(peer.loadKeyFromString(qelt::test::str(key.privatePem)));
    constexpr int kRounds = 4;
    std::vector<json> requests;
    std::vector<json> data;
    for (int i = 0; i < kRounds; ++i) {
        uint64_t const now = static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
        TopologicalSyncRequestMessage request;
        request.station_id = "PEER";
        request.topological_group_id = 3;
        request.requested_types = {SyncDataTypeE::TIMERS};
        requests.push_back(qelt::test::signedBy(peer, request, now));
        TopologicalSyncDataMessage set;
        set.station_id = "PEER";
        set.topological_group_id = 3;
        set.data_type = SyncDataTypeE::TIMERS;
        set.sync_version = static_cast<uint64_t>(100 + i);
        data.push_back(qelt::test::signedBy(peer, set, now));
    }

    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (json const& message : requests) {
            EXPECT_TRUE(service.handleMessage(message, "10.0.0.9:4000"));
        }
    });
    threads.emplace_back([&] {
        for (json const& message : data) {
            EXPECT_TRUE(service.handleMessage(message, "10.0.0.9:4000"));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            manager.broadcastData(SyncDataTypeE::TIMERS);
            manager.requestSync({SyncDataTypeE::TIMERS}, false);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 4 * kRounds; ++i) {
            (void)manager.getStatus();
            manager.setSyncEnabled(SyncDataTypeE::LED_COLORS, i % 2 == 0);
            (void)service.getStatus();
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each request answered with one set, each broadcast sent one.
    int sets = 0;
    for (auto const& sent : wire.sent()) {
        sets += sent.message.value("type", "") == "TOPOLOGICAL_SYNC_DATA" ? 1 : 0;
    }
    EXPECT_EQ(sets, 2 * kRounds);
    EXPECT_GE(applied.load(), 1);
}
