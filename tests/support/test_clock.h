#pragma once
// A manual clock for tests: installed for the lifetime of the object, so every stl::time clock
// read of the process (time-outs, time stamps, local calendar time) follows the test.
//
//     qelt::test::TestClock clock;             // monotonic 1000 s, UTC 2026-03-09 08:05:03
//     countdown.reset();
//     clock.advance(stl::time::Sec(60));       // a 60 s expiry in microseconds
//
// Stop every worker that reads the clocks before the TestClock goes out of scope.

#include <cstdint>

#include "stl/time.h"

namespace qelt::test {

class TestClock {
public:
    // 2026-03-09 08:05:03 UTC, a Monday [s since the epoch].
    static constexpr int64_t kDefaultUtcSec = 1773043503;
    static constexpr int64_t kDefaultMonotonicSec = 1000;

    TestClock();
    TestClock(stl::time::TimeValue monotonicNow, stl::time::TimeValue utcNow);
    TestClock(TestClock const&) = delete;
    TestClock& operator=(TestClock const&) = delete;
    ~TestClock();

    // Both clocks, as real time passing.
    void advance(stl::time::TimeValue step) { m_clock.advance(step); }
    void advanceMonotonic(stl::time::TimeValue step) { m_clock.advanceMonotonic(step); }
    void setMonotonic(stl::time::TimeValue now) { m_clock.setMonotonic(now); }
    void setUtc(stl::time::TimeValue now) { m_clock.setUtc(now); }
    stl::time::ManualClock& clock() { return m_clock; }

private:
    stl::time::ManualClock m_clock;
};

} // namespace qelt::test
