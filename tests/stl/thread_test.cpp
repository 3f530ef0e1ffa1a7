#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "log/logger.h"
#include "stl/atomic.h"
#include "stl/mutex.h"
#include "stl/process.h"
#include "stl/thread.h"
#include "support/log_capture.h"

namespace {

class ThreadTest : public ::testing::Test {
protected:
    void SetUp() override { m_log = std::make_unique<qelt::test::LogCapture>(spdlog::level::debug); }

    std::unique_ptr<qelt::test::LogCapture> m_log;
};

// Real elapsed time [ns], independent of any replaced clock source.
int64_t realNowNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void waitFor(std::atomic<bool> const& flag)
{
    while (!flag.load()) {
        stl::thread::sleepFor(1);
    }
}

// Outlive the test body: a detached thread may still read them.
std::atomic<bool> g_release{false};
std::atomic<bool> g_stuckEnded{false};

std::atomic<int> g_signals{0};
void countSignal(int)
{
    g_signals.fetch_add(1);
}

} // namespace

// A thread runs the callable with copies of its arguments; join waits for its end and empties it.
TEST_F(ThreadTest, RunsCallableWithArgumentsAndJoins)
{
    std::atomic<int> sum{0};
    std::string text = "abc";
    stl::Thread thread([&sum](int a, std::string s) { sum = a + static_cast<int>(s.size()); }, 39, text);
    EXPECT_TRUE(thread.joinable());
    thread.join();
    EXPECT_FALSE(thread.joinable());
    EXPECT_EQ(sum.load(), 42);
    thread.join();   // nothing held: nothing happens
    thread.detach();
}

// An empty thread object holds nothing; join and detach do nothing.
TEST_F(ThreadTest, EmptyThreadIgnoresJoinAndDetach)
{
    stl::Thread thread;
    EXPECT_FALSE(thread.joinable());
    thread.join();
    thread.detach();
    EXPECT_FALSE(thread.joinable());
}

// Moving transfers the thread and leaves the source empty; assigning onto a held thread detaches
// that one with a warning.
TEST_F(ThreadTest, MoveAssignmentDetachesReplacedThread)
{
    std::atomic<bool> release{false};
    std::atomic<bool> firstEnded{false};
    std::atomic<bool> secondRan{false};
    stl::Thread first([&] {
        waitFor(release);
        firstEnded = true;
    });
    stl::Thread second([&] { secondRan = true; });
    stl::Thread moved(std::move(second));
    EXPECT_FALSE(second.joinable());
    EXPECT_TRUE(moved.joinable());

    first = std::move(moved);
    EXPECT_TRUE(m_log->hasMessage("Thread move assignment: replacing joinable thread, detaching"));
    EXPECT_FALSE(moved.joinable());
    EXPECT_TRUE(first.joinable());
    first.join();
    EXPECT_TRUE(secondRan.load());

    release = true; // the detached first thread ends on its own
    waitFor(firstEnded);
}

// Destroying a thread object joins a thread that ends: its work is complete afterwards.
TEST_F(ThreadTest, DestructorJoinsFinishingThread)
{
    std::atomic<bool> done{false};
    {
        stl::Thread thread([&done] {
            stl::thread::sleepFor(100);
            done = true;
        });
    }
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(m_log->hasMessage("Thread destructor: join timed out, detaching thread"));
}

// A thread that does not end within 5 s of its object's destruction is detached with a warning.
TEST_F(ThreadTest, DestructorDetachesStuckThreadAfterDeadline)
{
    {
        stl::Thread thread([] {
            waitFor(g_release);
            g_stuckEnded = true;
        });
    }
    EXPECT_FALSE(g_stuckEnded.load());
    EXPECT_TRUE(m_log->hasMessage("Thread destructor: join timed out, detaching thread"));
    g_release = true;
    waitFor(g_stuckEnded);
}

// An exception escaping a thread's callable ends only that thread.
TEST_F(ThreadTest, ExceptionEndsOnlyThatThread)
{
    stl::Thread thrower([] { throw std::runtime_error("boom"); });
    thrower.join();
    EXPECT_TRUE(m_log->hasMessage("Thread std exception occured: boom"));
    std::atomic<bool> ran{false};
    stl::Thread next([&ran] { ran = true; });
    next.join();
    EXPECT_TRUE(ran.load());
}

// A sleep of zero or a negative time returns.
TEST(Sleep, NonPositiveReturns)
{
    stl::thread::sleepFor(0);
    stl::thread::sleepFor(-5);
    stl::thread::sleepForUs(-1);
    stl::thread::sleepForNs(INT64_MIN);
    stl::thread::delayForNs(-1);
    stl::thread::yield();
}

// Signals do not cut a sleep short: the full time passes.
TEST(Sleep, ResumesAfterSignals)
{
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: nanosleep returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, nullptr), 0);

    std::atomic<bool> done{false};
    std::atomic<int64_t> sleptNs{0};
    stl::Thread sleeper([&] {
        int64_t const begin = realNowNs();
        stl::thread::sleepFor(400);
        sleptNs = realNowNs() - begin;
        done = true;
    });
    // Sent to the process with this thread blocking it, so the sleeper takes every signal.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    while (!done.load()) {
        kill(getpid(), SIGUSR1);
        stl::thread::sleepFor(20);
    }
    sleeper.join();
    pthread_sigmask(SIG_UNBLOCK, &block, nullptr);
    EXPECT_GT(g_signals.load(), 0);
    EXPECT_GE(sleptNs.load(), 400LL * 1000000);
}

// The busy wait lasts at least the given time.
TEST(Sleep, DelayLastsAtLeastItsTime)
{
    int64_t const begin = realNowNs();
    stl::thread::delayForNs(2000000);
    EXPECT_GE(realNowNs() - begin, 2000000);
}

// tryLock on a mutex another thread holds returns false; once released it succeeds.
TEST(MutexTest, TryLockFailsWhileOtherThreadHolds)
{
    stl::Mutex mutex(stl::String("probe"));
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    stl::Thread holder([&] {
        mutex.lock();
        held = true;
        waitFor(release);
        mutex.unlock();
    });
    waitFor(held);
    EXPECT_FALSE(mutex.tryLock());
    release = true;
    holder.join();
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

// The scope lock goes through the virtual operations of any Lockable.
TEST(MutexTest, LockGuardUsesLockableInterface)
{
    struct Counting : stl::Lockable {
        void lock() override { ++locks; }
        bool tryLock() override { return false; }
        void unlock() override { ++unlocks; }
        int locks = 0;
        int unlocks = 0;
    } counting;
    {
        stl::LockGuard<stl::Mutex> guard(counting);
        EXPECT_EQ(counting.locks, 1);
        EXPECT_EQ(counting.unlocks, 0);
    }
    EXPECT_EQ(counting.unlocks, 1);

    stl::Mutex mutex;
    {
        stl::LockGuard<stl::Mutex> guard(mutex);
        EXPECT_FALSE(mutex.tryLock());
    }
    EXPECT_TRUE(mutex.tryLock());
    mutex.unlock();
}

// The atomic starts from its value and gives back what was stored.
TEST(AtomicTest, LoadGivesStoredValue)
{
    stl::Atomic<bool> flag;
    EXPECT_FALSE(flag.load());
    flag.store(true);
    EXPECT_TRUE(flag.load());
    stl::Atomic<bool> set(true);
    EXPECT_TRUE(set.load());
}

// The process id is the system's.
TEST(Process, PidIsTheSystems)
{
    EXPECT_EQ(stl::proces::getPid(), static_cast<int32_t>(getpid()));
}

namespace {
void announceExit()
{
    fputs("ordinary exit path\n", stderr);
}
} // namespace

// terminate ends the process through the ordinary exit path with the status's low byte.
TEST(ProcessDeathTest, TerminateExitsWithLowByte)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int32_t status;
        int exitCode;
    };
    Case const cases[] = {{-1, 255}, {0, 0}, {3, 3}, {263, 7}};
    for (auto const& c : cases) {
        EXPECT_EXIT(
            {
                std::atexit(announceExit);
                stl::proces::terminate(c.status);
            },
            ::testing::ExitedWithCode(c.exitCode), "ordinary exit path")
            << c.status;
    }
}

// A panic writes its banner and a line feed to standard output and then never returns.
TEST(Process, PanicWritesBannerAndHangs)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t const child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        stl::proces::panic();
    }
    close(fds[1]);
    std::string text;
    std::string const expected = "*** SYSTEM PANICKED! ***\n";
    char buffer[64];
    while (text.size() < expected.size()) {
        ssize_t const n = read(fds[0], buffer, sizeof(buffer));
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(text, expected);
    // Still alive: it sleeps for ever.
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    close(fds[0]);
}
