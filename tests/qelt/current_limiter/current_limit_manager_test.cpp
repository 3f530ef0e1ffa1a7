// The current-limit manager: strategy choice as grid meters come and go, the limit inputs and their
// refusal of impossible values, phase voltages from the grid meter, and grid readings through the meter
// events on the test clock.

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "current_limiter_fixture.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_energymeter_events.h"
#include "stl/event/event_queue.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/thread_wakeups.h"

namespace {

using qelt::CurrentLimitManager;
using qelt::EnergymeterENetEvent;
using qelt::EnergymeterStatusEvent;
using qelt::test::gridImport;
using qelt::test::gridOffline;
using qelt::test::GridPhase;
using qelt::test::gridSnapshot;
using stl::ErrorE;
using stl::time::Sec;
using Strategy = qelt::device::ChargingStrategyE;

constexpr float kV = 230.0f;

// A station with one three-phase consumer asking for 32 A, the manager listening to a meter event
// source as the station wires it.
class ManagerTest : public ::testing::Test {
protected:
    ManagerTest()
    {
        manager().setEventReceiver(meters.createReceiver(&CurrentLimitManager::gridMeterEventFilter));
        manager().setPhaseCount(3);
        consumer.setRequestedPower(3 * 32 * kV);
        manager().registerConsumer(consumer);
    }
    ~ManagerTest() override { manager().stopEventThread(); }

    static CurrentLimitManager& manager() { return CurrentLimitManager::instance(); }

    void breakers(float mainA, float chargerA)
    {
        ASSERT_EQ(manager().setMainBreakerCurrent(mainA), ErrorE::Ok);
        ASSERT_EQ(manager().setChargerBreakerCurrent(chargerA), ErrorE::Ok);
    }
    // The meter manager's two events, taken by the manager as its event thread would.
    void gridMeterPresent(bool present)
    {
        meters.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterENetEvent(present)));
        manager().processEvents();
    }
    void reading(qelt::EnergymeterGet const& snapshot)
    {
        meters.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterStatusEvent(snapshot)));
        manager().processEvents();
    }
    // The consumer's grant per phase [A], at the nominal 230 V.
    float granted() const { return consumer.getAvailablePower() / (3 * kV); }

    qelt::test::TestClock clock;
    stl::event::EventSource meters;
    qelt::CurrentConsumerBase consumer;
};

// A fresh manager runs Boost and offers nothing until the station settings give the breakers.
TEST_F(ManagerTest, FreshManagerOffersNothingUntilBreakersAreSet)
{
    EXPECT_EQ(manager().getStrategy(), Strategy::Boost);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Boost);
    EXPECT_EQ(manager().getAvailableCurrent(), 0.0f);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    EXPECT_EQ(manager().getSmallestCurrentLimit(), 0.0f);
    breakers(40.0f, 25.0f);
    EXPECT_EQ(manager().getAvailableCurrent(), 25.0f);
    EXPECT_FLOAT_EQ(granted(), 25.0f);
    EXPECT_EQ(manager().getSmallestCurrentLimit(), 25.0f);
}

// Eco without a grid meter runs Boost and keeps Eco as the user's choice; the grid meter's arrival
// switches to Eco, its removal back to Boost.
TEST_F(ManagerTest, StrategyFollowsTheGridMeter)
{
    breakers(40.0f, 32.0f);
    qelt::test::LogCapture log;
    ASSERT_EQ(manager().setStrategy(Strategy::Eco), ErrorE::Ok);
    EXPECT_EQ(manager().getStrategy(), Strategy::Eco);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Boost);
    EXPECT_TRUE(log.hasMessage("[CurrentLimiter] No energy meter configured; forcing Boost strategy instead of eco"));
    EXPECT_FLOAT_EQ(granted(), 32.0f);

    gridMeterPresent(true);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Eco);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f) << "Eco waits for a surplus";

    gridMeterPresent(false);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Boost);
    EXPECT_EQ(manager().getStrategy(), Strategy::Eco);
    EXPECT_TRUE(log.hasMessage("[CurrentLimiter] Energy meter unavailable; running Boost strategy (saved preference: eco)"));
    EXPECT_FLOAT_EQ(granted(), 32.0f);

    // With the meter back, a change to Normal runs at once.
    gridMeterPresent(true);
    ASSERT_EQ(manager().setStrategy(Strategy::Normal), ErrorE::Ok);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Normal);
}

// Only readings of the enabled grid meter reach the manager: a charging point's own meter and a
// disabled grid meter are filtered out at the event source.
TEST_F(ManagerTest, OnlyTheEnabledGridMeterIsHeard)
{
    qelt::EnergymeterGet evse = gridSnapshot({{{10, true, 240}, {10, true, 240}, {10, true, 240}}});
    evse.usage.set(stl::driver::energymeter::UsageE::EvseMonitor);
    reading(evse);
    qelt::EnergymeterGet disabled = gridSnapshot({{{10, true, 240}, {10, true, 240}, {10, true, 240}}});
    disabled.enable.set(false);
    reading(disabled);
    EXPECT_EQ(manager().powerModel().phaseVoltages, (std::array<float, 3>{{kV, kV, kV}}));
    reading(gridSnapshot({{{10, true, 240}, {10, true, 240}, {10, true, 240}}}));
    EXPECT_EQ(manager().powerModel().phaseVoltages, (std::array<float, 3>{{240.0f, 240.0f, 240.0f}}));
}

// Normal through the meter events: the first step 30 s after the strategy started, 6 A from nothing
// (headroom 40 - 3 - 10 = 27 A), then 1 A per 30 s; an overload cuts at once.
TEST_F(ManagerTest, NormalFollowsGridReadings)
{
    breakers(40.0f, 32.0f);
    gridMeterPresent(true);
    ASSERT_EQ(manager().setStrategy(Strategy::Normal), ErrorE::Ok);
    reading(gridImport(10.0f));
    EXPECT_EQ(manager().getAvailableCurrent(), 0.0f);
    EXPECT_EQ(manager().getGridHeadroom(), 27.0f);
    clock.advance(Sec(30));
    reading(gridImport(10.0f));
    EXPECT_FLOAT_EQ(granted(), 6.0f);
    clock.advance(Sec(30));
    reading(gridImport(16.0f));
    EXPECT_FLOAT_EQ(granted(), 7.0f);
    reading(gridImport(39.0f)); // headroom -2 A: 3 A less at once
    EXPECT_FLOAT_EQ(granted(), 0.0f) << "4 A are below the 6 A a charging point needs";
    EXPECT_EQ(manager().getAvailableCurrent(), 4.0f);
}

// Under Boost and Cooperation an offline grid meter with pause-on-loss stops charging, and the pause
// holds through every other change until the meter reports online again.
TEST_F(ManagerTest, PauseOnMeterLossHoldsUntilTheMeterReturns)
{
    breakers(40.0f, 32.0f);
    gridMeterPresent(true); // user strategy Boost
    reading(gridImport(5.0f, true, true));
    ASSERT_FLOAT_EQ(granted(), 32.0f);

    qelt::test::LogCapture log;
    reading(gridOffline(true));
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    reading(gridOffline(true));
    EXPECT_EQ(log.count("Energy meter offline, pausing charging"), 1u);
    consumer.setRequestedPower(3 * 16 * kV);
    ASSERT_EQ(manager().setChargerBreakerCurrent(30.0f), ErrorE::Ok);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);

    manager().setCooperationMode(true);
    ASSERT_EQ(manager().setExternalGroupLimit(20.0f), ErrorE::Ok);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f) << "still paused under Cooperation";

    reading(gridImport(5.0f, true, true));
    EXPECT_FLOAT_EQ(granted(), 16.0f);
    EXPECT_TRUE(log.has("Energy meter back online"));

    // Without pause-on-loss an offline meter changes nothing.
    reading(gridOffline(false));
    EXPECT_FLOAT_EQ(granted(), 16.0f);
    // A grid meter that is removed while paused has no return to wait for.
    reading(gridOffline(true));
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    gridMeterPresent(false);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Boost);
    EXPECT_FLOAT_EQ(granted(), 16.0f);
}

// A loss of the grid meter seen while Normal runs still holds when the user switches to Boost.
TEST_F(ManagerTest, LossSeenUnderNormalHoldsUnderBoost)
{
    breakers(40.0f, 32.0f);
    gridMeterPresent(true);
    ASSERT_EQ(manager().setStrategy(Strategy::Normal), ErrorE::Ok);
    reading(gridOffline(true));
    ASSERT_EQ(manager().setStrategy(Strategy::Boost), ErrorE::Ok);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    reading(gridImport(0.0f, true, true));
    EXPECT_FLOAT_EQ(granted(), 32.0f);
}

// A strategy chosen during cooperation is only saved; leaving cooperation runs it and drops the group
// limit, and the user's choice stays the one made before cooperation began.
TEST_F(ManagerTest, CooperationModeSavesAndRestores)
{
    breakers(40.0f, 16.0f);
    gridMeterPresent(true);
    ASSERT_EQ(manager().setStrategy(Strategy::Eco), ErrorE::Ok);
    manager().setCooperationMode(true);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Cooperation);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f) << "no group limit yet";
    ASSERT_EQ(manager().setExternalGroupLimit(20.0f), ErrorE::Ok);
    EXPECT_FLOAT_EQ(granted(), 16.0f) << "the group limit within the charger breaker";

    qelt::test::LogCapture log;
    ASSERT_EQ(manager().setStrategy(Strategy::Normal), ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("[CurrentLimiter] Strategy change to normal saved (cooperation mode active)"));
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Cooperation);
    manager().setCooperationMode(false);
    EXPECT_EQ(manager().getActiveStrategy(), Strategy::Normal);
    EXPECT_EQ(manager().getStrategy(), Strategy::Eco);

    manager().setCooperationMode(true);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f) << "the group limit was cleared";
}

// Plausible grid voltages replace the nominal one per phase, the charging points' voltage stands in
// for phases the grid meter does not give, and the limits given in watts follow the new voltages.
TEST_F(ManagerTest, PhaseVoltagesAndPhaseCount)
{
    ASSERT_EQ(manager().setUserPowerLimit(11040.0f), ErrorE::Ok); // 16 A on three phases at 230 V
    breakers(63.0f, 63.0f);
    EXPECT_FLOAT_EQ(manager().getSmallestCurrentLimit(), 16.0f);

    manager().setChargingPointVoltage(220.0f);
    reading(gridSnapshot({{{0, true, 240.0f}, {0, true, 400.0f}, {0, true, 100.0f}}}));
    EXPECT_EQ(manager().powerModel().phaseVoltages, (std::array<float, 3>{{240.0f, 220.0f, 220.0f}}));
    EXPECT_FLOAT_EQ(manager().getSmallestCurrentLimit(), 11040.0f / (240.0f + 220.0f + 220.0f));
    EXPECT_FLOAT_EQ(granted() * 3 * kV, 11040.0f) << "the grant still adds up to the user's power";

    qelt::test::LogCapture log;
    manager().setPhaseCount(0);
    EXPECT_EQ(manager().powerModel().phaseCount, 1u);
    EXPECT_FLOAT_EQ(manager().getSmallestCurrentLimit(), 11040.0f / 240.0f);
    manager().setPhaseCount(5);
    EXPECT_EQ(manager().powerModel().phaseCount, 3u);
    EXPECT_TRUE(log.has("setPhaseCount(0) refused; using 1"));
    EXPECT_TRUE(log.has("setPhaseCount(5) out of range; clamping to 3"));
}

// The largest charging power: the smaller breaker at the nominal voltage on every phase, capped.
TEST_F(ManagerTest, MaxChargingPowerLimit)
{
    breakers(32.0f, 25.0f);
    EXPECT_EQ(manager().getMaxChargingPowerLimit(0), 17250.0f);
    EXPECT_EQ(manager().getMaxChargingPowerLimit(11000), 11000.0f);
}

// Settings from outside that would give a negative, non-numeric or absurd current are refused where
// they enter and the distribution never sees them; a current above "no limit" is taken as no limit.
TEST_F(ManagerTest, ImpossibleInputsAreRefused)
{
    breakers(40.0f, 32.0f);
    struct Case {
        char const* rule;
        std::function<ErrorE()> set;
    };
    Case const refused[] = {
        {"main breaker -5 A", [] { return manager().setMainBreakerCurrent(-5.0f); }},
        {"main breaker NaN", [] { return manager().setMainBreakerCurrent(std::nanf("")); }},
        {"charger breaker infinite", [] { return manager().setChargerBreakerCurrent(INFINITY); }},
        {"OCPP limit -1 A", [] { return manager().setOcppCurrentLimit(-1.0f); }},
        {"user limit NaN", [] { return manager().setUserPowerLimit(std::nanf("")); }},
        {"external limit -100 W", [] { return manager().setExternalPowerLimit(-100.0f, true); }},
        {"group limit -6 A", [] { return manager().setExternalGroupLimit(-6.0f); }},
        {"nominal voltage 0 V", [] { return manager().setNominalVoltage(0.0f); }},
        {"nominal voltage NaN", [] { return manager().setNominalVoltage(std::nanf("")); }},
        {"strategy 7", [] { return manager().setStrategy(static_cast<Strategy>(7)); }},
        {"strategy unknown", [] { return manager().setStrategy(Strategy::Unknown); }},
    };
    for (Case const& c : refused) {
        qelt::test::LogCapture log;
        EXPECT_EQ(c.set(), ErrorE::InvalidArgument) << c.rule;
        EXPECT_EQ(log.count("warning"), 1u) << c.rule;
        EXPECT_FLOAT_EQ(granted(), 32.0f) << c.rule;
        EXPECT_EQ(manager().getSmallestCurrentLimit(), 32.0f) << c.rule;
        EXPECT_EQ(manager().getStrategy(), Strategy::Boost) << c.rule;
        EXPECT_EQ(manager().getNominalVoltage(), kV) << c.rule;
    }
    qelt::test::LogCapture log;
    EXPECT_EQ(manager().setMainBreakerCurrent(1e9f), ErrorE::Ok);
    EXPECT_EQ(manager().getMaxChargingPowerLimit(0), 32.0f * kV * 3);
    EXPECT_TRUE(log.has("out of range; clamping to 100000A"));
}

// Unregistering drops the grant; a consumer that was never registered only loses its grant.
TEST_F(ManagerTest, UnregisterConsumer)
{
    breakers(40.0f, 32.0f);
    qelt::CurrentConsumerBase stranger;
    stranger.setAvailablePower(500.0f);
    qelt::test::LogCapture log(spdlog::level::debug);
    manager().unregisterConsumer(stranger);
    EXPECT_EQ(stranger.getAvailablePower(), 0.0f);
    EXPECT_EQ(log.count("Distributing"), 0u);
    EXPECT_TRUE(manager().consumerRegistered(consumer));
    manager().unregisterConsumer(consumer);
    EXPECT_FALSE(manager().consumerRegistered(consumer));
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    consumer.setRequestedPower(3 * 20 * kV);
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
}

// The event thread takes the meter events itself: a reading emitted on the source changes the grant
// without anyone else calling the manager.
TEST_F(ManagerTest, EventThreadDeliversReadings)
{
    breakers(40.0f, 32.0f);
    manager().startEventThread();
    manager().startEventThread(); // a second start does nothing
    EXPECT_EQ(manager().setEventReceiver(meters.createReceiver()), ErrorE::InvalidState);
    meters.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterENetEvent(true)));
    meters.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterStatusEvent(gridOffline(true))));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (consumer.getAvailablePower() != 0.0f && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    manager().stopEventThread();
}

// Without meter events the event thread sleeps instead of looking at its receiver every 100 ms
// (about 10 times a second); the next event wakes it and is delivered.
TEST_F(ManagerTest, EventThreadSleepsUntilAnEventArrives)
{
    breakers(40.0f, 32.0f);
    auto const before = qelt::test::threadIds();
    manager().startEventThread();
    auto const worker = qelt::test::newThreads(before);
    ASSERT_EQ(worker.size(), 1u);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    EXPECT_LE(qelt::test::wakeupsDuring(worker, std::chrono::milliseconds(1000)), 2);
    meters.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterENetEvent(true)));
    meters.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterStatusEvent(gridOffline(true))));
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (consumer.getAvailablePower() != 0.0f && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(consumer.getAvailablePower(), 0.0f);
    manager().stopEventThread();
}

} // namespace
