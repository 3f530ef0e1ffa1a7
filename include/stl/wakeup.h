#pragma once
// What a worker with nothing to do waits on: a notification from whoever gives it work or asks it
// to stop, or the end of a time. The runnable's sleeps (RunnableBase::Params) are built on it.
//
//     stl::Wakeup m_wakeup;
//     // worker:                                  // producer, any thread:
//     while (!m_stop.load()) {                    queue.push(job);
//         if (queue.empty()) {                    m_wakeup.notify();
//             m_wakeup.waitFor(60000);
//         }
//         ...
//     }
//
// A notification given while nobody waits is kept for the next wait, which then returns at once,
// so a worker that checks its work and then waits never misses one given in between. Several
// notifications before a wait count as one.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "stl/time.h"

namespace stl {

class Wakeup {
public:
    // Under a replaced clock source (a test clock, which moves in steps) waitUntil looks at the
    // clock this often [ms of real time].
    static constexpr int64_t kReplacedClockPollMs = 10;

    Wakeup() = default;
    Wakeup(Wakeup const&) = delete;
    Wakeup& operator=(Wakeup const&) = delete;

    // Ends the current wait, or else the next one.
    void notify();
    // Waits until notified or `milliseconds` of real time have passed (0 or less: does not wait);
    // true when a notification ended it (and is consumed).
    bool waitFor(int64_t milliseconds);
    // Waits until notified or the monotonic clock of stl::time (getUpTime) reaches `deadline`; true
    // when a notification ended it.
    bool waitUntil(time::TimeValue deadline);
    // Waits until notified.
    void wait();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_pending = false; // a notification not consumed yet
};

} // namespace stl
