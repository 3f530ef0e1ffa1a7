#include "stl/wakeup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/test_clock.h"

namespace {

using stl::Wakeup;

// A notification given while nobody waits is kept for the next wait; several count as one.
TEST(WakeupTest, NotificationWithoutWaiterIsKeptOnce)
{
    Wakeup wakeup;
    wakeup.notify();
    wakeup.notify();
    wakeup.notify();
    EXPECT_TRUE(wakeup.waitFor(10000));
    EXPECT_FALSE(wakeup.waitFor(0));
    EXPECT_FALSE(wakeup.waitFor(20)); // runs its time out
    wakeup.notify();
    wakeup.wait(); // returns: the notification was kept
    wakeup.notify();
    EXPECT_TRUE(wakeup.waitUntil(stl::time::getUpTime() + stl::time::Sec(60)));
}

// Another thread's notification ends a wait that would otherwise last a minute.
TEST(WakeupTest, NotificationEndsAWaitOfAnotherThread)
{
    Wakeup wakeup;
    std::atomic<int> ended{0};
    std::thread waiter([&] {
        ended = wakeup.waitFor(60000) ? 1 : -1;
    });
    wakeup.notify();
    waiter.join();
    EXPECT_EQ(ended.load(), 1);
}

// Under a test clock a wait for a time on the monotonic clock ends when the clock is moved to
// that time, reporting no notification; a deadline already reached does not wait.
TEST(WakeupTest, WaitUntilFollowsATestClock)
{
    qelt::test::TestClock clock;
    Wakeup wakeup;
    EXPECT_FALSE(wakeup.waitUntil(stl::time::getUpTime()));
    EXPECT_FALSE(wakeup.waitUntil(stl::time::getUpTime() - stl::time::Sec(1)));

    std::atomic<int> ended{0};
    stl::time::TimeValue const deadline = stl::time::getUpTime() + stl::time::Sec(60);
    std::thread waiter([&] {
        ended = wakeup.waitUntil(deadline) ? 1 : -1;
    });
    clock.advance(stl::time::Millis(59999));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ended.load(), 0) << "ended before its time";
    clock.advance(stl::time::Millis(1));
    waiter.join();
    EXPECT_EQ(ended.load(), -1);
}

} // namespace
