#pragma once
// Waits for a condition that another thread makes true, looking every 5 ms, with a bound generous
// enough for a loaded machine; the condition's last value when the bound runs out.

#include <chrono>
#include <functional>
#include <thread>

namespace qelt::test {

inline bool waitFor(std::function<bool()> const& condition, std::chrono::seconds bound = std::chrono::seconds(15))
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

} // namespace qelt::test
