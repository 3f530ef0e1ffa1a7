// The limiter is asked from every HTTP worker thread at once: its buckets must count every token
// once.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/security/rate_limiter.h"
#include "support/test_clock.h"

namespace {

// With the clock standing still, 32 threads asking for one client get exactly the burst of 10
// tokens between them; exempt and other clients asked meanwhile are not affected.
TEST(RateLimiterConcurrency, ParallelRequestsShareOneBurst)
{
    qelt::test::TestClock clock;
    qelt::security::RateLimiter& limiter = qelt::security::RateLimiter::instance();
    limiter.addExemption("127.0.0.1");
    std::atomic<int> allowed{0};
    std::atomic<int> exemptAllowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 32; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                uint32_t retry = 0;
                if (limiter.allow("127.0.0.2", retry)) {
                    ++allowed;
                }
                if (limiter.allow("127.0.0.1", retry)) {
                    ++exemptAllowed;
                }
                std::string const own = "10.1.0." + std::to_string(t);
                limiter.allow(own.c_str(), retry);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(allowed.load(), 10);
    EXPECT_EQ(exemptAllowed.load(), 32 * 50);
    EXPECT_EQ(limiter.bucketCount(), 33u);
}

} // namespace
