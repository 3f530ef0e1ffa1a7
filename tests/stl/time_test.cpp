#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "stl/time.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

using namespace stl::time;
using qelt::test::TestClock;

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

void pinTimeZone(char const* tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

// Central European time with its daylight-saving rule, independent of installed zone files.
constexpr char kCentralEurope[] = "CET-1CEST,M3.5.0,M10.5.0/3";

struct Fields {
    int64_t monthDay, month, year, hours, minutes, seconds, weekDay, yearDay;
};

void expectFields(DateTime const& dt, Fields const& f)
{
    EXPECT_TRUE(dt.valid());
    EXPECT_EQ(dt.monthDay(), f.monthDay);
    EXPECT_EQ(dt.month(), f.month);
    EXPECT_EQ(dt.year(), f.year);
    EXPECT_EQ(dt.hours(), f.hours);
    EXPECT_EQ(dt.minutes(), f.minutes);
    EXPECT_EQ(dt.seconds(), f.seconds);
    EXPECT_EQ(dt.weekDay(), f.weekDay);
    EXPECT_EQ(dt.yearDay(), f.yearDay);
}

} // namespace

// A view stores count x unit and reads the count divided by its unit, truncated toward zero.
TEST(TimeValue, ViewsConvertAndTruncateTowardZero)
{
    struct Case {
        TimeValue value;
        int64_t nanos, micros, millis, sec, mins, hours;
    };
    Case const cases[] = {
        {Millis(1500), 1500000000, 1500000, 1500, 1, 0, 0},
        {Sec(-1), -1000000000, -1000000, -1000, -1, 0, 0},
        {Nanos(1999999), 1999999, 1999, 1, 0, 0, 0},
        {Nanos(-1999999), -1999999, -1999, -1, 0, 0, 0},
        {Micros(7), 7000, 7, 0, 0, 0, 0},
        {Mins(90), 5400LL * kNsPerSecond, 5400000000LL, 5400000, 5400, 90, 1},
        {Hours(-2), -7200LL * kNsPerSecond, -7200000000LL, -7200000, -7200, -120, -2},
        {TimeValue(), 0, 0, 0, 0, 0, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value.value());
        EXPECT_EQ(c.value.value(), c.nanos);
        EXPECT_EQ(Nanos(c.value).value(), c.nanos);
        EXPECT_EQ(Micros(c.value).value(), c.micros);
        EXPECT_EQ(Millis(c.value).value(), c.millis);
        EXPECT_EQ(Sec(c.value).value(), c.sec);
        EXPECT_EQ(Mins(c.value).value(), c.mins);
        EXPECT_EQ(Hours(c.value).value(), c.hours);
    }
}

// Sums, differences and comparisons work on the nanosecond counts, whatever view built them.
TEST(TimeValue, ArithmeticAndComparisonAcrossViews)
{
    EXPECT_EQ(Sec(1) + Millis(500), Millis(1500));
    EXPECT_EQ(Millis(Sec(1) - Millis(1500)).value(), -500);
    EXPECT_TRUE(Sec(2) == Millis(2000));
    EXPECT_TRUE(Micros(1) != Nanos(999));
    EXPECT_TRUE(Millis(-1) < Nanos(0));
    EXPECT_TRUE(Hours(1) > Mins(59));
    EXPECT_TRUE(Mins(1) <= Sec(60));
    EXPECT_TRUE(Mins(1) >= Sec(60));
    Millis assigned;
    assigned = Sec(3);
    EXPECT_EQ(assigned.value(), 3000);
    EXPECT_EQ(Millis().value(), 0);
}

// A TimeValue is written as its nanosecond count; a view as its value and its unit.
TEST(TimeValue, TextForms)
{
    EXPECT_STREQ(stl::string::toString(TimeValue(1500000000)).c_str(), "1500000000");
    EXPECT_STREQ(stl::string::toString(Sec(Millis(1500))).c_str(), "1 s");
    EXPECT_STREQ(stl::string::toString(Nanos(7)).c_str(), "7 ns");
    EXPECT_STREQ(stl::string::toString(Micros(7)).c_str(), "7 us");
    EXPECT_STREQ(stl::string::toString(Millis(7)).c_str(), "7 ms");
    EXPECT_STREQ(stl::string::toString(Sec(-3)).c_str(), "-3 s");
    EXPECT_STREQ(stl::string::toString(Mins(7)).c_str(), "7 m");
    EXPECT_STREQ(stl::string::toString(Hours(7)).c_str(), "7 h");
}

// The uptime is the monotonic clock in whole milliseconds; setting the wall clock back moves
// only the UTC time stamp.
TEST(Clocks, UpTimeIsWholeMillisecondsOfTheMonotonicClock)
{
    TestClock clock(Sec(5) + Nanos(999999), Sec(TestClock::kDefaultUtcSec));
    EXPECT_EQ(getUpTime().value(), 5000);
    clock.advanceMonotonic(Nanos(1));
    EXPECT_EQ(getUpTime().value(), 5001);

    clock.setUtc(Sec(TestClock::kDefaultUtcSec - 3600));
    EXPECT_EQ(getUpTime().value(), 5001);
    EXPECT_EQ(getUTCTimestamp().value(), (TestClock::kDefaultUtcSec - 3600) * 1000);
}

// The UTC time stamp has whole-second resolution: two readings in one second are equal.
TEST(Clocks, UtcTimestampIsWholeSecondsTimesThousand)
{
    TestClock clock(Sec(1), Sec(TestClock::kDefaultUtcSec) + Millis(100));
    Millis const first = getUTCTimestamp();
    clock.advance(Millis(800));
    Millis const second = getUTCTimestamp();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.value(), TestClock::kDefaultUtcSec * 1000);
    clock.advance(Millis(100));
    EXPECT_EQ(getUTCTimestamp().value(), (TestClock::kDefaultUtcSec + 1) * 1000);
}

// Without a replaced source the clocks read the system: the UTC stamp lies between two readings
// of time(), and the uptime never decreases.
TEST(Clocks, SystemSourceAfterReset)
{
    {
        TestClock clock;
        EXPECT_EQ(getUTCTimestamp().value(), TestClock::kDefaultUtcSec * 1000);
    }
    int64_t const before = static_cast<int64_t>(::time(nullptr)) * 1000;
    int64_t const stamp = getUTCTimestamp().value();
    int64_t const after = static_cast<int64_t>(::time(nullptr)) * 1000;
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(stamp % 1000, 0);

    Millis previous = getUpTime();
    for (int i = 0; i < 1000; ++i) {
        Millis const now = getUpTime();
        EXPECT_GE(now, previous);
        previous = now;
    }
}

// DateTime() breaks the wall clock down in the local zone; Monday is weekday 0, Sunday 6.
TEST(DateTimeNow, LocalBreakdownInPinnedZone)
{
    struct Case {
        char const* tz;
        int64_t utcSec;
        Fields local;
        bool dst;
    };
    Case const cases[] = {
        // Monday 2026-03-09 08:05:03 UTC.
        {"UTC0", 1773043503, {9, 3, 2026, 8, 5, 3, 0, 67}, false},
        // Sunday 2026-03-08 23:30 UTC is already Monday 00:30 in Central Europe (winter time).
        {kCentralEurope, 1773012600, {9, 3, 2026, 0, 30, 0, 0, 67}, false},
        // Sunday 2026-07-05 10:00 UTC is 12:00 summer time.
        {kCentralEurope, 1783245600, {5, 7, 2026, 12, 0, 0, 6, 185}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.utcSec);
        pinTimeZone(c.tz);
        TestClock clock(Sec(1), Sec(c.utcSec) + Millis(999));
        DateTime const now;
        expectFields(now, c.local);
        EXPECT_EQ(now.isDayLightSavingTime(), c.dst);
        EXPECT_EQ(now.utcTimestamp(), c.utcSec);
    }
}

// The UTC breakdown gives every field, Monday as weekday 0 and no daylight saving.
TEST(DateTimeUtc, BreakdownTable)
{
    struct Case {
        int64_t utcSec;
        Fields f;
    };
    Case const cases[] = {
        {0, {1, 1, 1970, 0, 0, 0, 3, 0}},                    // Thursday
        {1709208000, {29, 2, 2024, 12, 0, 0, 3, 59}},        // leap day, Thursday
        {1772971200, {8, 3, 2026, 12, 0, 0, 6, 66}},         // Sunday
        {1773014400, {9, 3, 2026, 0, 0, 0, 0, 67}},          // Monday midnight
    };
    pinTimeZone(kCentralEurope);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.utcSec);
        DateTime out(1, 1, 2000, 0, 0, 0, 0);
        EXPECT_TRUE(DateTime::utcTimestampToTime(c.utcSec, out));
        expectFields(out, c.f);
        EXPECT_FALSE(out.isDayLightSavingTime());
        EXPECT_EQ(out.utcTimestamp(), c.utcSec);
    }
}

// The zone table runs from -12:00 (row 0) over 0:00 (row 14) to +14:00 (row 37); beyond it 0.
TEST(DateTimeZone, OffsetTable)
{
    struct Case {
        uint32_t index;
        int64_t offsetSec;
    };
    Case const cases[] = {{0, -12 * 3600}, {3, -(9 * 3600 + 1800)}, {14, 0}, {15, 3600},
                          {23, 5 * 3600 + 45 * 60}, {35, 12 * 3600 + 45 * 60}, {37, 14 * 3600}, {38, 0}, {1000, 0}};
    for (auto const& c : cases) {
        EXPECT_EQ(DateTime::utcTimeZoneToMs(c.index), c.offsetSec) << c.index;
    }
}

// The millisecond constructor shifts the UTC time by the zone's offset and breaks it down in UTC.
TEST(DateTimeZone, ShiftedBreakdown)
{
    int64_t const utcMs = 1773043503LL * 1000; // Monday 2026-03-09 08:05:03 UTC
    struct Case {
        uint32_t index;
        Fields f;
    };
    Case const cases[] = {
        {14, {9, 3, 2026, 8, 5, 3, 0, 67}},
        {15, {9, 3, 2026, 9, 5, 3, 0, 67}},
        {0, {8, 3, 2026, 20, 5, 3, 6, 66}},   // -12:00: still Sunday
        {23, {9, 3, 2026, 13, 50, 3, 0, 67}}, // +5:45
        {38, {9, 3, 2026, 8, 5, 3, 0, 67}},   // beyond the table: no offset
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.index);
        expectFields(DateTime(Millis(utcMs), c.index), c.f);
    }
    EXPECT_FALSE(DateTime(Millis(0), 14).valid());
}

// A non-zero time smaller than the zone offset's magnitude is an invariant violation.
TEST(DateTimeZoneDeathTest, TimeSmallerThanOffsetEndsProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(DateTime(Millis(1000), 0), ::testing::ExitedWithCode(255), "");
}

// DateTime text is DD.MM.YYYY HH:MM:SS with zero padding; an invalid one is "<invalid>".
TEST(DateTimeText, ToString)
{
    EXPECT_STREQ(stl::string::toString(DateTime(9, 3, 2026, 8, 5, 3, 14)).c_str(), "09.03.2026 08:05:03");
    EXPECT_STREQ(stl::string::toString(DateTime(5, 3, 999, 7, 4, 9, 14)).c_str(), "05.03.0999 07:04:09");
    EXPECT_STREQ(stl::string::toString(DateTime(31, 12, 2026, 23, 59, 59, 14)).c_str(), "31.12.2026 23:59:59");
    EXPECT_STREQ(stl::string::toString(DateTime(Millis(0), 14)).c_str(), "<invalid>");
}

// Parsing accepts exactly the 19-character pattern (or 20 with a trailing 'Z') within the field
// ranges, without a month-length check; a refused text gives ok false, nothing consumed and the
// current local time.
TEST(DateTimeText, ParseTable)
{
    pinTimeZone("UTC0");
    TestClock clock; // Monday 2026-03-09 08:05:03 UTC
    struct Case {
        char const* text;
        bool ok;
        Fields f;
    };
    Fields const now{9, 3, 2026, 8, 5, 3, 0, 67};
    Case const cases[] = {
        {"31.02.2026 10:00:00", true, {31, 2, 2026, 10, 0, 0, 0, 0}},
        {"01.01.2026 00:00:00Z", true, {1, 1, 2026, 0, 0, 0, 0, 0}},
        {"09.03.9999 23:59:59", true, {9, 3, 9999, 23, 59, 59, 0, 0}},
        {"01.01.1970 00:00:00", true, {1, 1, 1970, 0, 0, 0, 0, 0}},
        {"1.02.2026 10:00:00", false, now},
        {"01.13.2026 10:00:00", false, now},
        {"01.00.2026 10:00:00", false, now},
        {"00.01.2026 10:00:00", false, now},
        {"32.01.2026 10:00:00", false, now},
        {"01.01.1969 00:00:00", false, now},
        {"01.01.2026 24:00:00", false, now},
        {"01.01.2026 00:60:00", false, now},
        {"01.01.2026 00:00:60", false, now},
        {"01.01.2026 00:00:00X", false, now},
        {"01.01.2026 00:00:00ZZ", false, now},
        {"01/01/2026 00:00:00", false, now},
        {"01.01.2026T00:00:00", false, now},
        {"01.01.2026 00-00:00", false, now},
        {"0a.01.2026 00:00:00", false, now},
        {"01.01.2026 +0:00:00", false, now},
        {"", false, now},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        bool ok = !c.ok;
        std::size_t consumed = 99;
        DateTime const dt = stl::string::stringTo<DateTime>(c.text, std::string(c.text).size(), ok, consumed);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(consumed, c.ok ? 19u : 0u);
        expectFields(dt, c.f);
        EXPECT_EQ(dt.utcTimestamp(), c.ok ? 0 : TestClock::kDefaultUtcSec);
        EXPECT_FALSE(dt.isDayLightSavingTime());
    }
}

// The text form parses back to the same fields.
TEST(DateTimeText, RoundTrip)
{
    DateTime const original(7, 11, 2031, 19, 45, 8, 14);
    stl::String const text = stl::string::toString(original);
    bool ok = false;
    std::size_t consumed = 0;
    DateTime const parsed = stl::string::stringTo<DateTime>(text.c_str(), text.length(), ok, consumed);
    ASSERT_TRUE(ok);
    expectFields(parsed, {7, 11, 2031, 19, 45, 8, 0, 0});
}

class DateTimeSetters : public ::testing::Test {
protected:
    void SetUp() override { m_sink = std::make_unique<qelt::test::LogCapture>(spdlog::level::debug); }
    void TearDown() override { m_sink.reset(); }

    std::unique_ptr<qelt::test::LogCapture> m_sink;
};

// A setter accepts its field's range and changes that field only; outside it logs an error
// and changes nothing.
TEST_F(DateTimeSetters, RangesAndMessages)
{
    using Setter = void (DateTime::*)(int64_t);
    using Getter = int64_t (DateTime::*)() const;
    struct Case {
        Setter set;
        Getter get;
        int64_t value;
        char const* message; // nullptr: accepted
    };
    Case const cases[] = {
        {&DateTime::setSeconds, &DateTime::seconds, 0, nullptr},
        {&DateTime::setSeconds, &DateTime::seconds, 59, nullptr},
        {&DateTime::setSeconds, &DateTime::seconds, -1, "Invalid seconds value: -1"},
        {&DateTime::setSeconds, &DateTime::seconds, 60, "Seconds value out of range: 60"},
        {&DateTime::setMinutes, &DateTime::minutes, 59, nullptr},
        {&DateTime::setMinutes, &DateTime::minutes, -1, "Invalid minutes value: -1"},
        {&DateTime::setMinutes, &DateTime::minutes, 60, "Minutes value out of range: 60"},
        {&DateTime::setHours, &DateTime::hours, 23, nullptr},
        {&DateTime::setHours, &DateTime::hours, -1, "Invalid hours value: -1"},
        {&DateTime::setHours, &DateTime::hours, 24, "Hours value out of range: 24"},
        {&DateTime::setMonth, &DateTime::month, 1, nullptr},
        {&DateTime::setMonth, &DateTime::month, 12, nullptr},
        {&DateTime::setMonth, &DateTime::month, 0, "Invalid month value: 0"},
        {&DateTime::setMonth, &DateTime::month, 13, "Invalid month value: 13"},
        {&DateTime::setMonthDay, &DateTime::monthDay, 31, nullptr},
        {&DateTime::setMonthDay, &DateTime::monthDay, 0, "Invalid month day value: 0"},
        {&DateTime::setMonthDay, &DateTime::monthDay, 32, "Invalid month day value: 32"},
        {&DateTime::setYear, &DateTime::year, 1970, nullptr},
        {&DateTime::setYear, &DateTime::year, 9999999, nullptr},
        {&DateTime::setYear, &DateTime::year, 1969, "Invalid year value: 1969"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        DateTime dt(15, 6, 2026, 12, 30, 30, 14);
        DateTime const before = dt;
        std::size_t const logged = m_sink->messages().size();
        (dt.*c.set)(c.value);
        EXPECT_EQ((dt.*c.get)(), c.message == nullptr ? c.value : (before.*c.get)());
        auto const messages = m_sink->messages();
        if (c.message == nullptr) {
            EXPECT_EQ(messages.size(), logged);
        } else {
            ASSERT_EQ(messages.size(), logged + 1);
            EXPECT_EQ(messages.back(), c.message);
        }
        Getter const all[] = {&DateTime::seconds, &DateTime::minutes, &DateTime::hours, &DateTime::monthDay,
                              &DateTime::month,   &DateTime::year,    &DateTime::weekDay, &DateTime::utcTimestamp};
        for (Getter g : all) {
            if (g != c.get) {
                EXPECT_EQ((dt.*g)(), (before.*g)());
            }
        }
    }
}

// DateTime comparisons look at the timestamp alone.
TEST(DateTimeCompare, ByTimestampOnly)
{
    DateTime earlier(1, 1, 2000, 0, 0, 0, 0);
    DateTime later(1, 1, 2000, 0, 0, 0, 0);
    DateTime::utcTimestampToTime(1000, earlier);
    DateTime::utcTimestampToTime(2000, later);
    EXPECT_TRUE(earlier < later);
    EXPECT_TRUE(later > earlier);
    EXPECT_TRUE(earlier <= later);
    EXPECT_TRUE(later >= earlier);
    EXPECT_TRUE(earlier != later);
    // Different fields, both timestamp 0.
    EXPECT_TRUE(DateTime(1, 1, 2000, 0, 0, 0, 0) == DateTime(31, 12, 2030, 23, 59, 59, 5));
}
