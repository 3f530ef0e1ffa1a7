#pragma once
// The polled timer behind every time-out and interval: the platform has no timer callbacks.
//
//     stl::timer::Countdown m_keepAlive{stl::time::Sec(30)};
//     m_keepAlive.reset();
//     ...                               // each pass of the worker loop:
//     if (m_keepAlive.isExpired()) {    // true once per expiry
//         sendKeepAlive();
//         m_keepAlive.reset();
//     }
//
// Times come from stl::time::getUpTime() (whole milliseconds, replaceable clock source).

#include "stl/time.h"

namespace stl::timer {

class Countdown {
public:
    // Not running, not expired.
    explicit Countdown(time::TimeValue duration);

    // Starts a new period from now; an expiry nobody has read yet stays latched.
    void reset();
    // While running: updates the elapsed time and ends the period once it reaches the duration.
    void check() const;
    // Ends the period without an expiry.
    void stop();

    bool isRunning() const;
    // Reports an expiry once: the latch is cleared by reading it.
    bool isExpired() const;

    // From the last reset() to the last check() of the period, or to stop().
    time::TimeValue elapsed() const { return m_elapsed; }
    time::TimeValue duration() const { return m_duration; }

private:
    mutable time::TimeValue m_elapsed;
    time::TimeValue m_startTime; // of the last reset()
    time::TimeValue m_markTime;  // of the last reset() or stop()
    time::TimeValue m_duration;
    mutable bool m_running = false;
    mutable bool m_expired = false;
};

} // namespace stl::timer
