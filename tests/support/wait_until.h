#pragma once
// Waiting in tests for a condition that another thread or process brings about, with a bound.

#include <chrono>
#include <functional>
#include <thread>

namespace qelt::test {

// Checks `condition` every 20 ms until it holds (true) or `limit` passed (false).
inline bool waitUntil(std::function<bool()> const& condition, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

} // namespace qelt::test
