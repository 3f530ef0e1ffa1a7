#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "log/logger.h"

// The first use of the logger may come from several threads at once: all of them get the one
// logger, and nobody sees it half made.
TEST(LoggerConcurrency, FirstUseFromManyThreadsCreatesOneLogger)
{
    ASSERT_EQ(logging::s_logger, nullptr);
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<spdlog::logger*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            auto& logger = logging::getLogger();
            seen[static_cast<std::size_t>(i)] = logger.get();
            logger->debug("first use {}", i);
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* logger : seen) {
        EXPECT_NE(logger, nullptr);
        EXPECT_EQ(logger, logging::s_logger.get());
    }
}
