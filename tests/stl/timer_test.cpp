#include <gtest/gtest.h>

#include "stl/timer.h"
#include "support/test_clock.h"

using namespace stl::time;
using stl::timer::Countdown;
using qelt::test::TestClock;

namespace {

// Starts each case on a whole millisecond of the monotonic clock.
class CountdownTest : public ::testing::Test {
protected:
    TestClock m_clock{Sec(1000), Sec(TestClock::kDefaultUtcSec)};
};

} // namespace

// A countdown runs while less than its duration has passed and expires exactly at it; the
// expiry is reported once.
TEST_F(CountdownTest, ExpiresExactlyAtDuration)
{
    Countdown countdown(Millis(10000));
    countdown.reset();
    m_clock.advance(Millis(9999));
    EXPECT_TRUE(countdown.isRunning());
    m_clock.advance(Millis(1) - Nanos(1));
    EXPECT_TRUE(countdown.isRunning());
    EXPECT_FALSE(countdown.isExpired());
    m_clock.advance(Nanos(1));
    EXPECT_FALSE(countdown.isRunning());
    EXPECT_TRUE(countdown.isExpired());
    EXPECT_FALSE(countdown.isExpired());
    EXPECT_EQ(countdown.elapsed(), Millis(10000));
}

// The check that ends the period records the elapsed time; later checks leave it.
TEST_F(CountdownTest, ElapsedStopsAtTheEndingCheck)
{
    Countdown countdown(Sec(60));
    countdown.reset();
    m_clock.advance(Sec(75));
    countdown.check();
    EXPECT_EQ(countdown.elapsed(), Sec(75));
    m_clock.advance(Sec(30));
    countdown.check();
    EXPECT_EQ(countdown.elapsed(), Sec(75));
    EXPECT_TRUE(countdown.isExpired());
}

// A countdown of zero expires on the first check after reset().
TEST_F(CountdownTest, ZeroDurationExpiresAtOnce)
{
    Countdown countdown(TimeValue(0));
    countdown.reset();
    EXPECT_TRUE(countdown.isExpired());
    EXPECT_FALSE(countdown.isRunning());
}

// A countdown that was never reset neither runs nor expires, and nothing elapses.
TEST_F(CountdownTest, NeverResetDoesNothing)
{
    Countdown countdown(Millis(100));
    m_clock.advance(Hours(1));
    EXPECT_FALSE(countdown.isExpired());
    EXPECT_FALSE(countdown.isRunning());
    EXPECT_EQ(countdown.elapsed(), TimeValue(0));
}

// stop() ends the period without an expiry and keeps the time up to the stop.
TEST_F(CountdownTest, StopKeepsElapsedWithoutExpiry)
{
    Countdown countdown(Millis(1000));
    countdown.reset();
    m_clock.advance(Millis(300));
    countdown.stop();
    EXPECT_EQ(countdown.elapsed(), Millis(300));
    m_clock.advance(Sec(10));
    countdown.check();
    EXPECT_EQ(countdown.elapsed(), Millis(300));
    EXPECT_FALSE(countdown.isRunning());
    EXPECT_FALSE(countdown.isExpired());
}

// An expiry nobody read survives reset(): the first isExpired() after it still reports it,
// while the new period runs.
TEST_F(CountdownTest, UnreadExpirySurvivesReset)
{
    Countdown countdown(Millis(500));
    countdown.reset();
    m_clock.advance(Millis(500));
    EXPECT_FALSE(countdown.isRunning()); // ends the period, latch unread
    countdown.reset();
    EXPECT_TRUE(countdown.isExpired());
    EXPECT_FALSE(countdown.isExpired());
    EXPECT_TRUE(countdown.isRunning());
}

// reset() while running starts a new full period from now.
TEST_F(CountdownTest, ResetRestartsFromNow)
{
    Countdown countdown(Millis(1000));
    countdown.reset();
    m_clock.advance(Millis(900));
    countdown.reset();
    m_clock.advance(Millis(900));
    EXPECT_TRUE(countdown.isRunning());
    m_clock.advance(Millis(100));
    EXPECT_TRUE(countdown.isExpired());
}

// The periodic loop (poll, act on expiry, reset) acts once per period: polling every 100 ms for
// 10 s with a 1 s period acts 10 times.
TEST_F(CountdownTest, PeriodicLoopActsOncePerPeriod)
{
    Countdown interval(Sec(1));
    interval.reset();
    int actions = 0;
    for (int pass = 0; pass < 100; ++pass) {
        m_clock.advance(Millis(100));
        if (interval.isExpired()) {
            ++actions;
            interval.reset();
        }
    }
    EXPECT_EQ(actions, 10);
}

// A copy is an independent countdown with the same state.
TEST_F(CountdownTest, CopyRunsIndependently)
{
    Countdown original(Millis(200));
    original.reset();
    m_clock.advance(Millis(100));
    Countdown copy = original;
    original.stop();
    m_clock.advance(Millis(100));
    EXPECT_TRUE(copy.isExpired());
    EXPECT_FALSE(original.isExpired());
}
