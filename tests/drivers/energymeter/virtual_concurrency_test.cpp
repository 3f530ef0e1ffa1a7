#include "drivers/energymeter/virtual.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drivers/board/rs485_fixture.h"
#include "meter_peers.h"
#include "test_clock.h"

namespace {

using metertest::CallbackLog;
using qelt::test::TestClock;
using namespace stl::driver::energymeter;

// Scenario changes and reads from the owner's threads exclude the tick thread's step; every
// report is whole (online with power, or offline with zeros), and after the stop none comes.
TEST(EnergymeterSimulatorConcurrencyTest, ScenariosWhileTicking)
{
    TestClock clock;
    EnergymeterSimulator sim(UsageE::EnetMonitor, 7);
    CallbackLog calls;
    sim.setUserData(&calls);
    sim.setStatusCallback(&CallbackLog::record);
    ASSERT_EQ(sim.configureHardwareCustom(), stl::ErrorE::Ok);

    std::atomic<bool> go{true};
    std::thread ticker([&] {
        while (go) {
            clock.advance(stl::time::Millis(250));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread owner([&] {
        char const* const names[] = {"grid_overload", "disconnect", "low_power", "reconnect", "phase_imbalance", "x"};
        for (int i = 0; go; ++i) {
            sim.setScenario(names[i % 6]);
            stl::String const now = sim.getScenario();
            EXPECT_FALSE(now.empty());
            (void)sim.energy();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    EXPECT_TRUE(rs485test::waitFor([&] { return calls.count() >= 40; }, 5000));
    sim.deinitHardwareCustom();
    go = false;
    ticker.join();
    owner.join();

    std::size_t const atStop = calls.count();
    for (auto const& call : calls.snapshot()) {
        if (call.state == ConnectionStateE::Online) {
            EXPECT_GT(call.measurement.totalPower, 0.0f);
        } else {
            EXPECT_EQ(call.measurement, Measurement());
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(calls.count(), atStop);
}

} // namespace
