#pragma once
// What a bounded JSON parse costs beside the library's plain parse of the same text, in CPU time
// of the calling thread: load on the machine takes the CPU from both alike, so the ratio holds
// where a time limit would not. A parse linear in the text costs a few plain parses; one that
// walks the enclosing array after each of n objects costs hundreds of them at n = 65 536.

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

namespace qelt::test {

// `count` empty objects side by side in one array: "[{},{},…]", 3 bytes an object.
inline std::string siblingObjects(std::size_t count)
{
    std::string text = "[";
    text.reserve(3 * count + 1);
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "{}" : ",{}";
    }
    return text + "]";
}

inline double cpuSeconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double threadCpuSeconds() { return cpuSeconds(CLOCK_THREAD_CPUTIME_ID); }
// All threads of this process (the servers that tests start in it), not its child processes.
inline double processCpuSeconds() { return cpuSeconds(CLOCK_PROCESS_CPUTIME_ID); }

// One plain parse of `text`: the least of three runs [s of this thread's CPU].
inline double plainParseSeconds(std::string const& text)
{
    double plain = 1e9;
    for (int run = 0; run < 3; ++run) {
        double const start = threadCpuSeconds();
        {
            nlohmann::json const value = nlohmann::json::parse(text);
        }
        plain = std::min(plain, threadCpuSeconds() - start);
    }
    return std::max(plain, 1e-6);
}

// How many plain parses of `text` one call of `parse` costs: the least of three runs each. A run
// past `enough` plain parses ends the trial, so a slow parse is not waited for three times.
template <class Parse>
double costInPlainParses(std::string const& text, Parse&& parse, double enough = 100)
{
    double const plain = plainParseSeconds(text);
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        double const start = threadCpuSeconds();
        parse();
        best = std::min(best, (threadCpuSeconds() - start) / plain);
        if (best > enough) {
            break;
        }
    }
    return best;
}

} // namespace qelt::test
