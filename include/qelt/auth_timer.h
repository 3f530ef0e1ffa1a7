#pragma once
// One weekly authorization window: on the listed weekdays, charging is authorized without a card from
// the start time of the day until the stop time (e.g. 22:00 to 06:00 on working days).

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "stl/error.h"
#include "stl/parameter.h"
#include "stl/string.h"
#include "stl/time.h"

namespace qelt {

class AuthTimer {
public:
    // Enabled (marked changed), no days, both times 0.
    AuthTimer();
    AuthTimer(AuthTimer const&) = default;
    AuthTimer(AuthTimer&&) = default;
    AuthTimer& operator=(AuthTimer const&) = default;
    AuthTimer& operator=(AuthTimer&&) = default;
    ~AuthTimer() = default;

    // "internal_id", "name" and "custom_name" (both the name), "enable", "sync_version", "start_time" and
    // "stop_time" (whole minutes, rounded down), "day_of_week".
    nlohmann::json serialize() const;
    // "enable", "start_time", "stop_time" (minutes of the day, a fraction cut off) and "day_of_week" (an
    // array, or a single number) are required, "internal_id" too when idRequired: a missing one logs
    // "Missing <key> field in AuthTimer JSON" and gives InvalidArgument, keeping what was taken before
    // it. A required key of the wrong JSON type throws the JSON library's type error, which the HTTP and
    // cloud handlers turn into their error answer. A day outside 0 .. 4294967295 gives InvalidArgument
    // and changes nothing of the days.
    stl::ErrorE deserialize(nlohmann::json const& value, bool idRequired);

    // Whether the window holds `now` (local time): enabled, now's weekday listed, and the time of day in
    // [start, stop), or, for a window over midnight (stop before start), at or after start or before
    // stop. Equal start and stop make an empty window. Only the weekday of `now` counts: a Monday
    // 22:00-06:00 window holds Monday 00:00-06:00 and 22:00-24:00, not Tuesday morning.
    bool active(stl::time::DateTime const& now) const;

    // Debug line with the id, the enable flag, the times [ns] and the weekdays.
    void print() const;

    stl::Parameter<cp::InternalId> internal_id;
    // The schedule: both times and the days, with one changed flag for the three.
    stl::time::TimeValue start_time;   // time of day
    stl::time::TimeValue stop_time;    // time of day, not included
    std::vector<uint32_t> day_of_week; // 0 Monday .. 6 Sunday
    bool schedule_changed = false;
    stl::Parameter<bool> enable{true};
    stl::Parameter<stl::String> name;
    stl::Parameter<uint64_t> sync_version;
};

// One weekday number from outside (JSON or a stored day list): a number with its fraction cut off,
// false when it is not a number or lies outside 0 .. 4294967295 (converting such a value would be
// undefined).
bool authTimerDayFromJson(nlohmann::json const& value, uint32_t& day);

} // namespace qelt
