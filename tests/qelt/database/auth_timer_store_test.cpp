// Authorization timers on a real database file: the stored form of the schedule, how rows read back,
// pages and counts, and the results when the database is not open or a statement fails.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/cp/internal_id.h"
#include "station_database_fixture.h"

namespace {

using qelt::AuthTimer;
using qelt::cp::InternalId;
using stl::ErrorE;

AuthTimer makeTimer(int64_t startMin, int64_t stopMin, std::vector<uint32_t> days, char const* name)
{
    AuthTimer timer;
    timer.start_time = stl::time::Mins(startMin);
    timer.stop_time = stl::time::Mins(stopMin);
    timer.day_of_week = std::move(days);
    timer.enable.set(true);
    timer.name.set(stl::String(name));
    timer.sync_version.set(17);
    return timer;
}

size_t occurrences(std::string const& text, std::string const& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

class AuthTimerStoreTest : public qelt::test::StationDatabaseTest {
protected:
    // A timer row as older firmware or a hand edit may leave it; values are SQL text as given.
    void rawTimer(std::string const& uuid, std::string const& days = "'[0]'", std::string const& start = "480",
                  std::string const& stop = "1020", std::string const& sync = "3")
    {
        outside("INSERT INTO auth_timers (start_time, stop_time, day_of_week, enable, uuid, sync_version, name) "
                "VALUES (" +
                start + ", " + stop + ", " + days + ", 1, " + uuid + ", " + sync + ", 'raw');");
    }
};

// An added timer gets a newly drawn internal id; its times are stored in whole minutes and its days as a
// JSON array without blanks.
TEST_F(AuthTimerStoreTest, AddStoresTheScheduleInMinutesAndCompactJson)
{
    AuthTimer timer = makeTimer(480, 1020, {0, 1, 4}, "night's window");
    timer.internal_id.set(InternalId(31));
    timer.enable.set(false);
    qelt::test::LogCapture log;
    InternalId newId;
    ASSERT_EQ(db().addAuthTimer(timer, newId), ErrorE::Ok);
    EXPECT_TRUE(newId.isValid());
    EXPECT_NE(newId, InternalId(31));
    auto const rows =
        peer().rows("SELECT start_time, stop_time, day_of_week, enable, uuid, sync_version, name FROM auth_timers;");
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> const expected = {"480", "1020", "[0,1,4]", "0", std::to_string(newId.value()), "17",
                                               "night's window"};
    EXPECT_EQ(rows[0], expected);
    EXPECT_TRUE(log.has("info [Database] Added auth timer [" + std::to_string(newId.value()) + "]"));
}

// A time that is not whole minutes is stored rounded down to the minute.
TEST_F(AuthTimerStoreTest, TimesAreStoredInWholeMinutes)
{
    AuthTimer timer = makeTimer(0, 0, {2}, "t");
    timer.start_time = stl::time::Sec(8 * 3600 + 59);
    timer.stop_time = stl::time::Sec(17 * 3600 + 30 * 60 + 45);
    InternalId id;
    ASSERT_EQ(db().addAuthTimer(timer, id), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT start_time || ' ' || stop_time FROM auth_timers;"), "480 1050");
}

// A timer reads back with its stored schedule, flag, sync version and name; the schedule is marked
// changed and the id is reserved.
TEST_F(AuthTimerStoreTest, ListReadsTimersBack)
{
    InternalId first;
    InternalId second;
    ASSERT_EQ(db().addAuthTimer(makeTimer(1320, 360, {0, 1, 2, 3, 4}, "weekday nights"), first), ErrorE::Ok);
    AuthTimer disabled = makeTimer(600, 720, {5, 6}, "weekend");
    disabled.enable.set(false);
    ASSERT_EQ(db().addAuthTimer(disabled, second), ErrorE::Ok);

    std::vector<AuthTimer> timers(4);
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 2u);
    AuthTimer const& night = timers[0];
    EXPECT_EQ(night.internal_id.get(), first);
    EXPECT_EQ(stl::time::Mins(night.start_time).value(), 1320);
    EXPECT_EQ(stl::time::Mins(night.stop_time).value(), 360);
    EXPECT_EQ(night.day_of_week, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(night.schedule_changed);
    EXPECT_TRUE(night.enable.get());
    EXPECT_EQ(night.sync_version.get(), 17u);
    EXPECT_EQ(night.name.get(), "weekday nights");
    EXPECT_EQ(timers[1].internal_id.get(), second);
    EXPECT_FALSE(timers[1].enable.get());
    EXPECT_EQ(timers[1].day_of_week, (std::vector<uint32_t>{5, 6}));

    stl::LockGuard<stl::Mutex> lock(InternalId::registryMutex());
    EXPECT_EQ(InternalId::registry().count(first.value()), 1u);
}

// No days are stored as the JSON null and read back as no days.
TEST_F(AuthTimerStoreTest, NoDaysStoredAsNull)
{
    InternalId id;
    ASSERT_EQ(db().addAuthTimer(makeTimer(60, 120, {}, "none"), id), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT day_of_week FROM auth_timers;"), "null");
    std::vector<AuthTimer> timers;
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_TRUE(timers[0].day_of_week.empty());
}

// Stored values that do not read: day lists that are not JSON or hold a non-number leave the record's
// days (none for a new record) while the other fields read normally; times that do not read give 0.
TEST_F(AuthTimerStoreTest, UnreadableStoredValues)
{
    struct {
        char const* days;
        char const* start;
        std::vector<uint32_t> expectedDays;
        int64_t expectedStart;
    } const cases[] = {
        {"'[1,2'", "480", {}, 480},
        {"'[1,\"x\"]'", "480", {}, 480},
        {"'monday'", "480", {}, 480},
        {"'[3]'", "'eight'", {3}, 0},
        {"'[]'", "''", {}, 0},
        {"'6'", "60", {6}, 60},
    };
    uint32_t uuid = 9000;
    for (auto const& c : cases) {
        rawTimer("'" + std::to_string(++uuid) + "'", c.days, c.start);
    }
    std::vector<AuthTimer> timers;
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), sizeof(cases) / sizeof(cases[0]));
    for (size_t i = 0; i < timers.size(); ++i) {
        EXPECT_EQ(timers[i].day_of_week, cases[i].expectedDays) << cases[i].days;
        EXPECT_EQ(stl::time::Mins(timers[i].start_time).value(), cases[i].expectedStart) << cases[i].start;
        EXPECT_EQ(stl::time::Mins(timers[i].stop_time).value(), 1020) << cases[i].days;
        EXPECT_EQ(timers[i].name.get(), "raw");
        EXPECT_TRUE(timers[i].enable.get());
    }
}

// A stored time whose nanoseconds would not fit (a hand edit, a file from a faulty writer) reads clamped
// to the largest that does, with a warning; large times that fit read unchanged.
TEST_F(AuthTimerStoreTest, StoredTimesBeyondTheRangeAreClamped)
{
    rawTimer("'9101'", "'[0]'", "200000000000", "-200000000000");
    rawTimer("'9102'", "'[0]'", "100000000", "1020");
    qelt::test::LogCapture log;
    std::vector<AuthTimer> timers;
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 2u);
    // 2^63 ns is 153722867.3 min.
    EXPECT_EQ(stl::time::Mins(timers[0].start_time).value(), 153722867);
    EXPECT_EQ(stl::time::Mins(timers[0].stop_time).value(), -153722867);
    EXPECT_EQ(log.count("warning [Database] Authorization timer 9101"), 2u) << log.text();
    EXPECT_EQ(stl::time::Mins(timers[1].start_time).value(), 100000000);
    EXPECT_EQ(log.count("9102"), 0u);
}

// Stored day numbers that are no weekday (beyond 32 bits, negative, a bare huge number) are dropped with
// one warning for the row; the valid days of the same list are kept.
TEST_F(AuthTimerStoreTest, StoredDaysBeyondTheRangeAreDropped)
{
    rawTimer("'9201'", "'[1e10]'");
    rawTimer("'9202'", "'1.3e35'");
    rawTimer("'9203'", "'[2, -1, 4.0, 99999999999]'");
    qelt::test::LogCapture log;
    std::vector<AuthTimer> timers;
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 3u);
    EXPECT_TRUE(timers[0].day_of_week.empty());
    EXPECT_TRUE(timers[1].day_of_week.empty());
    EXPECT_EQ(timers[2].day_of_week, (std::vector<uint32_t>{2, 4}));
    for (char const* id : {"9201", "9202", "9203"}) {
        EXPECT_EQ(log.count(std::string("warning [Database] Authorization timer ") + id + ": stored day list"), 1u)
            << log.text();
    }
}

// Rows whose uuid is not an identifier are skipped by both lists with the error line.
TEST_F(AuthTimerStoreTest, RowsWithoutAValidUuidAreSkipped)
{
    rawTimer("''");
    rawTimer("'77'");
    rawTimer("'x1'");
    rawTimer("'99999999999'");
    qelt::test::LogCapture log;
    std::vector<AuthTimer> timers;
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].internal_id.get(), InternalId(77));
    timers.clear();
    ASSERT_EQ(db().getAuthTimerPage(0, 10, timers), ErrorE::Ok);
    EXPECT_EQ(timers.size(), 1u);
    EXPECT_EQ(occurrences(log.text(), "error [Database] Auth timer row has missing or invalid UUID"), 6u);
}

// A page appends at most `limit` timers after `offset`, without the stored sync versions.
TEST_F(AuthTimerStoreTest, PagesAppendWithoutSyncVersion)
{
    rawTimer("'101'", "'[0]'", "480", "1020", "55");
    rawTimer("'102'", "'[1]'", "480", "1020", "56");
    rawTimer("'103'", "'[2]'", "480", "1020", "57");
    std::vector<AuthTimer> timers(1);
    ASSERT_EQ(db().getAuthTimerPage(0, 2, timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 3u);
    EXPECT_EQ(timers[1].internal_id.get(), InternalId(101));
    EXPECT_EQ(timers[2].internal_id.get(), InternalId(102));
    EXPECT_EQ(timers[1].sync_version.get(), 0u);
    EXPECT_EQ(timers[2].sync_version.get(), 0u);

    ASSERT_EQ(db().getAuthTimerPage(2, 2, timers), ErrorE::Ok);
    ASSERT_EQ(timers.size(), 4u);
    EXPECT_EQ(timers[3].internal_id.get(), InternalId(103));

    std::vector<AuthTimer> all;
    ASSERT_EQ(db().getAuthTimerList(all), ErrorE::Ok);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2].sync_version.get(), 57u);
}

// An empty table: the list is Ok and empty with "No data [0]", the page and count log "No auth timers
// found"; the count is 0.
TEST_F(AuthTimerStoreTest, EmptyTable)
{
    qelt::test::LogCapture log;
    std::vector<AuthTimer> timers(2);
    ASSERT_EQ(db().getAuthTimerList(timers), ErrorE::Ok);
    EXPECT_TRUE(timers.empty());
    EXPECT_TRUE(log.has("debug [Database] No data [0]"));
    ASSERT_EQ(db().getAuthTimerPage(0, 5, timers), ErrorE::Ok);
    EXPECT_TRUE(timers.empty());
    EXPECT_TRUE(log.has("debug [Database] No auth timers found"));
    unsigned long count = 8;
    ASSERT_EQ(db().getAuthTimerCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 0u);
}

// An edit rewrites schedule, flag, sync version and name of the timer with that internal id only; an
// unknown id succeeds and changes nothing.
TEST_F(AuthTimerStoreTest, EditByInternalId)
{
    InternalId id;
    InternalId other;
    ASSERT_EQ(db().addAuthTimer(makeTimer(480, 1020, {0}, "a"), id), ErrorE::Ok);
    ASSERT_EQ(db().addAuthTimer(makeTimer(480, 1020, {0}, "b"), other), ErrorE::Ok);

    AuthTimer edited = makeTimer(1320, 360, {5, 6}, "edited");
    edited.internal_id.set(id);
    edited.enable.set(false);
    edited.sync_version.set(18);
    qelt::test::LogCapture log;
    ASSERT_EQ(db().editAuthTimer(edited), ErrorE::Ok);
    EXPECT_TRUE(log.has("info [Database] Edited auth timer [" + std::to_string(id.value()) + "]"));
    auto const rows = peer().rows(
        "SELECT start_time, stop_time, day_of_week, enable, sync_version, name FROM auth_timers ORDER BY id;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"1320", "360", "[5,6]", "0", "18", "edited"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"480", "1020", "[0]", "1", "17", "b"}));

    edited.internal_id.set(InternalId(other.value() + id.value()));
    ASSERT_EQ(db().editAuthTimer(edited), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT count(*) FROM auth_timers WHERE name = 'edited';"), "1");
}

// A delete removes the timer with that internal id; the count follows.
TEST_F(AuthTimerStoreTest, DeleteAndCount)
{
    InternalId ids[3];
    for (auto& id : ids) {
        ASSERT_EQ(db().addAuthTimer(makeTimer(0, 60, {1}, "t"), id), ErrorE::Ok);
    }
    unsigned long count = 0;
    ASSERT_EQ(db().getAuthTimerCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 3u);
    qelt::test::LogCapture log;
    ASSERT_EQ(db().deleteAuthTimer(ids[1]), ErrorE::Ok);
    EXPECT_TRUE(log.has("info [Database] Deleted auth timer [" + std::to_string(ids[1].value()) + "]"));
    ASSERT_EQ(db().getAuthTimerCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(peer().value("SELECT count(*) FROM auth_timers WHERE uuid = '" + std::to_string(ids[1].value()) + "';"),
              "0");
}

// Without an open database every operation logs "[Database] Not open" and succeeds without reading or
// writing anything.
TEST(AuthTimerStoreClosedTest, ResultsWhenNotOpen)
{
    qelt::g_database.reset();
    qelt::test::LogCapture log;
    auto& db = qelt::QELTDatabase::instance();
    AuthTimer timer = makeTimer(0, 60, {1}, "t");
    InternalId id(8);
    EXPECT_EQ(db.addAuthTimer(timer, id), ErrorE::Ok);
    EXPECT_EQ(id, InternalId(8));
    EXPECT_EQ(db.editAuthTimer(timer), ErrorE::Ok);
    EXPECT_EQ(db.deleteAuthTimer(id), ErrorE::Ok);
    std::vector<AuthTimer> timers(2);
    EXPECT_EQ(db.getAuthTimerList(timers), ErrorE::Ok);
    EXPECT_TRUE(timers.empty());
    timers.resize(1);
    EXPECT_EQ(db.getAuthTimerPage(0, 5, timers), ErrorE::Ok);
    EXPECT_EQ(timers.size(), 1u);
    unsigned long count = 6;
    EXPECT_EQ(db.getAuthTimerCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(occurrences(log.text(), "error [Database] Not open"), 6u);
}

// A statement that fails (the table is gone) gives ExecutionError with the operation's error line; the
// new id of a failed insert stays drawn.
TEST_F(AuthTimerStoreTest, FailingStatements)
{
    outside("DROP TABLE auth_timers;");
    qelt::test::LogCapture log;
    AuthTimer timer = makeTimer(0, 60, {1}, "t");
    InternalId id;
    EXPECT_EQ(db().addAuthTimer(timer, id), ErrorE::ExecutionError);
    EXPECT_TRUE(id.isValid());
    EXPECT_EQ(db().editAuthTimer(timer), ErrorE::ExecutionError);
    EXPECT_EQ(db().deleteAuthTimer(id), ErrorE::ExecutionError);
    std::vector<AuthTimer> timers;
    EXPECT_EQ(db().getAuthTimerList(timers), ErrorE::ExecutionError);
    EXPECT_EQ(db().getAuthTimerPage(0, 1, timers), ErrorE::ExecutionError);
    unsigned long count = 4;
    EXPECT_EQ(db().getAuthTimerCount(count), ErrorE::ExecutionError);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(occurrences(log.text(), "error [Database] Could not execute auth timer query [1]"), 4u);
    EXPECT_TRUE(log.has("error [Database] Could not execute auth timer page query [1]"));
    EXPECT_TRUE(log.has("error [Database] Could not execute auth timer count query [1]"));
}

} // namespace
