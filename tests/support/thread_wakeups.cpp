#include "support/thread_wakeups.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qelt::test {

namespace {

std::string taskPath(pid_t tid)
{
    return "/proc/self/task/" + std::to_string(tid);
}

// The state letter of /proc/.../stat ('R' running, 'S' or 'D' blocked ...); 0 once it has ended.
char threadState(pid_t tid)
{
    std::ifstream in(taskPath(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold blanks: the state follows the last ')'.
    std::size_t const close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) {
        return 0;
    }
    return text[close + 2];
}

} // namespace

std::set<pid_t> threadIds()
{
    // A runtime that starts a helper thread of its own with the first new thread of the process
    // (ThreadSanitizer's) has started it before the first snapshot, so it is never taken for a
    // thread of the code under test.
    static bool const helpersStarted = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)helpersStarted;
    std::set<pid_t> ids;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
}

std::set<pid_t> newThreads(std::set<pid_t> const& before)
{
    std::set<pid_t> added;
    for (pid_t tid : threadIds()) {
        if (before.count(tid) == 0) {
            added.insert(tid);
        }
    }
    return added;
}

namespace {

// The sum of the named counters of a thread's status; -1 once it has ended.
long long statusCounters(pid_t tid, bool withInvoluntary)
{
    std::ifstream in(taskPath(tid) + "/status");
    if (!in) {
        return -1;
    }
    long long total = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            (withInvoluntary && line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)) {
            total += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return total;
}

} // namespace

long long contextSwitches(pid_t tid)
{
    return statusCounters(tid, true);
}

long long voluntarySwitches(pid_t tid)
{
    return statusCounters(tid, false);
}

bool waitUntilAsleep(std::set<pid_t> const& tids)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        bool asleep = true;
        for (pid_t tid : tids) {
            char const state = threadState(tid);
            asleep = asleep && (state == 'S' || state == 'D' || state == 0);
        }
        if (asleep) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

long long wakeupsDuring(std::set<pid_t> const& tids, std::chrono::milliseconds window)
{
    long long before = 0;
    for (pid_t tid : tids) {
        before += std::max(contextSwitches(tid), 0LL);
    }
    std::this_thread::sleep_for(window);
    long long after = 0;
    for (pid_t tid : tids) {
        after += std::max(contextSwitches(tid), 0LL);
    }
    return after - before;
}

std::map<pid_t, long long> wakeupsOfEachThread(std::chrono::milliseconds window)
{
    std::map<pid_t, long long> before;
    for (pid_t tid : threadIds()) {
        before[tid] = contextSwitches(tid);
    }
    std::this_thread::sleep_for(window);
    std::map<pid_t, long long> counted;
    for (auto const& [tid, first] : before) {
        long long const last = contextSwitches(tid);
        if (first >= 0 && last >= 0) {
            counted[tid] = last - first;
        }
    }
    return counted;
}

std::chrono::nanoseconds processorWait()
{
    // Time on the processor, time waiting in its run queue, time slices [ns, ns, count].
    std::ifstream in("/proc/thread-self/schedstat");
    long long running = 0;
    long long waiting = 0;
    if (!(in >> running >> waiting)) {
        return std::chrono::nanoseconds(0);
    }
    return std::chrono::nanoseconds(waiting);
}

} // namespace qelt::test
