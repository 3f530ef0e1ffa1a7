#include <cstdint>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/cp/internal_id.h"

namespace {

using qelt::cp::InternalId;

// Threads drawing and reserving at once never receive the same identifier twice nor a reserved one, and
// every drawn identifier ends up held.
TEST(InternalIdConcurrencyTest, ConcurrentDrawsAreUnique)
{
    constexpr int kThreads = 8;
    constexpr int kDraws = 500;
    auto storedId = [](int thread, int i) { return InternalId(static_cast<uint32_t>(1000000u * (thread + 1) + i)); };
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kDraws; ++i) {
            InternalId::reserve(storedId(t, i));
        }
    }
    std::vector<std::vector<uint32_t>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &drawn, &storedId]() {
            for (int i = 0; i < kDraws; ++i) {
                drawn[t].push_back(InternalId::generate().value());
                // Another owner loading the same stored identifiers again.
                InternalId::reserve(storedId(t, i));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::unordered_set<uint32_t> all;
    for (auto const& values : drawn) {
        for (uint32_t value : values) {
            EXPECT_NE(value, 0u);
            bool const inStoredRange = value >= 1000000u && value < 1000000u * (kThreads + 1) &&
                                       value % 1000000u < static_cast<uint32_t>(kDraws);
            EXPECT_FALSE(inStoredRange) << "drew a reserved value: " << value;
            EXPECT_TRUE(all.insert(value).second) << "drawn twice: " << value;
        }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kDraws));
    stl::LockGuard<stl::Mutex> lock(InternalId::registryMutex());
    for (uint32_t value : all) {
        EXPECT_EQ(InternalId::registry().count(value), 1u);
    }
}

} // namespace
