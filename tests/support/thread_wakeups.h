#pragma once
// How often threads of this process wake: the context switches the kernel counts per thread
// (/proc/self/task/TID/status), for tests that hold an idle worker to sleeping until it has work.
//
//     auto const before = qelt::test::threadIds();
//     service.start();
//     auto const workers = qelt::test::newThreads(before);       // the service's own threads
//     ASSERT_TRUE(qelt::test::waitUntilAsleep(workers));
//     EXPECT_LE(qelt::test::wakeupsDuring(workers, std::chrono::milliseconds(500)), 2);
//
// A thread that sleeps is not switched; one that wakes 100 times a second is switched about 100
// times a second, however loaded the machine is.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <set>

namespace qelt::test {

// The ids of the threads of this process now.
std::set<pid_t> threadIds();
// The threads of this process that are not in `before`.
std::set<pid_t> newThreads(std::set<pid_t> const& before);
// Voluntary and involuntary context switches of one thread of this process so far; -1 once it
// has ended.
long long contextSwitches(pid_t tid);
// Voluntary context switches of one thread so far: how often it went to sleep, leaving out the
// times a loaded machine took the processor from it; -1 once it has ended.
long long voluntarySwitches(pid_t tid);
// Waits (at most 5 s) until every thread of `tids` is blocked; false when one never is.
bool waitUntilAsleep(std::set<pid_t> const& tids);
// Context switches of the threads of `tids` over `window` of real time, summed.
long long wakeupsDuring(std::set<pid_t> const& tids, std::chrono::milliseconds window);
// Context switches of every thread of this process over `window` of real time; threads that
// ended meanwhile are left out.
std::map<pid_t, long long> wakeupsOfEachThread(std::chrono::milliseconds window);
// How long the calling thread has waited for a processor so far: the time it was ready to run but
// not running (/proc/thread-self/schedstat), which is the machine's load and not the code's doing;
// zero where the kernel does not tell.
std::chrono::nanoseconds processorWait();

} // namespace qelt::test
