#include "drivers/energymeter/virtual.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "drivers/board/rs485_fixture.h"
#include "log_capture.h"
#include "meter_peers.h"
#include "test_clock.h"
#include "thread_wakeups.h"

namespace {

using metertest::CallbackLog;
using qelt::test::LogCapture;
using qelt::test::TestClock;
using stl::ErrorE;
using namespace stl::driver::energymeter;

constexpr uint32_t kSeed = 20260309;

// A stopped simulator driven tick by tick, with the next outage 600 ticks away.
struct Driven {
    explicit Driven(uint32_t seed = kSeed) : sim(UsageE::EnetMonitor, seed)
    {
        sim.setUserData(&calls);
        sim.setStatusCallback(&CallbackLog::record);
        sim.setScenario("reconnect");
    }
    CallbackLog::Call tick()
    {
        sim.tick();
        return calls.snapshot().back();
    }
    EnergymeterSimulator sim;
    CallbackLog calls;
};

float phasePower(LineMeasurement const& line)
{
    return line.current * line.voltage;
}

// Identity of the simulator.
TEST(EnergymeterSimulatorTest, Identity)
{
    EnergymeterSimulator sim(UsageE::EvseMonitor);
    EXPECT_TRUE(sim.isSimulator());
    EXPECT_EQ(sim.manufacturer(), ManufacturerE::QeltTech);
    EXPECT_EQ(sim.model(), ModelE::Simulator);
    EXPECT_EQ(sim.connectionType(), ConnectionTypeE::Simulator);
    EXPECT_EQ(sim.phase(), PhaseE::ThreePhase);
    EXPECT_EQ(sim.usage(), UsageE::EvseMonitor);
    EXPECT_EQ(sim.connectionState(), ConnectionStateE::Offline);
    EXPECT_EQ(sim.getScenario(), "normal");
    EXPECT_EQ(sim.devicePulsesPerKwh(), 0u);
}

// A fresh start reports at once from the base loads (80, 60, 70 W at 230 V), starts one tick
// thread only, and ticks once per second of the monotonic clock.
TEST(EnergymeterSimulatorTest, FirstReportAndOneThread)
{
    TestClock clock;
    LogCapture log;
    EnergymeterSimulator sim(UsageE::EnetMonitor, kSeed);
    CallbackLog calls;
    sim.setUserData(&calls);
    sim.setStatusCallback(&CallbackLog::record);
    ASSERT_EQ(sim.configureHardwareCustom(), ErrorE::Ok);
    EXPECT_EQ(sim.configureHardwareCustom(), ErrorE::Ok);
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() == 2; })); // the report and the first tick
    auto const first = calls.snapshot()[0];
    EXPECT_EQ(first.state, ConnectionStateE::Online);
    float const base[3] = {80.0f, 60.0f, 70.0f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(first.measurement.lines[i].current, base[i] / 230.0f);
        EXPECT_FLOAT_EQ(first.measurement.lines[i].voltage, 230.0f);
        EXPECT_FLOAT_EQ(first.measurement.lines[i].frequency, 50.0f);
        EXPECT_FLOAT_EQ(first.measurement.lines[i].powerFactor, 0.95f);
    }
    EXPECT_FLOAT_EQ(first.measurement.totalPower, 210.0f);
    EXPECT_FLOAT_EQ(first.measurement.totalEnergy, 0.0f);

    clock.advance(stl::time::Millis(999));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.count(), 2u);
    clock.advance(stl::time::Millis(1));
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() == 3; }));
    sim.deinitHardwareCustom();
    EXPECT_EQ(log.countMessage("EnergymeterSimulator simulation thread started"), 1u);
    EXPECT_EQ(log.countMessage("EnergymeterSimulator configured and running"), 1u);
    EXPECT_TRUE(log.hasMessage("EnergymeterSimulator simulation thread stopped"));
    EXPECT_TRUE(log.hasMessage("EnergymeterSimulator stopped"));
}

// Between two ticks the simulation thread has nothing to do: on the system clock it sleeps until
// the next second instead of looking at the clock every 10 ms (about 100 times a second).
TEST(EnergymeterSimulatorTest, ThreadSleepsBetweenTicks)
{
    EnergymeterSimulator sim(UsageE::EnetMonitor, kSeed);
    auto const before = qelt::test::threadIds();
    ASSERT_EQ(sim.configureHardwareCustom(), ErrorE::Ok);
    auto const tick = qelt::test::newThreads(before);
    ASSERT_EQ(tick.size(), 1u);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(tick));
    EXPECT_LE(qelt::test::wakeupsDuring(tick, std::chrono::milliseconds(1000)), 3);
    sim.deinitHardwareCustom();
    EXPECT_FALSE(sim.isRunning());
}

// The same seed gives the same run; readings stay within the simulated physics: 226-234 V,
// 49.95-50.05 Hz, current = power / voltage, energy the sum of power over one-second ticks.
TEST(EnergymeterSimulatorTest, SeededRunIsReproducibleAndPhysical)
{
    Driven a, b;
    double energyWh = 0.0;
    for (int t = 0; t < 500; ++t) {
        auto const ra = a.tick();
        auto const rb = b.tick();
        ASSERT_EQ(ra.measurement, rb.measurement);
        ASSERT_EQ(ra.state, ConnectionStateE::Online);
        float sum = 0.0f;
        for (LineMeasurement const& line : ra.measurement.lines) {
            EXPECT_GE(line.voltage, 226.0f);
            EXPECT_LE(line.voltage, 234.0f);
            EXPECT_GE(line.frequency, 49.95f);
            EXPECT_LE(line.frequency, 50.05f);
            EXPECT_GT(line.powerFactor, 0.0f);
            EXPECT_LE(line.powerFactor, 1.0f);
            sum += phasePower(line);
        }
        EXPECT_NEAR(sum, ra.measurement.totalPower, ra.measurement.totalPower * 1e-5f);
        energyWh += ra.measurement.totalPower / 3600.0;
        EXPECT_NEAR(ra.measurement.totalEnergy, energyWh, energyWh * 1e-4 + 1e-4);
    }
    EXPECT_LE(a.sim.activeAppliances().size(), 5u);
}

// Load scenarios against the same seeded run: "grid_overload" and "low_power" scale only the
// base load (x4, x0.2); "phase_imbalance" adds 8000 W to L1 without changing its power factor.
TEST(EnergymeterSimulatorTest, LoadScenariosChangeOnlyTheirShare)
{
    struct Case {
        char const* scenario;
        float factor;
        bool imbalance;
    };
    Case const cases[] = {{"grid_overload", 4.0f, false}, {"low_power", 0.2f, false}, {"phase_imbalance", 1.0f, true}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.scenario);
        Driven normal, changed;
        changed.sim.setScenario(c.scenario);
        EXPECT_EQ(changed.sim.getScenario(), c.scenario);
        bool sawAppliance = false;
        for (int t = 0; t < 400; ++t) {
            auto const rn = normal.tick();
            auto const rc = changed.tick();
            sawAppliance = sawAppliance || !normal.sim.activeAppliances().empty();
            ASSERT_EQ(normal.sim.activeAppliances().size(), changed.sim.activeAppliances().size());
            for (int i = 0; i < 3; ++i) {
                float const base = normal.sim.baseLoad(i);
                float expected = base * (c.factor - 1.0f);
                if (c.imbalance && i == 0) {
                    expected += 8000.0f;
                }
                float const diff = phasePower(rc.measurement.lines[i]) - phasePower(rn.measurement.lines[i]);
                EXPECT_NEAR(diff, expected, 0.05f + std::fabs(expected) * 1e-4f);
                EXPECT_FLOAT_EQ(rc.measurement.lines[i].powerFactor, rn.measurement.lines[i].powerFactor);
            }
        }
        EXPECT_TRUE(sawAppliance); // the comparison covered appliance loads too
    }
}

// "disconnect" gives 29 offline reports with zeros, then the reconnect and a reading on the
// 30th tick; the scenario name stays "normal".
TEST(EnergymeterSimulatorTest, ForcedDisconnectLastsThirtyTicks)
{
    Driven d;
    d.tick();
    LogCapture log;
    d.sim.setScenario("disconnect");
    EXPECT_EQ(d.sim.getScenario(), "normal");
    EXPECT_TRUE(d.sim.disconnected());
    for (int t = 1; t <= 29; ++t) {
        auto const r = d.tick();
        ASSERT_EQ(r.state, ConnectionStateE::Offline) << "tick " << t;
        ASSERT_EQ(r.measurement, Measurement());
    }
    EXPECT_FALSE(log.has("reconnected"));
    auto const r = d.tick();
    EXPECT_EQ(r.state, ConnectionStateE::Online);
    EXPECT_GT(r.measurement.totalPower, 0.0f);
    EXPECT_TRUE(log.has("EnergymeterSimulator: reconnected, next disconnect in "));
    EXPECT_FALSE(d.sim.disconnected());
}

// Random outages: after "reconnect" the next one starts at the 600th tick and lasts the logged
// 5 to 30 ticks, each with an offline report; the following one comes 60 to 600 ticks later.
TEST(EnergymeterSimulatorTest, RandomOutageCounts)
{
    Driven d;
    LogCapture log;
    for (int t = 1; t < 600; ++t) {
        ASSERT_EQ(d.tick().state, ConnectionStateE::Online) << "tick " << t;
    }
    ASSERT_EQ(d.tick().state, ConnectionStateE::Offline);
    int outage = 0;
    for (std::string const& m : log.messages()) {
        std::sscanf(m.c_str(), "EnergymeterSimulator: simulated disconnect for %ds", &outage);
    }
    ASSERT_GE(outage, 5);
    ASSERT_LE(outage, 30);
    int offline = 1;
    while (d.tick().state == ConnectionStateE::Offline) {
        ++offline;
        ASSERT_LE(offline, 30);
    }
    EXPECT_EQ(offline, outage);
    int next = 0;
    for (std::string const& m : log.messages()) {
        std::sscanf(m.c_str(), "EnergymeterSimulator: reconnected, next disconnect in %ds", &next);
    }
    EXPECT_GE(next, 60);
    EXPECT_LE(next, 600);
    int online = 1;
    while (d.tick().state == ConnectionStateE::Online) {
        ++online;
        ASSERT_LE(online, 600);
    }
    EXPECT_EQ(online, next); // the reconnecting tick and next - 1 more; the next outage's first tick is offline
}

// An unknown scenario is logged, cancels an active load scenario and leaves the name "normal".
TEST(EnergymeterSimulatorTest, UnknownScenarioFallsBackToNormal)
{
    Driven d;
    d.sim.setScenario("grid_overload");
    EXPECT_FLOAT_EQ(d.sim.loadFactor(), 4.0f);
    LogCapture log;
    d.sim.setScenario("meltdown");
    EXPECT_TRUE(log.hasMessage("EnergymeterSimulator: setting scenario to 'meltdown'"));
    EXPECT_TRUE(log.hasMessage("EnergymeterSimulator: unknown scenario 'meltdown'"));
    EXPECT_EQ(d.sim.getScenario(), "normal");
    EXPECT_FLOAT_EQ(d.sim.loadFactor(), 1.0f);
    EXPECT_EQ(d.sim.imbalancePhase(), -1);
}

// After a stop and a new start the energy goes on from where it was and no appliance runs.
TEST(EnergymeterSimulatorTest, RestartKeepsTheEnergy)
{
    TestClock clock;
    EnergymeterSimulator sim(UsageE::EnetMonitor, kSeed);
    CallbackLog calls;
    sim.setUserData(&calls);
    sim.setStatusCallback(&CallbackLog::record);
    ASSERT_EQ(sim.configureHardwareCustom(), ErrorE::Ok);
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() >= 2; }));
    for (std::size_t n = 3; n <= 6; ++n) {
        clock.advance(stl::time::Millis(1000));
        ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() >= n; }));
    }
    sim.deinitHardwareCustom();
    EXPECT_FALSE(sim.isRunning());
    EXPECT_TRUE(sim.activeAppliances().empty());
    float const before = sim.energy();
    EXPECT_GT(before, 0.0f);
    std::size_t const atStop = calls.count();
    ASSERT_EQ(sim.configureHardwareCustom(), ErrorE::Ok);
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() >= atStop + 2; }));
    sim.deinitHardwareCustom();
    auto const afterTick = calls.snapshot()[atStop + 1];
    EXPECT_GT(afterTick.measurement.totalEnergy, before);
    EXPECT_NEAR(afterTick.measurement.totalEnergy, before + afterTick.measurement.totalPower / 3600.0f, 1e-3f);
}

} // namespace
