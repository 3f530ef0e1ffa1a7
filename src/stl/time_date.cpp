#include <ctime>

#include "log/logger.h"
#include "stl/assert.h"
#include "stl/time.h"

namespace stl::time {

namespace {

// UTC offsets in use [s], from -12:00 to +14:00.
constexpr int64_t kZoneOffsets[DateTime::kZoneCount] = {
    -43200, -39600, -36000, -34200, -32400, -28800, -25200, -21600, -18000, -14400,
    -12600, -10800, -7200,  -3600,  0,      3600,   7200,   10800,  12600,  14400,
    16200,  18000,  19800,  20700,  21600,  23400,  25200,  28800,  31500,  32400,
    34200,  36000,  37800,  39600,  43200,  45900,  46800,  50400,
};
constexpr int64_t kMinZoneOffset = -43200;
constexpr int64_t kMaxZoneOffset = 50400;

int64_t mondayFirst(int sundayFirstWeekDay)
{
    return (sundayFirstWeekDay + 6) % 7;
}

int64_t wholeSeconds(TimeValue const& t)
{
    int64_t const ns = t.value();
    return ns >= 0 ? ns / kNsPerSec : -((-ns + kNsPerSec - 1) / kNsPerSec);
}

} // namespace

DateTime::DateTime()
{
    int64_t const now = wholeSeconds(clockSource().utc());
    time_t const t = static_cast<time_t>(now);
    tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        return;
    }
    m_timestamp = now;
    m_seconds = local.tm_sec;
    m_minutes = local.tm_min;
    m_hours = local.tm_hour;
    m_monthDay = local.tm_mday;
    m_month = local.tm_mon + 1;
    m_year = local.tm_year + 1900;
    m_weekDay = mondayFirst(local.tm_wday);
    m_yearDay = local.tm_yday;
    m_dst = local.tm_isdst > 0 ? local.tm_isdst : 0;
    m_valid = true;
}

DateTime::DateTime(int64_t monthDay, int64_t month, int64_t year, int64_t hours, int64_t minutes, int64_t seconds,
                   uint32_t zoneIndex)
    : m_zoneIndex(zoneIndex),
      m_seconds(seconds),
      m_minutes(minutes),
      m_hours(hours),
      m_monthDay(monthDay),
      m_month(month),
      m_year(year),
      m_valid(true)
{
}

DateTime::DateTime(Millis utcTime, uint32_t zoneIndex) : m_zoneIndex(zoneIndex)
{
    int64_t const offset = utcTimeZoneToMs(zoneIndex);
    int64_t const utcSeconds = wholeSeconds(utcTime);
    int64_t const magnitude = offset < 0 ? -offset : offset;
    STL_ASSERT(utcTime.value() == 0 || utcSeconds >= magnitude);
    if (utcTime.value() == 0 || offset < kMinZoneOffset || offset > kMaxZoneOffset) {
        return;
    }
    utcTimestampToTime(utcSeconds + offset, *this);
    m_zoneIndex = zoneIndex;
}

bool DateTime::utcTimestampToTime(int64_t seconds, DateTime& out)
{
    time_t const t = static_cast<time_t>(seconds);
    tm utc{};
    gmtime_r(&t, &utc);
    out.m_timestamp = seconds;
    out.m_seconds = utc.tm_sec;
    out.m_minutes = utc.tm_min;
    out.m_hours = utc.tm_hour;
    out.m_monthDay = utc.tm_mday;
    out.m_month = utc.tm_mon + 1;
    out.m_year = static_cast<int64_t>(utc.tm_year) + 1900;
    out.m_weekDay = mondayFirst(utc.tm_wday);
    out.m_yearDay = utc.tm_yday;
    out.m_dst = 0;
    out.m_valid = true;
    return true;
}

int64_t DateTime::utcTimeZoneToMs(uint32_t zoneIndex)
{
    return zoneIndex < kZoneCount ? kZoneOffsets[zoneIndex] : 0;
}

void DateTime::setSeconds(int64_t value)
{
    if (value < 0) {
        LOG_ERROR("Invalid seconds value: {}", value);
    } else if (value > 59) {
        LOG_ERROR("Seconds value out of range: {}", value);
    } else {
        m_seconds = value;
    }
}

void DateTime::setMinutes(int64_t value)
{
    if (value < 0) {
        LOG_ERROR("Invalid minutes value: {}", value);
    } else if (value > 59) {
        LOG_ERROR("Minutes value out of range: {}", value);
    } else {
        m_minutes = value;
    }
}

void DateTime::setHours(int64_t value)
{
    if (value < 0) {
        LOG_ERROR("Invalid hours value: {}", value);
    } else if (value > 23) {
        LOG_ERROR("Hours value out of range: {}", value);
    } else {
        m_hours = value;
    }
}

void DateTime::setMonth(int64_t value)
{
    if (value < 1 || value > 12) {
        LOG_ERROR("Invalid month value: {}", value);
    } else {
        m_month = value;
    }
}

void DateTime::setMonthDay(int64_t value)
{
    if (value < 1 || value > 31) {
        LOG_ERROR("Invalid month day value: {}", value);
    } else {
        m_monthDay = value;
    }
}

void DateTime::setYear(int64_t value)
{
    if (value < 1970) {
        LOG_ERROR("Invalid year value: {}", value);
    } else {
        m_year = value;
    }
}

} // namespace stl::time
