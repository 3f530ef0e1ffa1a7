// Current limiting.
//
// BM_Distribution/N       one distribution of the available current over N registered consumers of
//                         mixed priorities, connectors and phase counts (what every consumer change,
//                         limit change and grid reading ends in), under the manager's lock as the
//                         manager runs it.
// BM_GridEventToNewGrant  from a grid reading emitted on the meter event source to the new grant at a
//                         consumer, through the manager's event thread (which sleeps 100 ms whenever
//                         it finds no event): the readings alternate between offline with pause-on-loss
//                         and online, so each one changes the grant. Readings come at a random moment
//                         of the thread's pause, as a meter's once-a-second reports do.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/current_limiter/current_limiter_boost.h"
#include "qelt/qelt_energymeter_events.h"
#include "stl/event/event_queue.h"

namespace {

void quietLog()
{
    logging::getLogger(); // created first: setLevel acts only on an existing logger
    logging::setLevel(spdlog::level::err);
}

void BM_Distribution(benchmark::State& state)
{
    quietLog();
    std::size_t const count = static_cast<std::size_t>(state.range(0));
    qelt::CurrentLimiterPrivateVars privateVars;
    privateVars.m_phaseCount = 3;
    privateVars.m_mainCBIMax = 250.0f;
    privateVars.m_chrgCBIMax = 200.0f;
    qelt::CurrentLimiterSharedVars sharedVars;
    qelt::CurrentLimiterBoost boost(privateVars, sharedVars);
    std::vector<std::unique_ptr<qelt::CurrentConsumerBase>> consumers;
    for (std::size_t i = 0; i < count; ++i) {
        consumers.push_back(std::make_unique<qelt::CurrentConsumerBase>());
        qelt::CurrentConsumerBase& consumer = *consumers.back();
        consumer.setConnectorId(static_cast<uint32_t>(i + 1));
        consumer.setPriority(static_cast<uint32_t>(i % 3));
        consumer.setPhaseCount(i % 4 == 0 ? 1 : 3);
        consumer.setRequestedPower(static_cast<float>(1380 + (i * 977) % 20700));
        sharedVars.m_consumers.insert(&consumer);
    }
    stl::Mutex lock{stl::String("bench")};
    for (auto _ : state) {
        stl::LockGuard<stl::Mutex> guard(lock);
        boost._eventUpdate();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Distribution)->Arg(24)->Arg(64);

void BM_GridEventToNewGrant(benchmark::State& state)
{
    quietLog();
    qelt::CurrentLimitManager& manager = qelt::CurrentLimitManager::instance();
    static stl::event::EventSource meters;
    static bool wired = [&] {
        manager.setEventReceiver(meters.createReceiver(&qelt::CurrentLimitManager::gridMeterEventFilter));
        manager.setPhaseCount(3);
        manager.setMainBreakerCurrent(63.0f);
        manager.setChargerBreakerCurrent(32.0f);
        return true;
    }();
    (void)wired;
    qelt::CurrentConsumerBase consumer;
    consumer.setRequestedPower(22080.0f);
    manager.registerConsumer(consumer);
    manager.startEventThread();

    qelt::EnergymeterGet snapshot;
    snapshot.pause_charging_on_connection_loss.set(true);
    bool online = false;
    std::mt19937 random(15u);
    std::uniform_int_distribution<int> phaseUs(0, 100000);
    for (auto _ : state) {
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
        state.ResumeTiming();
        snapshot.status.connectionState.set(online ? stl::driver::energymeter::ConnectionStateE::Online
                                                    : stl::driver::energymeter::ConnectionStateE::Offline);
        float const before = consumer.getAvailablePower();
        meters.emit(stl::UniquePtr<stl::event::EventBase>(new qelt::EnergymeterStatusEvent(snapshot)));
        while (consumer.getAvailablePower() == before) {
            std::this_thread::yield();
        }
        online = !online;
    }
    manager.stopEventThread();
    manager.unregisterConsumer(consumer);
}
BENCHMARK(BM_GridEventToNewGrant)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

} // namespace
