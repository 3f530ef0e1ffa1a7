#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "log/logger.h"
#include "stl/atomic.h"
#include "stl/mutex.h"
#include "stl/runnable.h"
#include "stl/thread.h"

namespace {

class Counter;
using CounterWorker = void (*)(stl::RunnableBase::Params const*, Counter*);

// A service whose worker changes state that other threads read under its lock.
class Counter : public stl::Runnable<CounterWorker, Counter*> {
public:
    explicit Counter(char const* name) : Runnable(stl::String(name)) {}
    ~Counter() override { stop(); }
    void begin(CounterWorker worker) { start(worker, this); }

    long passes()
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        return m_passes;
    }

    static void count(stl::RunnableBase::Params const* params, Counter* self)
    {
        while (!params->stopRequested.load()) {
            {
                stl::LockGuard<stl::Mutex> lock(self->m_mutex);
                ++self->m_passes;
            }
            self->m_alive.store(true);
            stl::thread::sleepFor(1);
        }
    }

    stl::Atomic<bool> m_alive;

private:
    stl::Mutex m_mutex{stl::String("Counter")};
    long m_passes = 0; // guarded by m_mutex
};

std::atomic<bool> g_release{false};
std::atomic<bool> g_stubbornDone{false};

void ignoreStop(stl::RunnableBase::Params const* params, Counter*)
{
    while (!g_release.load()) {
        stl::thread::sleepFor(10);
    }
    g_stubbornDone = params->stopRequested.load();
}

class RunnableConcurrency : public ::testing::Test {
protected:
    // The process logger exists before any thread logs.
    void SetUp() override { logging::getLogger(); }
};

} // namespace

// running() may be read from any thread while the owner starts and stops its runnable; the
// worker's state is shared through the owner's lock and an stl::Atomic.
TEST_F(RunnableConcurrency, RunningReadWhileStartingAndStopping)
{
    Counter counter("counter");
    std::atomic<bool> done{false};
    std::atomic<long> runningSeen{0};
    stl::Thread observer([&] {
        while (!done.load()) {
            if (counter.running()) {
                runningSeen.fetch_add(1);
            }
            (void)counter.passes();
            (void)counter.m_alive.load();
            stl::thread::yield();
        }
    });
    for (int cycle = 0; cycle < 20; ++cycle) {
        counter.begin(&Counter::count);
        while (!counter.m_alive.load()) {
            stl::thread::sleepFor(1);
        }
        counter.stop();
        EXPECT_FALSE(counter.running());
        counter.m_alive.store(false);
    }
    done = true;
    observer.join();
    EXPECT_GE(counter.passes(), 20);
    EXPECT_GT(runningSeen.load(), 0);
}

// A detached worker goes on with its own stop request, raised, while the runnable starts a new
// worker and other threads read running(); the runnable may be destroyed before it ends.
TEST_F(RunnableConcurrency, DetachedWorkerKeepsItsOwnState)
{
    std::atomic<bool> done{false};
    // The detached worker logs its end after the test has seen it finish; the process logger must
    // outlive the exit of this test process for that.
    static auto* const keepLogger = new std::shared_ptr<spdlog::logger>(logging::getLogger());
    (void)keepLogger;
    {
        Counter counter("stubborn");
        stl::Thread observer([&] {
            while (!done.load()) {
                (void)counter.running();
                stl::thread::sleepFor(1);
            }
        });
        counter.begin(&ignoreStop);
        counter.stop(); // detaches after 5000 ms
        EXPECT_FALSE(counter.running());
        counter.begin(&Counter::count);
        while (!counter.m_alive.load()) {
            stl::thread::sleepFor(1);
        }
        counter.stop();
        done = true;
        observer.join();
    }
    g_release = true;
    while (!g_stubbornDone.load()) {
        stl::thread::sleepFor(10);
    }
    EXPECT_TRUE(g_stubbornDone.load());
}

// The mutex excludes: increments from many threads under the scope lock are all kept.
TEST_F(RunnableConcurrency, MutexKeepsEveryIncrement)
{
    stl::Mutex mutex;
    long total = 0;
    constexpr int kThreads = 8;
    constexpr int kIncrements = 10000;
    std::vector<stl::Thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kIncrements; ++i) {
                stl::LockGuard<stl::Mutex> lock(mutex);
                ++total;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(total, static_cast<long>(kThreads) * kIncrements);
}
