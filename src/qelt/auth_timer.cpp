#include "qelt/auth_timer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "log/logger.h"

namespace qelt {

namespace {

using nlohmann::json;

constexpr int64_t kSecondsPerDay = 86400;

bool isUnsigned(json const& value)
{
    return value.is_number_integer() && (value.is_number_unsigned() || value.get<int64_t>() >= 0);
}

// Whole minutes (a fraction is cut off); false when their nanoseconds do not fit a TimeValue. Any time
// that fits is kept: the activity check takes it modulo a day.
bool minutesFromJson(json const& value, stl::time::TimeValue& time)
{
    double minutes = value.get<double>();
    if (std::isnan(minutes)) {
        minutes = 0.0;
    }
    minutes = std::trunc(minutes);
    // Both limits are far below 2^53, so the comparison is exact.
    if (!(minutes >= static_cast<double>(stl::time::Mins::kMinCount) &&
          minutes <= static_cast<double>(stl::time::Mins::kMaxCount))) {
        return false;
    }
    time = stl::time::Mins(static_cast<int64_t>(minutes));
    return true;
}

} // namespace

bool authTimerDayFromJson(json const& value, uint32_t& day)
{
    if (value.is_number_integer()) {
        if (!isUnsigned(value)) { // negative: no weekday
            return false;
        }
        uint64_t const wide = value.get<uint64_t>();
        if (wide > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
        day = static_cast<uint32_t>(wide);
        return true;
    }
    if (!value.is_number_float()) {
        return false;
    }
    double const whole = std::trunc(value.get<double>());
    // 4294967295 is exact as a double; NaN fails both comparisons.
    if (!(whole >= 0.0 && whole <= static_cast<double>(std::numeric_limits<uint32_t>::max()))) {
        return false;
    }
    day = static_cast<uint32_t>(whole);
    return true;
}

namespace {

// Seconds into the day, also for negative times.
int64_t secondOfDay(stl::time::TimeValue const& time)
{
    int64_t const seconds = stl::time::Sec(time).value() % kSecondsPerDay;
    return seconds < 0 ? seconds + kSecondsPerDay : seconds;
}

stl::String daysText(std::vector<uint32_t> const& days)
{
    stl::String text;
    for (uint32_t day : days) {
        text += stl::string::toString(day);
        text += ' ';
    }
    return text;
}

} // namespace

AuthTimer::AuthTimer() = default;

json AuthTimer::serialize() const
{
    json out = json::object();
    std::string const nameText(name.get().c_str(), name.get().length());
    out["internal_id"] = internal_id.get().value();
    out["name"] = nameText;
    out["custom_name"] = nameText;
    out["enable"] = enable.get();
    out["sync_version"] = sync_version.get();
    out["start_time"] = stl::time::Mins(start_time).value();
    out["stop_time"] = stl::time::Mins(stop_time).value();
    json days = json::array();
    for (uint32_t day : day_of_week) {
        days.push_back(day);
    }
    out["day_of_week"] = days;
    return out;
}

stl::ErrorE AuthTimer::deserialize(json const& value, bool idRequired)
{
    auto const idIt = value.find("internal_id");
    if (idIt != value.end()) {
        // A number beyond 32 bits names no timer; cutting it down would name another one.
        if (isUnsigned(*idIt) && idIt->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
            internal_id.set(cp::InternalId(static_cast<uint32_t>(idIt->get<uint64_t>())));
        }
    } else if (idRequired) {
        LOG_ERROR("Missing internal_id field in AuthTimer JSON");
        return stl::ErrorE::InvalidArgument;
    }

    auto const customNameIt = value.find("custom_name");
    auto const nameIt = value.find("name");
    json const* nameValue = nullptr;
    if (customNameIt != value.end() && customNameIt->is_string()) {
        nameValue = &*customNameIt;
    } else if (nameIt != value.end() && nameIt->is_string()) {
        nameValue = &*nameIt;
    }
    if (nameValue != nullptr) {
        std::string const& text = nameValue->get_ref<std::string const&>();
        name.set(stl::String(text.c_str(), text.size()));
    }

    auto const syncIt = value.find("sync_version");
    if (syncIt != value.end() && isUnsigned(*syncIt)) {
        sync_version.set(syncIt->get<uint64_t>());
    }

    auto const enableIt = value.find("enable");
    if (enableIt == value.end()) {
        LOG_ERROR("Missing enable field in AuthTimer JSON");
        return stl::ErrorE::InvalidArgument;
    }
    enable.set(enableIt->get<bool>());

    auto const startIt = value.find("start_time");
    if (startIt == value.end()) {
        LOG_ERROR("Missing start_time field in AuthTimer JSON");
        return stl::ErrorE::InvalidArgument;
    }
    stl::time::TimeValue startTime;
    if (!minutesFromJson(*startIt, startTime)) {
        LOG_ERROR("Invalid start_time in AuthTimer JSON: {} min is beyond the time range", startIt->dump());
        return stl::ErrorE::InvalidArgument;
    }
    start_time = startTime;

    auto const stopIt = value.find("stop_time");
    if (stopIt == value.end()) {
        LOG_ERROR("Missing stop_time field in AuthTimer JSON");
        return stl::ErrorE::InvalidArgument;
    }
    stl::time::TimeValue stopTime;
    if (!minutesFromJson(*stopIt, stopTime)) {
        LOG_ERROR("Invalid stop_time in AuthTimer JSON: {} min is beyond the time range", stopIt->dump());
        return stl::ErrorE::InvalidArgument;
    }
    stop_time = stopTime;

    auto const daysIt = value.find("day_of_week");
    if (daysIt == value.end()) {
        LOG_ERROR("Missing day_of_week field in AuthTimer JSON");
        return stl::ErrorE::InvalidArgument;
    }
    std::vector<uint32_t> days;
    auto const takeDay = [&days](json const& item) {
        if (!item.is_number()) {
            item.get<uint32_t>(); // the JSON library's type error, as for every other required key
        }
        uint32_t day = 0;
        if (!authTimerDayFromJson(item, day)) {
            LOG_ERROR("Invalid day_of_week in AuthTimer JSON: {} is not a weekday number", item.dump());
            return false;
        }
        days.push_back(day);
        return true;
    };
    if (daysIt->is_array()) {
        for (auto const& day : *daysIt) {
            if (!takeDay(day)) {
                return stl::ErrorE::InvalidArgument;
            }
        }
    } else if (!takeDay(*daysIt)) {
        return stl::ErrorE::InvalidArgument;
    }
    day_of_week = std::move(days);
    schedule_changed = true;
    return stl::ErrorE::Ok;
}

bool AuthTimer::active(stl::time::DateTime const& now) const
{
    if (!enable.get()) {
        return false;
    }
    int64_t const weekDay = now.weekDay();
    bool const listed = std::any_of(day_of_week.begin(), day_of_week.end(),
                                    [weekDay](uint32_t day) { return static_cast<int64_t>(day) == weekDay; });
    if (!listed) {
        return false;
    }
    int64_t const t = now.hours() * 3600 + now.minutes() * 60 + now.seconds();
    int64_t const start = secondOfDay(start_time);
    int64_t const stop = secondOfDay(stop_time);
    if (stop > start) {
        return start <= t && t < stop;
    }
    if (stop < start) {
        return t >= start || t < stop;
    }
    return false;
}

void AuthTimer::print() const
{
    LOG_DEBUG("AuthTimer: {}\n  Enable: {}\n  Start: {}\n  Stop: {}\n  Dow: {}", internal_id.get().toString(),
              enable.get(), start_time.value(), stop_time.value(), daysText(day_of_week));
}

} // namespace qelt
