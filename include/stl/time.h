#pragma once
// Durations, points in time, the two clocks and local calendar time.
//
// A TimeValue is a signed count of nanoseconds. The unit views (Nanos ... Hours) are the same
// value built from and read in their unit, so a view goes wherever a TimeValue is expected:
//
//     stl::time::TimeValue timeout = stl::time::Sec(10);
//     stl::time::Millis(timeout).value();   // 10000
//
// Every clock read of the process (getUpTime, getUTCTimestamp, DateTime()) goes through one
// replaceable ClockSource. Tests install a ManualClock and advance it, so a 60 s expiry takes
// microseconds. Only the clocks are replaced: stl::thread::sleepFor still sleeps for real, so with
// a manual clock a wait measured by a Countdown ends only when the test advances the clock.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "stl/string.h"

namespace stl::time {

inline constexpr int64_t kNsPerUs = 1000;
inline constexpr int64_t kNsPerMs = 1000000;
inline constexpr int64_t kNsPerSec = 1000000000;
inline constexpr int64_t kNsPerMin = 60 * kNsPerSec;
inline constexpr int64_t kNsPerHour = 60 * kNsPerMin;

class TimeValue {
public:
    constexpr TimeValue() = default;
    constexpr explicit TimeValue(int64_t nanoseconds) : m_ns(nanoseconds) {}

    // The nanosecond count.
    constexpr int64_t value() const { return m_ns; }

    friend constexpr TimeValue operator+(TimeValue const& a, TimeValue const& b) { return TimeValue(a.m_ns + b.m_ns); }
    friend constexpr TimeValue operator-(TimeValue const& a, TimeValue const& b) { return TimeValue(a.m_ns - b.m_ns); }
    friend constexpr bool operator==(TimeValue const& a, TimeValue const& b) { return a.m_ns == b.m_ns; }
    friend constexpr bool operator!=(TimeValue const& a, TimeValue const& b) { return a.m_ns != b.m_ns; }
    friend constexpr bool operator<(TimeValue const& a, TimeValue const& b) { return a.m_ns < b.m_ns; }
    friend constexpr bool operator>(TimeValue const& a, TimeValue const& b) { return a.m_ns > b.m_ns; }
    friend constexpr bool operator<=(TimeValue const& a, TimeValue const& b) { return a.m_ns <= b.m_ns; }
    friend constexpr bool operator>=(TimeValue const& a, TimeValue const& b) { return a.m_ns >= b.m_ns; }

protected:
    int64_t m_ns = 0; // [ns]
};

// Each view stores n * its unit and reads the count divided by its unit, truncated toward zero. The
// range of a TimeValue is about +-292 years: fits(n) tells whether n units are in it; a count beyond
// saturates at the nearest end instead of overflowing. Callers that must refuse such a count check fits().
#define QELT_TIME_VIEW(Name, nsPerUnit)                                                                \
    class Name : public TimeValue {                                                                    \
    public:                                                                                            \
        static constexpr int64_t kMaxCount = INT64_MAX / (nsPerUnit);                                  \
        static constexpr int64_t kMinCount = INT64_MIN / (nsPerUnit);                                  \
        static constexpr bool fits(int64_t count) { return count >= kMinCount && count <= kMaxCount; } \
        constexpr Name() = default;                                                                    \
        constexpr explicit Name(int64_t count)                                                         \
            : TimeValue(count > kMaxCount   ? INT64_MAX                                                \
                        : count < kMinCount ? INT64_MIN                                                \
                                            : count * (nsPerUnit))                                     \
        {                                                                                              \
        }                                                                                              \
        constexpr Name(TimeValue const& other) : TimeValue(other) {}                                   \
        constexpr int64_t value() const { return m_ns / (nsPerUnit); }                                 \
    };

QELT_TIME_VIEW(Nanos, 1)
QELT_TIME_VIEW(Micros, kNsPerUs)
QELT_TIME_VIEW(Millis, kNsPerMs)
QELT_TIME_VIEW(Sec, kNsPerSec)
QELT_TIME_VIEW(Mins, kNsPerMin)
QELT_TIME_VIEW(Hours, kNsPerHour)

#undef QELT_TIME_VIEW

// The process-wide source of both clocks.
class ClockSource {
public:
    virtual ~ClockSource() = default;
    // Time since an arbitrary fixed point (boot); never goes backwards.
    virtual TimeValue monotonic() const = 0;
    // Wall-clock time since the Unix epoch, UTC.
    virtual TimeValue utc() const = 0;
};

// clock_gettime(CLOCK_MONOTONIC) and time(): the source unless a test installs another.
class SystemClock : public ClockSource {
public:
    TimeValue monotonic() const override;
    TimeValue utc() const override; // whole seconds
    static SystemClock& instance();
};

// A clock that moves only when told to; safe to set and read from several threads.
class ManualClock : public ClockSource {
public:
    explicit ManualClock(TimeValue monotonicNow = TimeValue(), TimeValue utcNow = TimeValue());

    TimeValue monotonic() const override;
    TimeValue utc() const override;

    void setMonotonic(TimeValue now);
    void setUtc(TimeValue now);
    void advanceMonotonic(TimeValue step);
    void advanceUtc(TimeValue step);
    // Both clocks move by the same step, as real time passing.
    void advance(TimeValue step);

private:
    std::atomic<int64_t> m_monotonicNs; // [ns]
    std::atomic<int64_t> m_utcNs;       // [ns] since the epoch
};

// Installs `source` for every clock read of the process; nullptr goes back to the system clock.
// The caller keeps `source` alive until it is replaced, and replaces it only while no other thread
// is reading the clocks (workers stopped).
void setClockSource(ClockSource* source);
void resetClockSource();
ClockSource& clockSource();

// Monotonic clock in whole milliseconds: the clock of every time-out.
Millis getUpTime();
// Wall clock in whole seconds since the epoch, times 1000: the clock of every stored time stamp.
Millis getUTCTimestamp();

// Local calendar time.
class DateTime {
public:
    // Number of rows of the zone-offset table.
    static constexpr uint32_t kZoneCount = 38;

    // The current local time: wall clock in whole seconds, broken down in the process's time zone.
    DateTime();
    // The fields as given, unchecked; timestamp, weekday, year day and daylight saving are 0.
    DateTime(int64_t monthDay, int64_t month, int64_t year, int64_t hours, int64_t minutes, int64_t seconds,
             uint32_t zoneIndex);
    // The UTC time shifted by the offset of table row zoneIndex (0 beyond the table) and broken
    // down in UTC; the timestamp holds the shifted whole seconds. Invalid when utcTime is 0.
    DateTime(Millis utcTime, uint32_t zoneIndex);

    DateTime(DateTime const&) = default;
    DateTime& operator=(DateTime const&) = default;

    // Breaks `seconds` since the epoch down in UTC into every field of `out`; returns true.
    static bool utcTimestampToTime(int64_t seconds, DateTime& out);
    // Offset of table row zoneIndex [s]; 0 beyond the table.
    static int64_t utcTimeZoneToMs(uint32_t zoneIndex);

    bool valid() const { return m_valid; }
    int64_t utcTimestamp() const { return m_timestamp; }
    int64_t seconds() const { return m_seconds; }
    int64_t minutes() const { return m_minutes; }
    int64_t hours() const { return m_hours; }
    int64_t monthDay() const { return m_monthDay; }
    int64_t month() const { return m_month; }
    int64_t year() const { return m_year; }
    int64_t weekDay() const { return m_weekDay; }
    int64_t yearDay() const { return m_yearDay; }
    bool isDayLightSavingTime() const { return m_dst != 0; }

    // Each changes its field only; a value out of range changes nothing and logs an error.
    void setSeconds(int64_t value);
    void setMinutes(int64_t value);
    void setHours(int64_t value);
    void setMonth(int64_t value);
    void setMonthDay(int64_t value);
    void setYear(int64_t value);

    // Order by timestamp alone.
    friend bool operator==(DateTime const& a, DateTime const& b) { return a.m_timestamp == b.m_timestamp; }
    friend bool operator!=(DateTime const& a, DateTime const& b) { return a.m_timestamp != b.m_timestamp; }
    friend bool operator<(DateTime const& a, DateTime const& b) { return a.m_timestamp < b.m_timestamp; }
    friend bool operator>(DateTime const& a, DateTime const& b) { return a.m_timestamp > b.m_timestamp; }
    friend bool operator<=(DateTime const& a, DateTime const& b) { return a.m_timestamp <= b.m_timestamp; }
    friend bool operator>=(DateTime const& a, DateTime const& b) { return a.m_timestamp >= b.m_timestamp; }

private:
    int64_t m_timestamp = 0;  // [s] since the epoch of the moment broken down
    uint32_t m_zoneIndex = 0; // row of the zone-offset table
    int64_t m_seconds = 0;
    int64_t m_minutes = 0;
    int64_t m_hours = 0;
    int64_t m_monthDay = 0; // 1..31
    int64_t m_month = 0;    // 1..12
    int64_t m_year = 0;     // full year
    int64_t m_weekDay = 0;  // 0 Monday .. 6 Sunday
    int64_t m_yearDay = 0;  // 0..365
    int64_t m_dst = 0;      // non-zero while daylight-saving time is in force
    bool m_valid = false;
};

} // namespace stl::time

namespace stl::string {

// The nanosecond count in decimal, without unit.
template <>
String toString<time::TimeValue>(time::TimeValue const& value);
// The view's value() in decimal and its unit: " ns", " us", " ms", " s", " m", " h".
template <>
String toString<time::Nanos>(time::Nanos const& value);
template <>
String toString<time::Micros>(time::Micros const& value);
template <>
String toString<time::Millis>(time::Millis const& value);
template <>
String toString<time::Sec>(time::Sec const& value);
template <>
String toString<time::Mins>(time::Mins const& value);
template <>
String toString<time::Hours>(time::Hours const& value);
// "DD.MM.YYYY HH:MM:SS", zero-padded; "<invalid>" for an invalid DateTime.
template <>
String toString<time::DateTime>(time::DateTime const& value);

// Parses exactly "DD.MM.YYYY HH:MM:SS" (19 bytes), optionally followed by 'Z' (20 bytes, of which
// 19 count as consumed). The result has timestamp, weekday, year day and daylight saving 0. On
// failure ok is false, consumed 0 and the result is the current local time.
template <>
time::DateTime stringTo<time::DateTime>(char const* text, std::size_t length, bool& ok, std::size_t& consumed);

} // namespace stl::string
