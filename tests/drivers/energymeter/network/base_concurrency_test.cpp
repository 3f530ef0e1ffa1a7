#include "drivers/energymeter/network/base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../meter_peers.h"
#include "drivers/board/rs485_fixture.h"
#include "drivers/energymeter/shelly_3em.h"
#include "drivers/energymeter/shelly_3em_63_g3.h"
#include "log_capture.h"
#include "meter_server.h"
#include "test_clock.h"

namespace {

using metertest::CallbackLog;
using qelt::test::TestClock;
using stl::ErrorE;
using namespace stl::driver::energymeter;

// Shutdown must fit the station's budget: stop returns within 2 s while a request hangs, and no
// report follows it.
template <typename Meter>
void stopWhileTheMeterHangs(bool hangInConnect)
{
    TestClock clock;
    qelt::test::LogCapture log(spdlog::level::debug);
    metertest::SilentListener silent(hangInConnect);
    CallbackLog calls;
    Meter meter(UsageE::EnetMonitor, silent.address(), stl::time::Millis(1500));
    meter.setUserData(&calls);
    meter.setStatusCallback(&CallbackLog::record);
    ASSERT_EQ(meter.configureHardwareCustom(), ErrorE::Ok);
    ASSERT_TRUE(rs485test::waitFor([&] { return log.hasMessage("EnergymeterNetwork worker started."); }));
    clock.advance(stl::time::Millis(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(400)); // the update is waiting by now

    auto const start = std::chrono::steady_clock::now();
    meter.deinitHardwareCustom();
    auto const tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(tookMs, 2000);
    EXPECT_FALSE(meter.running());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_FALSE(log.has("HTTP request retry")); // the request was still waiting when stopped
}

TEST(NetworkMeterStopTest, FirstGenerationStopsWhileTheAnswerHangs)
{
    stopWhileTheMeterHangs<Shelly3EM_Network>(false);
}

TEST(NetworkMeterStopTest, G3StopsWhileTheAnswerHangs)
{
    stopWhileTheMeterHangs<Shelly3EM633G_Network>(false);
}

TEST(NetworkMeterStopTest, StopsWhileTheConnectHangs)
{
    stopWhileTheMeterHangs<Shelly3EM_Network>(true);
}

// A stop that cuts an update short after the meter was online neither reports nor logs the
// meter offline: nothing is known about it.
TEST(NetworkMeterStopTest, StopDuringASlowAnswerSaysNothingAboutTheMeter)
{
    TestClock clock;
    metertest::MeterServer server;
    server.answer(R"({"emeters":[{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1},)"
                  R"({"current":1,"voltage":230,"pf":1}],"total_power":690})");
    CallbackLog calls;
    qelt::test::LogCapture log;
    Shelly3EM_Network meter(UsageE::EnetMonitor, server.address(), stl::time::Millis(1500));
    meter.setUserData(&calls);
    meter.setStatusCallback(&CallbackLog::record);
    ASSERT_EQ(meter.configureHardwareCustom(), ErrorE::Ok);
    ASSERT_TRUE(rs485test::waitFor([&] { return log.hasMessage("EnergymeterNetwork worker started."); }));
    clock.advance(stl::time::Millis(1500));
    ASSERT_TRUE(rs485test::waitFor([&] { return meter.online(); }));
    server.slow(1500);
    clock.advance(stl::time::Millis(1500));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto const start = std::chrono::steady_clock::now();
    meter.deinitHardwareCustom();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count(),
              2000);
    EXPECT_EQ(calls.count(), 1u);
    EXPECT_FALSE(log.hasMessage("Energymeter OFFLINE"));
    EXPECT_FALSE(log.has("no response from device"));
}

// The owner destroys the driver right after the stop: a stop that comes while the worker sits in
// the status callback longer than the platform's usual stop wait (5 s) returns only after the
// callback has returned and the worker has ended.
TEST(NetworkMeterStopTest, StopWaitsForACallbackThatOutlastsThePlatformWait)
{
    struct SlowReceiver {
        static void record(Measurement, ConnectionStateE, void* self)
        {
            auto* receiver = static_cast<SlowReceiver*>(self);
            if (receiver->entered.exchange(true)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(6000));
            receiver->done = true;
        }
        std::atomic<bool> entered{false};
        std::atomic<bool> done{false};
    };
    TestClock clock;
    metertest::MeterServer server;
    server.answer(R"({"emeters":[{"current":1,"voltage":230,"pf":1}],"total_power":230})");
    qelt::test::LogCapture log;
    static SlowReceiver receiver; // outlives a worker that a faulty stop would leave behind
    Shelly3EM_Network meter(UsageE::EnetMonitor, server.address(), stl::time::Millis(1500));
    meter.setUserData(&receiver);
    meter.setStatusCallback(&SlowReceiver::record);
    ASSERT_EQ(meter.configureHardwareCustom(), ErrorE::Ok);
    ASSERT_TRUE(rs485test::waitFor([&] { return log.hasMessage("EnergymeterNetwork worker started."); }));
    clock.advance(stl::time::Millis(1500));
    ASSERT_TRUE(rs485test::waitFor([&] { return receiver.entered.load(); }, 10000));

    meter.deinitHardwareCustom();
    EXPECT_TRUE(receiver.done.load());
    EXPECT_FALSE(meter.running());
    EXPECT_FALSE(log.has("Detaching thread"));
    // A faulty stop left the worker inside the callback: let it finish before the meter goes.
    EXPECT_TRUE(rs485test::waitFor([&] { return receiver.done.load(); }, 10000));
    EXPECT_TRUE(rs485test::waitFor([&] { return log.has("Thread \"EnergymeterNetworkBase\" stopped."); }, 10000));
}

// Start and stop from the owner's thread while the worker polls a live meter; the reports keep
// arriving on the worker until the stop, none after it, and a new start works.
TEST(NetworkMeterStopTest, RepeatedStartAndStopWhilePolling)
{
    TestClock clock;
    metertest::MeterServer server;
    server.answer(R"({"emeters":[{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1},)"
                  R"({"current":1,"voltage":230,"pf":1}],"total_power":690})");
    CallbackLog calls;
    Shelly3EM_Network meter(UsageE::EnetMonitor, server.address(), stl::time::Millis(100));
    meter.setUserData(&calls);
    meter.setStatusCallback(&CallbackLog::record);
    std::atomic<bool> ticking{true};
    std::thread ticker([&] {
        while (ticking) {
            clock.advance(stl::time::Millis(50));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int round = 0; round < 3; ++round) {
        std::size_t const before = calls.count();
        ASSERT_EQ(meter.configureHardwareCustom(), ErrorE::Ok);
        EXPECT_TRUE(rs485test::waitFor([&] { return calls.count() >= before + 2; }));
        meter.deinitHardwareCustom();
        std::size_t const atStop = calls.count();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(calls.count(), atStop);
    }
    ticking = false;
    ticker.join();
    for (auto const& call : calls.snapshot()) {
        EXPECT_EQ(call.state, ConnectionStateE::Online);
        EXPECT_FLOAT_EQ(call.measurement.totalPower, 690.0f);
    }
}

} // namespace
