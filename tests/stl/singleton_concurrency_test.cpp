#include "stl/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_constructions{0};

struct Service {
    Service() { g_constructions.fetch_add(1); }
    int value = 42;
};

// Concurrent first calls construct the one object exactly once and all see it fully built.
TEST(SingletonTest, ConstructedOnceUnderConcurrentFirstUse)
{
    std::atomic<bool> go{false};
    std::vector<Service*> seen(8, nullptr);
    std::vector<int> values(8, 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            Service& s = stl::Singleton<Service>::instance();
            seen[i] = &s;
            values[i] = s.value;
        });
    }
    go.store(true);
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(g_constructions.load(), 1);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i], &stl::Singleton<Service>::instance());
        EXPECT_EQ(values[i], 42);
    }
}

} // namespace
