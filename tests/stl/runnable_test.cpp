#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/logger.h"
#include "stl/runnable.h"
#include "stl/thread.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace {

class Probe;
using ProbeWorker = void (*)(stl::RunnableBase::Params const*, Probe*);

// An owner as the station's services are: it stops its runnable before its own state goes.
class Probe : public stl::Runnable<ProbeWorker, Probe*> {
public:
    explicit Probe(char const* name) : Runnable(stl::String(name)) {}
    ~Probe() override { stop(); }
    void begin(ProbeWorker worker) { start(worker, this); }

    std::atomic<int> m_passes{0};
    std::atomic<bool> m_sawStop{false};
};

void loopUntilStop(stl::RunnableBase::Params const* params, Probe* self)
{
    while (!params->stopRequested.load()) {
        self->m_passes.fetch_add(1);
        stl::thread::sleepFor(1);
    }
    self->m_sawStop = true;
}

void returnAtOnce(stl::RunnableBase::Params const*, Probe* self)
{
    self->m_passes.fetch_add(1);
}

void throwStd(stl::RunnableBase::Params const*, Probe*)
{
    throw std::runtime_error("boom");
}

void throwOther(stl::RunnableBase::Params const*, Probe*)
{
    throw 42;
}

// A worker that ignores its stop request until the test releases it. It touches only state that
// outlives every runnable: its own stop request and these globals.
std::atomic<bool> g_release{false};
std::atomic<bool> g_stubbornDone{false};
std::atomic<bool> g_stopStillRaised{false};

void ignoreStop(stl::RunnableBase::Params const* params, Probe*)
{
    while (!g_release.load()) {
        stl::thread::sleepFor(10);
    }
    stl::thread::sleepFor(50); // past the destruction of the runnable that let it go
    g_stopStillRaised = params->stopRequested.load();
    g_stubbornDone = true;
}

class RunnableTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = std::make_unique<qelt::test::LogCapture>(spdlog::level::debug); }

    std::unique_ptr<qelt::test::LogCapture> m_log;
};

} // namespace

// stop() on a runnable that never started only logs that nothing is joinable.
TEST_F(RunnableTest, StopWithoutStartChangesNothing)
{
    Probe probe("idle");
    probe.stop();
    EXPECT_EQ(m_log->countMessage("Stopping thread idle..."), 1);
    EXPECT_EQ(m_log->countMessage("Thread idle is not joinable"), 1);
    EXPECT_FALSE(probe.running());
}

// start() returns only once the worker runs, so a stop() right after it always reaches the
// worker, which ends through its stop request; the runnable can be started again each time.
TEST_F(RunnableTest, StopRightAfterStartReachesWorker)
{
    Probe probe("loop");
    constexpr int kCycles = 50;
    for (int i = 0; i < kCycles; ++i) {
        probe.m_sawStop = false;
        probe.begin(&loopUntilStop);
        EXPECT_TRUE(probe.running());
        probe.stop();
        EXPECT_FALSE(probe.running());
        EXPECT_TRUE(probe.m_sawStop.load());
    }
    EXPECT_EQ(m_log->countMessage("Thread loop stopped successfully"), kCycles);
    EXPECT_EQ(m_log->countMessage("Thread loop is not joinable"), 0);
    EXPECT_EQ(m_log->countMessage("Thread loop did not stop within 5000ms"), 0);
}

// One start and stop logs its life in order: created, started, stopping, stopped, success.
TEST_F(RunnableTest, LifecycleLogLines)
{
    Probe probe("loop");
    probe.begin(&loopUntilStop);
    probe.stop();
    long const created = m_log->indexOfMessage("Thread loop created!");
    long const started = m_log->indexOfMessage("Thread loop started!");
    long const stopping = m_log->indexOfMessage("Stopping thread loop...");
    long const ended = m_log->indexOfMessage("Thread \"loop\" stopped.");
    long const success = m_log->indexOfMessage("Thread loop stopped successfully");
    EXPECT_GE(created, 0);
    EXPECT_GE(started, 0);
    EXPECT_LT(started, stopping); // the thread reported in before start() returned
    EXPECT_LT(created, stopping);
    EXPECT_LT(stopping, ended);
    EXPECT_LT(ended, success);
}

// A worker that returns at once still lets start() return; the runnable stays started until
// stop(), which joins it.
TEST_F(RunnableTest, WorkerReturningAtOnce)
{
    Probe probe("quick");
    probe.begin(&returnAtOnce);
    EXPECT_TRUE(probe.waitForStop(5000));
    EXPECT_FALSE(probe.running());
    probe.stop();
    EXPECT_EQ(m_log->countMessage("Thread quick stopped successfully"), 1);
    probe.begin(&returnAtOnce);
    probe.stop();
    EXPECT_EQ(probe.m_passes.load(), 2);
}

// An exception escaping a worker is logged at critical level and ends only that worker.
TEST_F(RunnableTest, ExceptionEndsOnlyThatWorker)
{
    struct Case {
        ProbeWorker worker;
        char const* message;
    };
    Case const cases[] = {
        {&throwStd, "Thread thrower std exception occured: boom"},
        {&throwOther, "Thread thrower exception occured!"},
    };
    Probe other("other");
    other.begin(&loopUntilStop);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        Probe probe("thrower");
        std::size_t const before = m_log->messages().size();
        probe.begin(c.worker);
        ASSERT_TRUE(probe.waitForStop(5000));
        auto const lines = m_log->messages();
        std::vector<std::string> const mine(lines.begin() + static_cast<long>(before), lines.end());
        auto const critical = std::find(mine.begin(), mine.end(), c.message);
        auto const ended = std::find(mine.begin(), mine.end(), "Thread \"thrower\" stopped.");
        ASSERT_NE(critical, mine.end());
        ASSERT_NE(ended, mine.end());
        EXPECT_LT(critical - mine.begin(), ended - mine.begin());
        probe.stop();
        EXPECT_GE(m_log->countMessage("Thread thrower stopped successfully"), 1);
    }
    EXPECT_TRUE(other.running());
    other.stop();
    EXPECT_TRUE(other.m_sawStop.load());
}

// waitForStop on a worker that keeps running gives false and leaves it running.
TEST_F(RunnableTest, WaitForStopTimesOutOnRunningWorker)
{
    Probe probe("busy");
    probe.begin(&loopUntilStop);
    EXPECT_FALSE(probe.waitForStop(120));
    EXPECT_TRUE(probe.running());
    EXPECT_FALSE(probe.m_sawStop.load());
    probe.stop();
    EXPECT_TRUE(probe.m_sawStop.load());
}

// A worker that ignores its stop request is detached after 5000 ms with two warnings; the
// runnable counts as stopped and can start a new worker, which starts with a clear stop
// request. The detached worker keeps its own stop request, still raised, and may read it after
// the runnable is gone.
TEST_F(RunnableTest, StubbornWorkerDetachedAndOutlivesRunnable)
{
    // The detached worker logs its end after the test has seen it finish; the process logger must
    // outlive the exit of this test process for that.
    static auto* const keepLogger = new std::shared_ptr<spdlog::logger>(logging::getLogger());
    (void)keepLogger;
    {
        Probe probe("stubborn");
        probe.begin(&ignoreStop);
        probe.stop();
        EXPECT_EQ(m_log->countMessage("Thread stubborn did not stop within 5000ms"), 1);
        EXPECT_EQ(m_log->countMessage("Detaching thread stubborn to avoid deadlock"), 1);
        EXPECT_FALSE(probe.running());
        probe.stop();
        EXPECT_EQ(m_log->countMessage("Thread stubborn is not joinable"), 1);

        probe.begin(&loopUntilStop);
        EXPECT_TRUE(probe.running());
        EXPECT_FALSE(probe.waitForStop(100)); // its stop request is clear
        probe.stop();
        EXPECT_TRUE(probe.m_sawStop.load());
        EXPECT_FALSE(g_stubbornDone.load());
    }
    g_release = true;
    while (!g_stubbornDone.load()) {
        stl::thread::sleepFor(10);
    }
    EXPECT_TRUE(g_stopStillRaised.load());
}

namespace {

// A worker that sleeps through its Params for much longer than any stop may take, and counts the
// sleeps that ended without a stop request.
class Sleeper;
using SleeperWorker = void (*)(stl::RunnableBase::Params const*, Sleeper*);

class Sleeper : public stl::Runnable<SleeperWorker, Sleeper*> {
public:
    Sleeper() : Runnable(stl::String("sleeper")) {}
    ~Sleeper() override { stop(); }
    void begin(SleeperWorker worker) { start(worker, this); }

    // Sleeps of 60 s, one after the other.
    static void timed(stl::RunnableBase::Params const* params, Sleeper* self)
    {
        while (params->sleepFor(60000)) {
            self->m_woken.fetch_add(1);
        }
    }
    // Sleeps without a time limit.
    static void untimed(stl::RunnableBase::Params const* params, Sleeper* self)
    {
        while (params->sleep()) {
            self->m_woken.fetch_add(1);
        }
    }
    // Sleeps until 60 s later on the monotonic clock, again and again.
    static void untilDeadline(stl::RunnableBase::Params const* params, Sleeper* self)
    {
        for (;;) {
            auto const deadline = stl::time::getUpTime() + stl::time::Sec(60);
            self->m_deadlines.fetch_add(1);
            if (!params->sleepUntil(deadline)) {
                return;
            }
            self->m_woken.fetch_add(1);
        }
    }

    std::atomic<int> m_woken{0}; // sleeps that ended without a stop request
    std::atomic<int> m_deadlines{0}; // deadlines taken by untilDeadline
};

bool eventually(std::function<bool()> const& done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        stl::thread::sleepFor(1);
    }
    return true;
}

} // namespace

// A stop request ends a worker's sleep at once, whatever is left of it: the worker ends and is
// joined instead of being detached after the 5000 ms wait.
TEST_F(RunnableTest, StopEndsTheWorkersSleep)
{
    for (SleeperWorker worker : {&Sleeper::timed, &Sleeper::untimed, &Sleeper::untilDeadline}) {
        Sleeper sleeper;
        sleeper.begin(worker);
        sleeper.stop();
        EXPECT_FALSE(sleeper.running());
        EXPECT_EQ(sleeper.m_woken.load(), 0);
    }
    EXPECT_EQ(m_log->countMessage("Thread sleeper stopped successfully"), 3);
    EXPECT_EQ(m_log->countMessage("Thread sleeper did not stop within 5000ms"), 0);
}

// wake() ends the sleep early (the sleep reports no stop); one given while the worker is busy is
// kept for its next sleep, so work handed over between a look and a sleep is never missed.
TEST_F(RunnableTest, WakeEndsTheSleepOrTheNextOne)
{
    for (SleeperWorker worker : {&Sleeper::timed, &Sleeper::untimed, &Sleeper::untilDeadline}) {
        Sleeper sleeper;
        sleeper.begin(worker);
        for (int i = 1; i <= 3; ++i) {
            sleeper.wake();
            ASSERT_TRUE(eventually([&] { return sleeper.m_woken.load() >= i; }));
        }
        sleeper.stop();
        EXPECT_EQ(m_log->countMessage("Thread sleeper did not stop within 5000ms"), 0);
    }
}

// A sleep until a time on the monotonic clock follows a test clock: it ends once the clock is
// moved to that time, and not before.
TEST_F(RunnableTest, SleepUntilFollowsATestClock)
{
    qelt::test::TestClock clock;
    Sleeper sleeper;
    sleeper.begin(&Sleeper::untilDeadline);
    // The deadline is taken on the worker's thread: the clock moves only once it is.
    ASSERT_TRUE(eventually([&] { return sleeper.m_deadlines.load() == 1; }));
    clock.advance(stl::time::Millis(59999));
    stl::thread::sleepFor(100);
    EXPECT_EQ(sleeper.m_woken.load(), 0);
    clock.advance(stl::time::Millis(1));
    EXPECT_TRUE(eventually([&] { return sleeper.m_woken.load() == 1; }));
    sleeper.stop();
}

namespace {

std::atomic<bool> g_bareEnded{false};

class Bare;
using BareWorker = void (*)(stl::RunnableBase::Params const*, Bare*);

// An owner that leaves stopping to the runnable's destructor.
class Bare : public stl::Runnable<BareWorker, Bare*> {
public:
    Bare() : Runnable(stl::String("bare")) {}
    void begin() { start(&Bare::worker, this); }

private:
    static void worker(stl::RunnableBase::Params const* params, Bare*)
    {
        while (!params->stopRequested.load()) {
            stl::thread::sleepFor(1);
        }
        g_bareEnded = true;
    }
};

} // namespace

// Destroying a started runnable raises the stop request and joins the worker.
TEST_F(RunnableTest, DestructorStopsWorker)
{
    {
        Bare bare;
        bare.begin();
        EXPECT_TRUE(bare.running());
    }
    EXPECT_TRUE(g_bareEnded.load());
    EXPECT_EQ(m_log->countMessage("RunnableBase destructor: thread bare did not stop in time, detaching"), 0);
}

// An empty name shows as "<unnamed>" in the log lines.
TEST_F(RunnableTest, EmptyNameShownAsUnnamed)
{
    Probe probe("");
    probe.begin(&loopUntilStop);
    probe.stop();
    EXPECT_EQ(m_log->countMessage("Thread <unnamed> created!"), 1);
    EXPECT_EQ(m_log->countMessage("Thread <unnamed> stopped successfully"), 1);
}

// Starting without a worker, or while started, breaks an invariant and ends the process.
TEST(RunnableDeathTest, InvalidStartEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Probe probe("twice");
            probe.begin(&loopUntilStop);
            probe.begin(&loopUntilStop);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            Probe probe("none");
            probe.begin(nullptr);
        },
        ::testing::ExitedWithCode(255), "");
    EXPECT_EXIT(
        {
            Probe probe("ended");
            probe.begin(&returnAtOnce);
            probe.waitForStop(5000);
            probe.begin(&returnAtOnce); // still started until stop()
        },
        ::testing::ExitedWithCode(255), "");
}
