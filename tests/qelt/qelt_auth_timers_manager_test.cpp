// The station's authorization timers: kept in the station database and mirrored in memory, and the
// question whether a window is open now, over the week on the test clock.

#include "qelt/qelt_auth_timers_manager.h"

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/database/station_database_fixture.h"
#include "support/test_clock.h"

namespace {

using qelt::AuthTimer;
using qelt::AuthTimerManager;
using qelt::cp::InternalId;
using stl::ErrorE;

// Monday 2026-03-09 00:00:00 UTC [s since the epoch].
constexpr int64_t kMondayMidnight = 1773014400;

AuthTimer window(int64_t startMin, int64_t stopMin, std::vector<uint32_t> days, bool enabled = true)
{
    AuthTimer timer;
    timer.start_time = stl::time::Mins(startMin);
    timer.stop_time = stl::time::Mins(stopMin);
    timer.day_of_week = std::move(days);
    timer.enable.set(enabled);
    return timer;
}

class AuthTimerManagerTest : public qelt::test::StationDatabaseTest {
protected:
    void SetUp() override
    {
        // Timer windows are local time.
        setenv("TZ", "UTC", 1);
        tzset();
        StationDatabaseTest::SetUp();
    }

    InternalId add(AuthTimer timer)
    {
        InternalId id;
        EXPECT_EQ(AuthTimerManager::addAuthTimer(timer, id), ErrorE::Ok);
        return id;
    }

    // The clock at that local time of the week starting Monday 2026-03-09.
    void at(int64_t day, int64_t hours, int64_t minutes, int64_t seconds = 0)
    {
        clock.setUtc(stl::time::Sec(kMondayMidnight + day * 86400 + hours * 3600 + minutes * 60 + seconds));
    }

    static bool mayAuthorize(InternalId& id)
    {
        stl::LockGuard<stl::Mutex> lock(AuthTimerManager::m_lock);
        return AuthTimerManager::_mayAuthorize(id);
    }

    qelt::test::TestClock clock;
};

// Added, edited and deleted timers go to the "auth_timers" table; loading reads them back in table order.
TEST_F(AuthTimerManagerTest, TimersLiveInTheStationDatabase)
{
    AuthTimer night = window(1320, 360, {0, 1, 2, 3, 4});
    night.name.set(stl::String("nights"));
    InternalId const nightId = add(night);
    InternalId const dayId = add(window(480, 1020, {5}));
    ASSERT_TRUE(nightId.isValid());
    auto rows = peer().rows("SELECT uuid, start_time, stop_time, day_of_week, name FROM auth_timers ORDER BY id;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{std::to_string(nightId.value()), "1320", "360", "[0,1,2,3,4]", "nights"}));
    EXPECT_NE(peer().value("SELECT sync_version FROM auth_timers WHERE uuid = " + std::to_string(nightId.value())), "0");

    AuthTimer edited = window(1380, 300, {6});
    edited.internal_id.set(nightId);
    ASSERT_EQ(AuthTimerManager::editAuthTimer(edited), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT start_time || '-' || stop_time || ' ' || day_of_week FROM auth_timers WHERE uuid = " +
                           std::to_string(nightId.value())),
              "1380-300 [6]");

    // The list follows: Sunday 23:30 is in the edited window, not in the old one.
    at(6, 23, 30);
    InternalId id;
    EXPECT_TRUE(mayAuthorize(id));
    EXPECT_EQ(id, nightId);

    ASSERT_EQ(AuthTimerManager::deleteAuthTimer(nightId), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT COUNT(*) FROM auth_timers;"), "1");
    EXPECT_FALSE(mayAuthorize(id));

    // A fresh start loads what is stored.
    outside("INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version, name) "
            "VALUES (0, 60, '[6]', 1, 4242, 1, 'outside');");
    ASSERT_EQ(AuthTimerManager::loadTimerList(), ErrorE::Ok);
    at(6, 0, 30);
    EXPECT_TRUE(mayAuthorize(id));
    EXPECT_EQ(id, InternalId(4242));
    at(5, 12, 0);
    EXPECT_TRUE(mayAuthorize(id));
    EXPECT_EQ(id, dayId);
}

// A database whose statements fail leaves the list as it was and reports the failure.
TEST_F(AuthTimerManagerTest, DatabaseFailuresLeaveTheList)
{
    InternalId const id = add(window(0, 1440 - 1, {0}));
    outside("DROP TABLE auth_timers;");
    qelt::test::LogCapture log;
    InternalId newId;
    AuthTimer other = window(60, 120, {0});
    EXPECT_EQ(AuthTimerManager::addAuthTimer(other, newId), ErrorE::ExecutionError);
    EXPECT_EQ(AuthTimerManager::loadTimerList(), ErrorE::ExecutionError);
    AuthTimer edited = window(60, 120, {1});
    edited.internal_id.set(id);
    EXPECT_EQ(AuthTimerManager::editAuthTimer(edited), ErrorE::ExecutionError);
    EXPECT_EQ(AuthTimerManager::deleteAuthTimer(id), ErrorE::ExecutionError);
    EXPECT_TRUE(log.has("Failed to add auth timer"));
    EXPECT_TRUE(log.has("Failed to edit auth timer"));
    EXPECT_TRUE(log.has("Failed to get auth timers"));
    EXPECT_TRUE(log.has("Failed to delete auth timer"));
    at(0, 12, 0);
    InternalId active;
    EXPECT_TRUE(mayAuthorize(active));
    EXPECT_EQ(active, id);
}

// Over the week: a same-day window holds [start, stop) on its listed day, a window over midnight holds
// the evening and the early morning of its listed day, equal start and stop hold nothing.
TEST_F(AuthTimerManagerTest, ActiveOverTheWeek)
{
    InternalId const day = add(window(480, 1020, {0}));       // Monday 08:00-17:00
    InternalId const night = add(window(1320, 360, {2}));     // Wednesday 22:00-06:00
    add(window(600, 600, {0, 1, 2, 3, 4, 5, 6}));             // empty every day
    add(window(0, 720, {3}, false));                          // disabled
    struct Case {
        char const* rule;
        int64_t day, hours, minutes, seconds;
        InternalId id; // 0: none active
    };
    Case const cases[] = {
        {"Monday 07:59:59", 0, 7, 59, 59, InternalId()},
        {"Monday 08:00:00", 0, 8, 0, 0, day},
        {"Monday 16:59:59", 0, 16, 59, 59, day},
        {"Monday 17:00:00", 0, 17, 0, 0, InternalId()},
        {"Tuesday 12:00", 1, 12, 0, 0, InternalId()},
        {"Wednesday 05:59:59", 2, 5, 59, 59, night},
        {"Wednesday 06:00", 2, 6, 0, 0, InternalId()},
        {"Wednesday 21:59:59", 2, 21, 59, 59, InternalId()},
        {"Wednesday 22:00", 2, 22, 0, 0, night},
        {"Wednesday 23:59:59", 2, 23, 59, 59, night},
        {"Thursday 00:30, morning after: not listed", 3, 0, 30, 0, InternalId()},
        {"Thursday 06:00, the disabled timer", 3, 6, 0, 0, InternalId()},
        {"Sunday 10:00, start equal to stop", 6, 10, 0, 0, InternalId()},
        {"next Monday 12:00", 7, 12, 0, 0, day},
    };
    for (Case const& c : cases) {
        at(c.day, c.hours, c.minutes, c.seconds);
        InternalId id(99);
        EXPECT_EQ(mayAuthorize(id), c.id.isValid()) << c.rule;
        EXPECT_EQ(id, c.id) << c.rule;
    }
}

// Every caller that finds a window open gets the timer's id (the core, the board poll and the control
// packet each ask); the log tells only the transitions.
TEST_F(AuthTimerManagerTest, EveryCallerGetsTheActiveTimersId)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    InternalId id;
    EXPECT_FALSE(mayAuthorize(id));
    InternalId const timer = add(window(480, 540, {0})); // Monday 08:00-09:00; the clock is 08:05:03
    for (int caller = 0; caller < 3; ++caller) {
        id = InternalId();
        EXPECT_TRUE(mayAuthorize(id)) << caller;
        EXPECT_EQ(id, timer) << caller;
    }
    EXPECT_EQ(log.count("Timer " + std::to_string(timer.value()) + " is active"), 1u);
    at(0, 9, 0);
    EXPECT_FALSE(mayAuthorize(id));
    EXPECT_FALSE(mayAuthorize(id));
    EXPECT_EQ(id, InternalId());
    EXPECT_EQ(log.count("No active timers"), 1u);

    at(0, 8, 30);
    EXPECT_TRUE(mayAuthorize(id));
    ASSERT_EQ(AuthTimerManager::deleteAuthTimer(timer), ErrorE::Ok);
    EXPECT_FALSE(mayAuthorize(id));
    EXPECT_EQ(log.count("No timers to check"), 1u);
}

// enabled() asks only for the enable flag: a timer without days still counts.
TEST_F(AuthTimerManagerTest, Enabled)
{
    EXPECT_FALSE(AuthTimerManager::enabled());
    InternalId const off = add(window(0, 60, {0}, false));
    EXPECT_FALSE(AuthTimerManager::enabled());
    add(window(0, 60, {}));
    EXPECT_TRUE(AuthTimerManager::enabled());
    (void)off;
}

} // namespace
