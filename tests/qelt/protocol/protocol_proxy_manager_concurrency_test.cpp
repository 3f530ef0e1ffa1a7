// The protocol registry under concurrent callers, with services that call back into it.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "qelt/protocol/protocol_proxy_manager.h"
#include "support/fake_protocol_service.h"
#include "support/station_scratch.h"

namespace {

using qelt::protocol::ProtocolProxyManager;
using qelt::protocol::ProtocolTypeE;
using qelt::test::FakeProtocolService;

// Concurrent starts of one service start it once; services read the registry from inside their
// start and stop without deadlock, while other threads read its status.
TEST(ProtocolRegistryConcurrency, CallbacksAndConcurrentStarts)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    ProtocolProxyManager& registry = ProtocolProxyManager::instance();
    std::vector<FakeProtocolService*> services;
    for (auto [type, name] : {std::pair{ProtocolTypeE::Ocpp16, "ocpp16"}, std::pair{ProtocolTypeE::Ocpp201, "ocpp21"},
                              std::pair{ProtocolTypeE::Mqtt, "mqtt"}}) {
        auto service = stl::makeUnique<FakeProtocolService>(type, name);
        service->startHook = [&registry] {
            (void)registry.getStatus();
            (void)registry.getService(ProtocolTypeE::Mqtt);
            (void)registry.testConnection(ProtocolTypeE::Mqtt, stl::String("ws://127.0.0.1"), stl::String("A"), 1);
        };
        service->stopHook = [&registry] { (void)registry.registeredTypes(); };
        services.push_back(service.get());
        registry.registerService(std::move(service));
    }

    for (int round = 0; round < 20; ++round) {
        int const before = services[2]->starts.load();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                EXPECT_TRUE(registry.startService(ProtocolTypeE::Mqtt));
            });
        }
        threads.emplace_back([&] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            // the two OCPP versions hand over to each other while the others start
            registry.startService(round % 2 == 0 ? ProtocolTypeE::Ocpp16 : ProtocolTypeE::Ocpp201);
            (void)registry.getStatus();
        });
        go.store(true);
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(services[2]->starts.load(), before + 1);
        EXPECT_FALSE(services[0]->running() && services[1]->running());
        EXPECT_TRUE(registry.stopService(ProtocolTypeE::Mqtt));
    }
    registry.stopAll();
}

} // namespace
