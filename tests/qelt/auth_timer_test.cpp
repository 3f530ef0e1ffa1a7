// The weekly window of an authorization timer and its JSON form.

#include "qelt/auth_timer.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "qelt/database/station_database_fixture.h"

namespace {

using nlohmann::json;
using qelt::AuthTimer;
using qelt::cp::InternalId;
using stl::ErrorE;

// Monday 2026-03-09 00:00:00 [s since the epoch].
constexpr int64_t kMondayMidnight = 1773014400;

stl::time::DateTime at(int64_t dayOffset, int64_t hours, int64_t minutes, int64_t seconds)
{
    stl::time::DateTime time(1, 1, 1970, 0, 0, 0, 0);
    stl::time::DateTime::utcTimestampToTime(kMondayMidnight + dayOffset * 86400 + hours * 3600 + minutes * 60 + seconds,
                                            time);
    return time;
}

AuthTimer window(int64_t startMin, int64_t stopMin, std::vector<uint32_t> days)
{
    AuthTimer timer;
    timer.start_time = stl::time::Mins(startMin);
    timer.stop_time = stl::time::Mins(stopMin);
    timer.day_of_week = std::move(days);
    return timer;
}

struct ActiveCase {
    char const* rule;
    int64_t day; // 0 Monday
    int64_t hours;
    int64_t minutes;
    int64_t seconds;
    bool active;
};

// A same-day window holds [start, stop) on its listed weekdays only.
TEST(AuthTimerTest, DaytimeWindow)
{
    AuthTimer const timer = window(480, 1020, {0});
    ActiveCase const cases[] = {
        {"before the start", 0, 7, 59, 59, false}, {"at the start", 0, 8, 0, 0, true},
        {"last second", 0, 16, 59, 59, true},      {"at the stop", 0, 17, 0, 0, false},
        {"Tuesday, not listed", 1, 12, 0, 0, false}, {"next Monday", 7, 12, 0, 0, true},
    };
    for (ActiveCase const& c : cases) {
        EXPECT_EQ(timer.active(at(c.day, c.hours, c.minutes, c.seconds)), c.active) << c.rule;
    }
}

// A window over midnight holds from the start to the end of the day and from midnight to the stop, on
// the listed day itself: not on the morning after.
TEST(AuthTimerTest, WindowOverMidnight)
{
    AuthTimer const timer = window(1320, 360, {0});
    ActiveCase const cases[] = {
        {"Monday 23:30", 0, 23, 30, 0, true},       {"Monday 05:59", 0, 5, 59, 59, true},
        {"Monday 06:00", 0, 6, 0, 0, false},        {"Monday 21:59", 0, 21, 59, 59, false},
        {"Monday 22:00", 0, 22, 0, 0, true},        {"Tuesday 01:00", 1, 1, 0, 0, false},
    };
    for (ActiveCase const& c : cases) {
        EXPECT_EQ(timer.active(at(c.day, c.hours, c.minutes, c.seconds)), c.active) << c.rule;
    }
}

// Equal start and stop make an empty window; a disabled timer and a timer without days are never active.
TEST(AuthTimerTest, NeverActive)
{
    EXPECT_FALSE(window(600, 600, {0, 1, 2, 3, 4, 5, 6}).active(at(0, 10, 0, 0)));
    AuthTimer disabled = window(0, 1439, {0});
    disabled.enable.set(false);
    EXPECT_FALSE(disabled.active(at(0, 10, 0, 0)));
    EXPECT_FALSE(window(0, 1439, {}).active(at(0, 10, 0, 0)));
}

// JSON carries the times in whole minutes, the name under both keys and the weekdays in list order.
TEST(AuthTimerTest, Serialize)
{
    AuthTimer timer = window(0, 0, {4, 0});
    timer.start_time = stl::time::Sec(480 * 60 + 59);
    timer.stop_time = stl::time::Mins(1020);
    timer.internal_id.set(InternalId(77));
    timer.name.set(stl::String("night"));
    timer.sync_version.set(5);
    json const expected = {{"internal_id", 77u}, {"name", "night"},     {"custom_name", "night"},
                           {"enable", true},     {"sync_version", 5u},  {"start_time", 480},
                           {"stop_time", 1020},  {"day_of_week", {4u, 0u}}};
    EXPECT_EQ(timer.serialize(), expected);
}

// "custom_name" wins over "name"; a fraction of a minute is cut off; a single weekday number is a
// one-element list; reading marks the schedule changed.
TEST(AuthTimerTest, Deserialize)
{
    AuthTimer timer;
    json const document = {{"internal_id", 9},  {"custom_name", "custom"}, {"name", "plain"}, {"sync_version", 3},
                           {"enable", false},   {"start_time", 90.9},      {"stop_time", 120}, {"day_of_week", 6}};
    ASSERT_EQ(timer.deserialize(document, true), ErrorE::Ok);
    EXPECT_EQ(timer.internal_id.get(), InternalId(9));
    EXPECT_EQ(timer.name.get(), "custom");
    EXPECT_EQ(timer.sync_version.get(), 3u);
    EXPECT_FALSE(timer.enable.get());
    EXPECT_EQ(stl::time::Mins(timer.start_time).value(), 90);
    EXPECT_EQ(timer.start_time, stl::time::Mins(90));
    EXPECT_EQ(timer.day_of_week, std::vector<uint32_t>{6});
    EXPECT_TRUE(timer.schedule_changed);

    AuthTimer plain;
    ASSERT_EQ(plain.deserialize(json{{"name", "plain"}, {"enable", true}, {"start_time", 1}, {"stop_time", 2},
                                     {"day_of_week", {1, 2}}},
                                false),
              ErrorE::Ok);
    EXPECT_EQ(plain.name.get(), "plain");
    EXPECT_EQ(plain.day_of_week, (std::vector<uint32_t>{1, 2}));
}

// Each required key missing gives InvalidArgument with its own error line; what was read before stays.
TEST(AuthTimerTest, MissingRequiredKeys)
{
    json const full = {{"internal_id", 9}, {"enable", false}, {"start_time", 60}, {"stop_time", 120},
                       {"day_of_week", {1}}};
    for (char const* key : {"internal_id", "enable", "start_time", "stop_time", "day_of_week"}) {
        json document = full;
        document.erase(key);
        qelt::test::LogCapture log;
        AuthTimer timer;
        EXPECT_EQ(timer.deserialize(document, true), ErrorE::InvalidArgument) << key;
        EXPECT_TRUE(log.has(std::string("Missing ") + key + " field in AuthTimer JSON")) << key;
        EXPECT_FALSE(timer.schedule_changed) << key;
    }
    json withoutDays = full;
    withoutDays.erase("day_of_week");
    AuthTimer timer;
    EXPECT_EQ(timer.deserialize(withoutDays, false), ErrorE::InvalidArgument);
    EXPECT_FALSE(timer.enable.get());
    EXPECT_EQ(timer.stop_time, stl::time::Mins(120));

    json withoutId = full;
    withoutId.erase("internal_id");
    EXPECT_EQ(AuthTimer().deserialize(withoutId, false), ErrorE::Ok);
}

// A required key of the wrong JSON type is the JSON library's type error, for the handler to answer.
TEST(AuthTimerTest, WrongTypesThrow)
{
    json const full = {{"enable", true}, {"start_time", 60}, {"stop_time", 120}, {"day_of_week", {1}}};
    for (auto const& [key, value] : {std::pair<char const*, json>{"enable", json(1)},
                                     {"start_time", json("08:00")},
                                     {"day_of_week", json::array({"mon"})}}) {
        json document = full;
        document[key] = value;
        AuthTimer timer;
        EXPECT_THROW(timer.deserialize(document, false), nlohmann::json::type_error) << key;
    }
}

// A weekday number beyond 32 bits or negative (9e82 from a peer) is refused before any conversion, and
// the timer keeps its days; a float day loses its fraction like the times do.
TEST(AuthTimerTest, DaysBeyondTheRangeAreRefused)
{
    struct {
        json days;
        bool accepted;
        std::vector<uint32_t> expected;
    } const cases[] = {
        {json::array({0, 6}), true, {0, 6}},
        {json::array({2.9}), true, {2}},
        {json(4), true, {4}},
        {json::array({4294967295.0}), true, {4294967295u}},
        {json::array({9e82}), false, {}},
        {json::array({1, 1e10}), false, {}},
        {json::array({-1}), false, {}},
        {json::array({-0.5}), true, {0}},
        {json(1.3e35), false, {}},
        {json::array({4294967296.0}), false, {}},
    };
    for (auto const& c : cases) {
        json const document = {{"enable", true}, {"start_time", 60}, {"stop_time", 120}, {"day_of_week", c.days}};
        qelt::test::LogCapture log;
        AuthTimer timer;
        timer.day_of_week = {5};
        ErrorE const result = timer.deserialize(document, false);
        if (!c.accepted) {
            EXPECT_EQ(result, ErrorE::InvalidArgument) << c.days.dump();
            EXPECT_TRUE(log.has("Invalid day_of_week in AuthTimer JSON")) << c.days.dump();
            EXPECT_EQ(timer.day_of_week, std::vector<uint32_t>{5}) << c.days.dump();
            continue;
        }
        ASSERT_EQ(result, ErrorE::Ok) << c.days.dump();
        EXPECT_EQ(timer.day_of_week, c.expected) << c.days.dump();
    }
}

// Every start or stop time whose nanoseconds fit is kept as sent (the window only looks at the time of
// day); one beyond that range is refused, never wrapped: 2^63 ns is 153722867.3 min.
TEST(AuthTimerTest, TimesBeyondTheRangeAreRefused)
{
    struct {
        double minutes;
        bool accepted;
    } const cases[] = {
        {100000000.0, true},
        {153722867.0, true},
        {-153722867.0, true},
        {153722868.0, false},
        {-153722868.0, false},
        {200000000.0, false},
        {1.0e300, false},
    };
    for (auto const& c : cases) {
        for (char const* key : {"start_time", "stop_time"}) {
            json document = {{"enable", true}, {"start_time", 60}, {"stop_time", 120}, {"day_of_week", {1}}};
            document[key] = c.minutes;
            qelt::test::LogCapture log;
            AuthTimer timer;
            ErrorE const result = timer.deserialize(document, false);
            if (!c.accepted) {
                EXPECT_EQ(result, ErrorE::InvalidArgument) << key << ' ' << c.minutes;
                EXPECT_TRUE(log.has(std::string("Invalid ") + key + " in AuthTimer JSON")) << key;
                EXPECT_FALSE(timer.schedule_changed);
                continue;
            }
            ASSERT_EQ(result, ErrorE::Ok) << key << ' ' << c.minutes;
            stl::time::TimeValue const& time = std::string(key) == "start_time" ? timer.start_time : timer.stop_time;
            EXPECT_EQ(stl::time::Mins(time).value(), static_cast<int64_t>(c.minutes)) << key;
            EXPECT_EQ(timer.serialize()[key], static_cast<int64_t>(c.minutes)) << key;
        }
    }
    // 100000000 min is 69444 days and 640 min (10:40): a window from there to 11:00 on Monday.
    AuthTimer timer = window(100000000, 660, {0});
    timer.enable.set(true);
    EXPECT_TRUE(timer.active(at(0, 10, 50, 0)));
    EXPECT_FALSE(timer.active(at(0, 10, 30, 0)));
}

} // namespace
