#include "support/test_clock.h"

namespace qelt::test {

TestClock::TestClock() : TestClock(stl::time::Sec(kDefaultMonotonicSec), stl::time::Sec(kDefaultUtcSec)) {}

TestClock::TestClock(stl::time::TimeValue monotonicNow, stl::time::TimeValue utcNow) : m_clock(monotonicNow, utcNow)
{
    stl::time::setClockSource(&m_clock);
}

TestClock::~TestClock()
{
    stl::time::resetClockSource();
}

} // namespace qelt::test
