#include "stl/time.h"

#include <ctime>

namespace stl::time {

namespace {

std::atomic<ClockSource*> s_source{nullptr};

// Floor division, so that instants before the epoch fall into the second that holds them.
int64_t floorDiv(int64_t value, int64_t divisor)
{
    int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

} // namespace

TimeValue SystemClock::monotonic() const
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return TimeValue(static_cast<int64_t>(now.tv_sec) * kNsPerSec + now.tv_nsec);
}

TimeValue SystemClock::utc() const
{
    return Sec(static_cast<int64_t>(::time(nullptr)));
}

SystemClock& SystemClock::instance()
{
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock(TimeValue monotonicNow, TimeValue utcNow)
    : m_monotonicNs(monotonicNow.value()), m_utcNs(utcNow.value())
{
}

TimeValue ManualClock::monotonic() const
{
    return TimeValue(m_monotonicNs.load());
}

TimeValue ManualClock::utc() const
{
    return TimeValue(m_utcNs.load());
}

void ManualClock::setMonotonic(TimeValue now)
{
    m_monotonicNs.store(now.value());
}

void ManualClock::setUtc(TimeValue now)
{
    m_utcNs.store(now.value());
}

void ManualClock::advanceMonotonic(TimeValue step)
{
    m_monotonicNs.fetch_add(step.value());
}

void ManualClock::advanceUtc(TimeValue step)
{
    m_utcNs.fetch_add(step.value());
}

void ManualClock::advance(TimeValue step)
{
    advanceMonotonic(step);
    advanceUtc(step);
}

void setClockSource(ClockSource* source)
{
    s_source.store(source);
}

void resetClockSource()
{
    s_source.store(nullptr);
}

ClockSource& clockSource()
{
    ClockSource* source = s_source.load();
    return source != nullptr ? *source : SystemClock::instance();
}

Millis getUpTime()
{
    return Millis(floorDiv(clockSource().monotonic().value(), kNsPerMs));
}

Millis getUTCTimestamp()
{
    return Millis(floorDiv(clockSource().utc().value(), kNsPerSec) * 1000);
}

} // namespace stl::time
