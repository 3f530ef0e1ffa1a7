// Lock order of current limiting: a back-end's device lock, then the current-limit manager's lock, then
// a consumer's lock. Back-ends, the meter event thread, the station settings and readers run at once;
// ThreadSanitizer reports any path that takes them the other way round.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "current_limiter_fixture.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_energymeter_events.h"
#include "stl/event/event_queue.h"
#include "stl/mutex.h"

namespace {

using qelt::CurrentConsumerBase;
using qelt::CurrentLimitManager;
using Strategy = qelt::device::ChargingStrategyE;

constexpr int kRounds = 200;

// A deadlock fails the test instead of hanging it.
void runWithDeadline(std::function<void()> body)
{
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the scenario did not finish within 90 s\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

void runThreads(std::vector<std::function<void()>> const& bodies)
{
    std::vector<std::thread> threads;
    for (auto const& body : bodies) {
        threads.emplace_back(body);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

// A back-end's charging point: its own device lock, held while it talks to current limiting, as a board
// does inside its poll.
struct Device {
    stl::Mutex lock{stl::String("device")};
    CurrentConsumerBase consumer;
};

// Back-ends register, ask for power and read their grants under their device locks while the event
// thread feeds grid readings, the settings change limits and strategies, and readers look on. At the
// end the grants fit into the available current.
TEST(CurrentLimitConcurrencyTest, DeviceLockThenManagerThenConsumer)
{
    CurrentLimitManager& manager = CurrentLimitManager::instance();
    stl::event::EventSource meters;
    ASSERT_EQ(manager.setEventReceiver(meters.createReceiver(&CurrentLimitManager::gridMeterEventFilter)),
              stl::ErrorE::Ok);
    manager.setPhaseCount(3);
    manager.setMainBreakerCurrent(63.0f);
    manager.setChargerBreakerCurrent(48.0f);
    manager.startEventThread();
    meters.emit(stl::UniquePtr<stl::event::EventBase>(new qelt::EnergymeterENetEvent(true)));

    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < 4; ++i) {
        devices.push_back(std::make_unique<Device>());
        devices.back()->consumer.setConnectorId(static_cast<uint32_t>(i + 1));
    }
    auto backend = [&](Device& device, int seed) {
        return [&device, &manager, seed] {
            for (int round = 0; round < kRounds; ++round) {
                stl::LockGuard<stl::Mutex> lock(device.lock);
                if (round % 50 == 0) {
                    manager.registerConsumer(device.consumer);
                }
                device.consumer.setRequestedPower(static_cast<float>(((round + seed) % 32) * 690));
                device.consumer.setPriority(static_cast<uint32_t>((round + seed) % 3));
                (void)device.consumer.getAvailablePower();
                if (round % 50 == 49) {
                    manager.unregisterConsumer(device.consumer);
                }
            }
            stl::LockGuard<stl::Mutex> lock(device.lock);
            manager.registerConsumer(device.consumer);
        };
    };

    runWithDeadline([&] {
        runThreads({
            backend(*devices[0], 0),
            backend(*devices[1], 7),
            backend(*devices[2], 13),
            backend(*devices[3], 21),
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    float const importA = static_cast<float>(round % 40) - 10.0f;
                    meters.emit(stl::UniquePtr<stl::event::EventBase>(
                        new qelt::EnergymeterStatusEvent(qelt::test::gridImport(importA, round % 17 != 0, true))));
                    if (round % 60 == 0) {
                        meters.emit(stl::UniquePtr<stl::event::EventBase>(new qelt::EnergymeterENetEvent(round % 120 == 0)));
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            },
            [&] {
                Strategy const strategies[] = {Strategy::Normal, Strategy::Eco, Strategy::Boost};
                for (int round = 0; round < kRounds; ++round) {
                    manager.setStrategy(strategies[round % 3]);
                    manager.setUserPowerLimit(static_cast<float>((round % 5) * 4000));
                    manager.setOcppCurrentLimit(round % 4 == 0 ? qelt::kNoCurrentLimitA : 20.0f);
                    manager.setChargingPointVoltage(225.0f + static_cast<float>(round % 10));
                    if (round % 40 == 0) {
                        manager.setCooperationMode(round % 80 == 0);
                        manager.setExternalGroupLimit(static_cast<float>(round % 30));
                    }
                }
            },
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    (void)manager.getAvailableCurrent();
                    (void)manager.getSmallestCurrentLimit();
                    (void)manager.powerModel();
                    for (auto const& device : devices) {
                        (void)device->consumer.getAvailablePower();
                    }
                }
            },
        });
    });
    manager.stopEventThread();
    manager.setCooperationMode(false);
    manager.setStrategy(Strategy::Boost);

    float const availableA = manager.getAvailableCurrent();
    float const voltsPerAmpere = manager.powerModel().effectiveVoltageSum();
    float grantedA = 0.0f;
    for (auto const& device : devices) {
        EXPECT_TRUE(manager.consumerRegistered(device->consumer));
        grantedA += device->consumer.getAvailablePower() / voltsPerAmpere;
    }
    EXPECT_LE(grantedA, availableA + 1e-3f);
    for (auto const& device : devices) {
        manager.unregisterConsumer(device->consumer);
    }
}

} // namespace
