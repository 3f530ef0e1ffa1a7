#pragma once
// The code that pairs the station with the operator's cloud service: six decimal digits, valid
// while a 120 s window runs. The code is a secret: it never goes to the log.
//
// Not thread-safe: the device manager guards it with its lock.

#include "stl/string.h"
#include "stl/time.h"
#include "stl/timer.h"

namespace qelt {

class PairCodeGenerator {
public:
    static constexpr int64_t kWindowMs = 120000; // how long a code is accepted [ms]
    static constexpr std::size_t kCodeLength = 6;

    // No code, window not running.
    PairCodeGenerator();

    // A new code and a window that starts now.
    void activate();
    // Closes the window.
    void deactivate();
    // Whether the window still runs (polling it ends an expired one).
    bool active() const;
    // Replaces the code with a fresh one from the cryptographic generator.
    void renewPairCode();
    // Whether `code` is accepted: the window runs and the code matches (compared in constant
    // time). A match ends the window. `code` must not be null.
    bool check(char const* code);

    stl::String const& code() const { return m_code; }
    // Running flag as last polled, and the window's start.
    bool windowRunning() const { return m_window.isRunning(); }
    stl::time::TimeValue windowStart() const { return m_windowStart; }

private:
    stl::String m_code;
    stl::timer::Countdown m_window;
    stl::time::TimeValue m_windowStart; // monotonic
};

} // namespace qelt
