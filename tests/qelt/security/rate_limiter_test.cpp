#include "qelt/security/rate_limiter.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "support/test_clock.h"

namespace {

using qelt::security::RateLimiter;
using stl::time::Millis;
using stl::time::Nanos;

constexpr char kClient[] = "127.0.0.2";

// Takes `count` requests from `address` and says how many were allowed.
int allowedOf(RateLimiter& limiter, char const* address, int count)
{
    int allowed = 0;
    for (int i = 0; i < count; ++i) {
        uint32_t retry = 0;
        if (limiter.allow(address, retry)) {
            ++allowed;
        }
    }
    return allowed;
}

// A new client has a full bucket of 10: ten requests at once pass, the eleventh waits one token
// time at 1 token/s.
TEST(RateLimiterTest, NewClientGetsFullBurstThenWaitsOneTokenTime)
{
    qelt::test::TestClock clock;
    RateLimiter& limiter = RateLimiter::instance();
    EXPECT_EQ(allowedOf(limiter, kClient, 10), 10);
    uint32_t retry = 0;
    EXPECT_FALSE(limiter.allow(kClient, retry));
    EXPECT_EQ(retry, 1000u);
}

// A refused request takes no token: after the given delay the client is let through.
TEST(RateLimiterTest, RefusedRequestKeepsTheTokensForTheRetry)
{
    qelt::test::TestClock clock;
    RateLimiter& limiter = RateLimiter::instance();
    ASSERT_EQ(allowedOf(limiter, kClient, 10), 10);
    uint32_t retry = 0;
    ASSERT_FALSE(limiter.allow(kClient, retry));
    ASSERT_FALSE(limiter.allow(kClient, retry));
    clock.advance(Millis(retry));
    EXPECT_TRUE(limiter.allow(kClient, retry));
    EXPECT_FALSE(limiter.allow(kClient, retry));
}

// The delay is the time to the next whole token at the refill rate, rounded to the nearest
// millisecond, and never 0.
TEST(RateLimiterTest, RetryDelayIsTimeToTheNextWholeToken)
{
    struct Case {
        int64_t sinceEmptyNs; // time after the bucket ran empty [ns]
        uint32_t retryMs;     // [ms] at 1 token/s
    };
    Case const cases[] = {
        {0, 1000},
        {500000000, 500},       // half a token
        {250000000, 750},
        {999999500, 1},         // 0.0005 ms short of a token rounds to 0: reported as 1
        {999000000, 1},
    };
    qelt::test::TestClock clock;
    RateLimiter& limiter = RateLimiter::instance();
    for (Case const& c : cases) {
        char const* address = "192.0.2.7";
        uint32_t retry = 0;
        // Empty the bucket, whatever earlier rows left in it.
        clock.advance(stl::time::Sec(100));
        ASSERT_EQ(allowedOf(limiter, address, 10), 10);
        clock.advance(Nanos(c.sinceEmptyNs));
        ASSERT_FALSE(limiter.allow(address, retry)) << c.sinceEmptyNs;
        EXPECT_EQ(retry, c.retryMs) << c.sinceEmptyNs;
    }
}

// Loopback clients, also an IPv4 loopback client seen on a dual-stack socket, are never limited
// and leave no bucket behind.
TEST(RateLimiterTest, ExemptAddressesAreNeverLimited)
{
    qelt::test::TestClock clock;
    RateLimiter& limiter = RateLimiter::instance();
    limiter.addExemption("127.0.0.1");
    limiter.addExemption("::1");
    for (char const* address : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
        uint32_t retry = 77;
        EXPECT_EQ(allowedOf(limiter, address, 100), 100) << address;
        EXPECT_TRUE(limiter.allow(address, retry));
        EXPECT_EQ(retry, 77u) << address;
    }
    EXPECT_EQ(limiter.bucketCount(), 0u);
    EXPECT_EQ(allowedOf(limiter, kClient, 11), 10);
}

// An IPv4 client on a dual-stack socket shares the bucket of its plain IPv4 address.
TEST(RateLimiterTest, MappedIpv4SharesTheBucketOfItsAddress)
{
    qelt::test::TestClock clock;
    RateLimiter& limiter = RateLimiter::instance();
    EXPECT_EQ(allowedOf(limiter, "::ffff:192.0.2.9", 5), 5);
    EXPECT_EQ(allowedOf(limiter, "192.0.2.9", 10), 5);
    EXPECT_EQ(limiter.bucketCount(), 1u);
}

// A new rate and burst: a full bucket of 10 is cut to 5 at its next refill and then earns
// 120/60 = 2 tokens per second.
TEST(RateLimiterTest, ReconfigureCutsFullBucketAndChangesTheRate)
{
    qelt::test::TestClock clock;
    RateLimiter& limiter = RateLimiter::instance();
    uint32_t retry = 0;
    ASSERT_TRUE(limiter.allow(kClient, retry));
    clock.advance(stl::time::Sec(5)); // full again: 10 tokens
    limiter.configure(120, 5);
    EXPECT_EQ(allowedOf(limiter, kClient, 20), 5);
    clock.advance(stl::time::Sec(1));
    EXPECT_EQ(allowedOf(limiter, kClient, 20), 2);
    EXPECT_FALSE(limiter.allow(kClient, retry));
    EXPECT_EQ(retry, 500u);
}

// Memory follows the active clients: buckets that have refilled completely are dropped, those
// still short of tokens stay.
TEST(RateLimiterTest, FullIdleBucketsAreDropped)
{
    qelt::test::TestClock clock;
    RateLimiter& limiter = RateLimiter::instance();
    for (int i = 0; i < 200; ++i) {
        std::string const address = "198.51.100." + std::to_string(i);
        uint32_t retry = 0;
        ASSERT_TRUE(limiter.allow(address.c_str(), retry));
    }
    EXPECT_EQ(limiter.bucketCount(), 200u);
    clock.advance(stl::time::Sec(120));
    ASSERT_EQ(allowedOf(limiter, kClient, 10), 10);
    EXPECT_EQ(limiter.bucketCount(), 1u);
    // A bucket still short of tokens survives the sweep: at 6 req/min an emptied bucket has
    // earned only 6.1 tokens 61 s later, so its client does not get a fresh burst of 10.
    limiter.configure(6, 10);
    clock.advance(stl::time::Sec(120));
    ASSERT_EQ(allowedOf(limiter, kClient, 10), 10);
    clock.advance(stl::time::Sec(61));
    ASSERT_EQ(allowedOf(limiter, "198.51.100.1", 1), 1);
    EXPECT_EQ(limiter.bucketCount(), 2u);
    EXPECT_EQ(allowedOf(limiter, kClient, 10), 6);
}

} // namespace
