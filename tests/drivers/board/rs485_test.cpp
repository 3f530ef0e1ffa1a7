#include "drivers/board/rs485.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "log_capture.h"
#include "rs485_fixture.h"
#include "test_clock.h"
#include "thread_wakeups.h"

namespace {

using rs485test::EchoPlusDevice;
using rs485test::ScriptedSlave;
using rs485test::letPassesRun;
using rs485test::waitFor;
using stl::ErrorE;
using stl::driver::board::RS485;
using stl::driver::board::RS485SlaveBase;
using stl::driver::board::UARTConfig;
using qelt::test::HostRoot;
using qelt::test::LogCapture;
using qelt::test::SerialPty;
using qelt::test::TestClock;

UARTConfig const k9600{9600, 0, 0, 0};

class RS485Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.link("/dev/ttyUSB0", device.slavePath());
        auto const before = qelt::test::threadIds();
        ASSERT_TRUE(bus.start("/dev/ttyUSB0", k9600));
        worker = qelt::test::newThreads(before);
    }
    void TearDown() override { bus.stop(); }

    // Lets a serve in progress end (its next interval starts before it releases the bus), then
    // moves the test clock by `ms` and lets the worker notice.
    void advance(int64_t ms)
    {
        {
            stl::LockGuard<stl::Mutex> wait(bus.busLock());
        }
        clock.advance(stl::time::Millis(ms));
        letPassesRun();
    }

    TestClock clock;
    HostRoot root;
    SerialPty device;
    RS485 bus;
    std::set<pid_t> worker; // the bus's own thread
};

// A port that does not open leaves the bus not started.
TEST(RS485StartTest, PortThatDoesNotOpenFailsTheStart)
{
    HostRoot root;
    LogCapture log;
    RS485 bus;
    EXPECT_FALSE(bus.start("/dev/ttyUSB9", k9600));
    EXPECT_FALSE(bus.started());
    EXPECT_FALSE(bus.isAvailable());
    EXPECT_FALSE(bus.running());
    EXPECT_TRUE(log.hasMessage("Could not open serial port"));
}

// A slave is prepared at its first interval, configured at the next and polled from the one
// after; the poll is a real exchange with the device.
TEST_F(RS485Test, SlaveIsPreparedThenConfiguredThenPolledAtItsInterval)
{
    EchoPlusDevice echo(device);
    ScriptedSlave slave(bus, 1000, "a");
    slave.exchange = [](ScriptedSlave& s) { return rs485test::askOnce(s, 0x11); };
    LogCapture log;
    bus.attachSlave(&slave);
    EXPECT_TRUE(slave.attached());
    EXPECT_TRUE(log.hasMessage("RS485: Slave attached (total: 1)"));

    advance(999);
    EXPECT_EQ(slave.preSteps.load(), 0); // the first service comes one interval after attaching
    advance(1);
    ASSERT_TRUE(waitFor([&] { return slave.preSteps.load() == 1; }));
    letPassesRun();
    EXPECT_EQ(slave.configures.load(), 0);
    EXPECT_TRUE(slave.preStepDone());

    advance(1000);
    ASSERT_TRUE(waitFor([&] { return slave.configures.load() == 1; }));
    EXPECT_TRUE(slave.configured());
    EXPECT_EQ(slave.polls.load(), 0);
    EXPECT_TRUE(log.hasMessage("RS485: Slave configured"));

    for (int i = 1; i <= 3; ++i) {
        advance(1000);
        ASSERT_TRUE(waitFor([&] { return slave.polls.load() == i; }));
    }
    EXPECT_EQ(echo.requests.load(), 3);
    EXPECT_EQ(slave.preSteps.load(), 1);
    EXPECT_EQ(slave.configures.load(), 1);
    EXPECT_FALSE(log.has("RS485: Slave poll returned"));
}

// A configuration that keeps failing is retried (and logged) once per interval and the slave is
// never polled.
TEST_F(RS485Test, SlaveWhoseConfigurationFailsIsNeverPolled)
{
    ScriptedSlave slave(bus, 200, "a");
    slave.configureResult = ErrorE::Timeout;
    LogCapture log;
    bus.attachSlave(&slave);
    advance(200);
    ASSERT_TRUE(waitFor([&] { return slave.preSteps.load() == 1; }));
    for (int i = 1; i <= 4; ++i) {
        advance(200);
        ASSERT_TRUE(waitFor([&] { return slave.configures.load() == i; }));
    }
    letPassesRun();
    EXPECT_EQ(slave.polls.load(), 0);
    EXPECT_FALSE(slave.configured());
    EXPECT_EQ(log.countMessage("RS485: Slave config failed: Timeout"), 4u);
}

// A failing preparation is retried every interval; configuration waits for it.
TEST_F(RS485Test, FailingPreStepIsRetriedEveryInterval)
{
    ScriptedSlave slave(bus, 200, "a");
    slave.preStepResult = ErrorE::BusError;
    LogCapture log;
    bus.attachSlave(&slave);
    for (int i = 1; i <= 3; ++i) {
        advance(200);
        ASSERT_TRUE(waitFor([&] { return slave.preSteps.load() == i; }));
    }
    EXPECT_EQ(log.countMessage("RS485: Slave pre-step config failed: BusError"), 3u);
    EXPECT_EQ(slave.configures.load(), 0);
    slave.preStepResult = ErrorE::Ok;
    advance(200);
    ASSERT_TRUE(waitFor([&] { return slave.preSteps.load() == 4; }));
    advance(200);
    ASSERT_TRUE(waitFor([&] { return slave.configures.load() == 1; }));
}

// Each slave is served at its own interval: in 1000 ms a 200 ms slave is served five times, a
// 1000 ms slave once; a failing poll is logged and does not slow the other slave.
TEST_F(RS485Test, SlavesAreServedAtTheirOwnIntervals)
{
    ScriptedSlave slow(bus, 1000, "slow");
    ScriptedSlave fast(bus, 200, "fast");
    fast.pollResult = ErrorE::Timeout;
    LogCapture log;
    bus.attachSlave(&slow);
    bus.attachSlave(&fast);
    // Prepare and configure both (fast: 2 x 200 ms; slow: 2 x 1000 ms).
    ASSERT_TRUE(rs485test::advanceUntil(clock, 200, [&] { return slow.configured() && fast.configured(); }));
    // The pass that configured the slow slave may still serve the fast one, which is due at the
    // same time: count from the end of that pass.
    {
        stl::LockGuard<stl::Mutex> wait(bus.busLock());
    }
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    int const slowBefore = slow.polls.load();
    int const fastBefore = fast.polls.load();
    for (int i = 1; i <= 5; ++i) {
        advance(200);
        ASSERT_TRUE(waitFor([&] { return fast.polls.load() == fastBefore + i; }));
    }
    ASSERT_TRUE(waitFor([&] { return slow.polls.load() == slowBefore + 1; }));
    letPassesRun();
    EXPECT_EQ(slow.polls.load(), slowBefore + 1);
    EXPECT_EQ(fast.polls.load(), fastBefore + 5);
    EXPECT_TRUE(log.hasMessage("RS485: Slave poll returned: Timeout"));
}

// Attaching the same slave twice leaves one entry; a null slave is refused.
TEST_F(RS485Test, AttachingTwiceKeepsOneEntry)
{
    ScriptedSlave slave(bus, 1000, "a");
    LogCapture log;
    bus.attachSlave(&slave);
    bus.attachSlave(&slave);
    bus.attachSlave(nullptr);
    EXPECT_EQ(bus.slaveCount(), 1u);
    EXPECT_TRUE(log.hasMessage("RS485: Slave already attached"));
    EXPECT_TRUE(log.hasMessage("RS485: Cannot attach null slave"));
}

// A detached slave is removed by the worker (deinitHardware before onDetached) and never served
// again; attached again, it is polled without a new preparation or configuration.
TEST_F(RS485Test, DetachIsDoneByTheWorkerAndKeepsTheSlavePrepared)
{
    ScriptedSlave slave(bus, 200, "a");
    bus.attachSlave(&slave);
    ASSERT_TRUE(rs485test::advanceUntil(clock, 200, [&] { return slave.polls.load() == 1; }));
    LogCapture log;
    bus.detachSlave(&slave);
    EXPECT_TRUE(slave.detachPending() || !slave.attached());
    ASSERT_TRUE(waitFor([&] { return !slave.attached(); }));
    EXPECT_FALSE(slave.detachPending());
    EXPECT_EQ(bus.slaveCount(), 0u);
    EXPECT_TRUE(log.hasMessage("RS485: Slave detached (remaining: 0)"));
    std::vector<std::string> const calls = slave.calls();
    auto deinit = std::find(calls.begin(), calls.end(), "a:deinit");
    auto detached = std::find(calls.begin(), calls.end(), "a:detached");
    ASSERT_NE(deinit, calls.end());
    ASSERT_NE(detached, calls.end());
    EXPECT_LT(deinit, detached);

    advance(200);
    EXPECT_EQ(slave.polls.load(), 1);

    bus.attachSlave(&slave);
    advance(200);
    ASSERT_TRUE(waitFor([&] { return slave.polls.load() == 2; }));
    EXPECT_EQ(slave.preSteps.load(), 1);
    EXPECT_EQ(slave.configures.load(), 1);
}

// Stopping the bus detaches every slave without the per-slave log, a slave still pending detach
// included; their destructors then return at once.
TEST_F(RS485Test, StopDetachesAllSlaves)
{
    auto a = std::make_unique<ScriptedSlave>(bus, 200, "a");
    auto b = std::make_unique<ScriptedSlave>(bus, 100000, "b");
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    a->preStepHook = [&] {
        entered = true;
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    bus.attachSlave(a.get());
    bus.attachSlave(b.get());
    clock.advance(stl::time::Millis(200));
    ASSERT_TRUE(waitFor([&] { return entered.load(); })); // the worker is busy with a
    bus.detachSlave(b.get());                              // so b stays pending
    LogCapture log;
    std::thread stopper([this] { bus.stop(); });
    ASSERT_TRUE(waitFor([&] { return log.has("Stopping thread RS485"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    release = true;
    stopper.join();
    EXPECT_FALSE(a->attached());
    EXPECT_FALSE(b->attached());
    EXPECT_FALSE(b->detachPending());
    EXPECT_EQ(bus.slaveCount(), 0u);
    EXPECT_FALSE(bus.isAvailable());
    EXPECT_FALSE(bus.isOpen());
    EXPECT_FALSE(log.has("RS485: Slave detached"));
    EXPECT_TRUE(log.hasMessage("RS485 worker stopped"));
    std::vector<std::string> const calls = b->calls();
    EXPECT_EQ(calls, (std::vector<std::string>{"b:deinit", "b:detached"}));
    auto const before = std::chrono::steady_clock::now();
    a.reset();
    b.reset();
    // Far below the destructor's own wait for a worker: a loaded machine may hold this thread
    // for a while, but not for seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(RS485SlaveBase::kDetachWaitMs / 2));
}

// A device unplugged and plugged in again under the same path: the next poll's write reopens the
// port and the exchanges go on.
TEST_F(RS485Test, VanishedDeviceIsReopenedWhenItComesBack)
{
    ScriptedSlave slave(bus, 200, "a");
    auto echo = std::make_unique<EchoPlusDevice>(device);
    slave.exchange = [](ScriptedSlave& s) { return rs485test::askOnce(s, 0x22); };
    bus.attachSlave(&slave);
    ASSERT_TRUE(rs485test::advanceUntil(clock, 200, [&] { return slave.polls.load() == 1; }));
    ASSERT_TRUE(waitFor([&] { return echo->requests.load() == 1; }));

    echo.reset();
    device.hangUp();
    root.unlink("/dev/ttyUSB0");
    LogCapture log;
    advance(200);
    ASSERT_TRUE(waitFor([&] { return slave.polls.load() == 2; }));
    EXPECT_TRUE(waitFor([&] { return log.has("RS485: Slave poll returned: WriteError"); }));
    EXPECT_TRUE(waitFor([&] { return log.has("UART reopen: re-resolving \"/dev/ttyUSB0\""); }));

    device.plugIn();
    root.link("/dev/ttyUSB0", device.slavePath());
    echo = std::make_unique<EchoPlusDevice>(device);
    int const polls = slave.polls.load();
    advance(200);
    ASSERT_TRUE(waitFor([&] { return slave.polls.load() == polls + 1; }));
    ASSERT_TRUE(waitFor([&] { return echo->requests.load() == 1; }));
    EXPECT_TRUE(waitFor([&] { return bus.isOpen(); }));
}

// With real-time scheduling refused the worker says so and polls under the normal policy.
TEST(RS485SchedulingTest, WorkerPollsWhenRealTimeIsRefused)
{
    ASSERT_TRUE(rs485test::refuseRealTime());
    TestClock clock;
    HostRoot root;
    SerialPty device;
    root.link("/dev/ttyUSB0", device.slavePath());
    LogCapture log;
    RS485 bus;
    ASSERT_TRUE(bus.start("/dev/ttyUSB0", k9600));
    ScriptedSlave slave(bus, 100, "a");
    bus.attachSlave(&slave);
    ASSERT_TRUE(rs485test::advanceUntil(clock, 100, [&] { return slave.polls.load() >= 1; }));
    EXPECT_TRUE(log.has("RS485 worker: real-time scheduling failed (errno=1), using default priority"));
    bus.stop();
}

// Writes of a slave whose bus is not open fail, are counted process-wide and logged on the first
// and then every 64th failure; reads answer 0 without a log.
TEST(RS485SlaveWriteTest, FailedWritesAreLoggedEverySixtyFourth)
{
    RS485 bus; // never started: closed
    ScriptedSlave slave(bus, 1000, "a");
    LogCapture log;
    uint8_t const byte = 0x01;
    for (int i = 0; i < 65; ++i) {
        EXPECT_EQ(slave.write(&byte, 1), 0u);
    }
    EXPECT_EQ(RS485SlaveBase::writeFailureCount(), 65u);
    EXPECT_EQ(log.count("RS485 slave write: bus not open"), 2u);
    EXPECT_TRUE(log.hasMessage("RS485 slave write: bus not open (available=false, count=1)"));
    EXPECT_TRUE(log.hasMessage("RS485 slave write: bus not open (available=false, count=65)"));
    uint8_t in = 0;
    log.clear();
    EXPECT_EQ(slave.read(&in, 1), 0u);
    EXPECT_EQ(slave.available(), 0u);
    EXPECT_TRUE(log.messages().empty());
}

// A slave destroyed while attached to a bus whose worker never ran does not wait for ever: it
// leaves the bus at once and says so.
TEST(RS485SlaveLifetimeTest, DestructorDoesNotWaitForAWorkerThatDoesNotRun)
{
    RS485 bus;
    LogCapture log;
    auto const before = std::chrono::steady_clock::now();
    {
        stl::driver::board::RS485SlaveBase* raw = nullptr;
        struct Plain : RS485SlaveBase {
            explicit Plain(RS485& b) : RS485SlaveBase(b, stl::time::Millis(100)) {}
            ErrorE poll() override { return ErrorE::Ok; }
        };
        Plain slave(bus);
        raw = &slave;
        bus.attachSlave(raw);
        EXPECT_EQ(bus.slaveCount(), 1u);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(RS485SlaveBase::kDetachWaitMs / 2));
    EXPECT_EQ(bus.slaveCount(), 0u);
    EXPECT_TRUE(log.has("RS485: Slave destroyed on a bus without a running worker"));
}

} // namespace
