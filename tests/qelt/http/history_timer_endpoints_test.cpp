// The charging-history and authorization-timer endpoints over loopback sockets, on the real station
// database and the real timer manager. The station runs on the test clock, so the sessions of a
// test are stamped in the calendar month the test asks for, whenever it runs.

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/auth_timer.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "served_api.h"
#include "stl/time.h"
#include "support/test_clock.h"

namespace {

using nlohmann::json;
using qelt::test::bodyOf;
using qelt::test::CurlResponse;
using qelt::test::ServedApi;
namespace common = qelt::cp::common;

constexpr char kInvalid[] = R"({"status":"invalid_arguments"})";
constexpr char kGeneral[] = R"({"status":"general_error"})";

class HistoryTimerEndpoints : public ::testing::Test {
protected:
    void SetUp() override { api.start(); }

    // A session of the card `uid` on a charging point, started now; finished unless `running`.
    static unsigned long session(char const* uid, bool running = false)
    {
        unsigned long id = 0;
        EXPECT_EQ(qelt::QELTDatabase::instance().writeChargingStart(stl::String(uid), stl::String("tok"), 100.0f,
                                                                    stl::String("77"), common::AuthorizedByE::RFID,
                                                                    id, 1, qelt::ChargingRecordPricing{}),
                  stl::ErrorE::Ok);
        if (!running) {
            EXPECT_EQ(qelt::QELTDatabase::instance().updateLastCharging(id, 1100.0f, 0, 0, 0, 0, 0, 0, 60,
                                                                        common::StopReasonE::Local, ""),
                      stl::ErrorE::Ok);
        }
        return id;
    }

    static std::vector<std::string> uids(json const& records)
    {
        std::vector<std::string> out;
        for (json const& record : records) {
            out.push_back(record.at("rfid_uid").get<std::string>());
        }
        return out;
    }

    static json timer(int start, int stop, std::vector<int> const& days)
    {
        return {{"enable", true}, {"start_time", start}, {"stop_time", stop}, {"day_of_week", days}, {"name", "night"}};
    }

    qelt::test::TestClock clock; // before the server and the database: both read it
    ServedApi api;
};

// Count, pages (newest first) and months of the history; a paging or month body without one of
// its two keys is refused before anything is read, a key of the wrong type is a general error, and
// a month outside the calendar matches nothing.
TEST_F(HistoryTimerEndpoints, HistoryCountPagesAndMonths)
{
    CurlResponse r = api.get("/history/count");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "0");
    session("A1");
    session("B2");
    session("C3");
    r = api.get("/history/count");
    EXPECT_EQ(r.body, "3");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");

    r = api.post("/history/page", R"({"offset":0,"limit":10})");
    ASSERT_EQ(r.status, 200);
    json page = bodyOf(r);
    EXPECT_EQ(page.at("offset"), 0);
    EXPECT_EQ(page.at("limit"), 10);
    EXPECT_EQ(uids(page.at("records")), (std::vector<std::string>{"C3", "B2", "A1"}));
    page = bodyOf(api.post("/history/page", R"({"offset":1,"limit":1})"));
    EXPECT_EQ(uids(page.at("records")), (std::vector<std::string>{"B2"}));

    struct Case {
        char const* path;
        char const* body;
        int status;
        char const* answer;
    };
    Case const refused[] = {
        {"/history/page", R"({"limit":10})", 400, kInvalid},
        {"/history/page", R"({"offset":0})", 400, kInvalid},
        {"/history/page", R"({"offset":"0","limit":10})", 500, kGeneral},
        {"/history/page", "{not json", 500, kGeneral},
        {"/history/month", R"({"month":3})", 400, kInvalid},
        {"/history/month", R"({"year":2024})", 400, kInvalid},
        {"/history/month", R"({"month":13,"year":2024})", 200, R"({"records":[]})"},
        {"/timer/page", R"({"limit":5})", 400, kInvalid},
        // Numbers are only what they say: no boolean, no negative number read round to 4294967295,
        // no fraction cut off, nothing beyond 32 bits cut to its low bits (month 3).
        {"/history/page", R"({"offset":false,"limit":true})", 500, kGeneral},
        {"/history/page", R"({"offset":-1,"limit":10})", 500, kGeneral},
        {"/history/page", R"({"offset":0,"limit":1.5})", 500, kGeneral},
        {"/history/month", R"({"month":4294967299,"year":2024})", 500, kGeneral},
        {"/timer/page", R"({"offset":true,"limit":5})", 500, kGeneral},
        {"/timer/page", R"({"offset":0,"limit":-1})", 500, kGeneral},
    };
    for (Case const& c : refused) {
        r = api.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.path << " " << c.body;
    }

    // The sessions started now, in this UTC calendar month (the clock stands still: a month that
    // ends between the sessions and the question cannot take them away).
    std::time_t const now = static_cast<std::time_t>(stl::time::getUTCTimestamp().value() / 1000);
    std::tm utc{};
    gmtime_r(&now, &utc);
    json const month = bodyOf(api.post("/history/month", json{{"month", utc.tm_mon + 1}, {"year", utc.tm_year + 1900}}));
    EXPECT_EQ(month.at("records").size(), 3u) << month;
    EXPECT_FALSE(month.contains("month"));
}

// Resend marks every row unsent; the clear deletes the finished sessions and keeps the one still
// running, whose end is later written into its row.
TEST_F(HistoryTimerEndpoints, ResendAndClearKeepRunningSession)
{
    session("A1");
    session("B2");
    qelt::test::ScratchStation::exec("UPDATE charging_reports SET sent = 1;");
    unsigned long const running = session("RUN", true);

    CurlResponse r = api.get("/history/resend");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(qelt::test::ScratchStation::rows("SELECT count(*) FROM charging_reports WHERE sent = 0;"),
              (qelt::test::Rows{{"3"}}));

    r = api.del("/history");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
    EXPECT_EQ(api.get("/history/count").body, "1");
    ASSERT_EQ(qelt::QELTDatabase::instance().updateLastCharging(running, 900.0f, 0, 0, 0, 0, 0, 0, 30,
                                                                common::StopReasonE::EvDisconnected, ""),
              stl::ErrorE::Ok);
    json const page = bodyOf(api.post("/history/page", R"({"offset":0,"limit":10})"));
    ASSERT_EQ(page.at("records").size(), 1u);
    EXPECT_EQ(page["records"][0].at("rfid_uid"), "RUN");
    EXPECT_EQ(page["records"][0].at("stop_reason"), "ev_disconnected");
}

// Add, page, edit and delete of timers: the add answers a fresh id and the manager's list holds the
// timer; an incomplete body is refused; an edit needs its query id; a delete without an id does
// nothing, and one of an id no timer has (or of a text that is no id, also the id followed by a NUL
// byte) answers not found.
TEST_F(HistoryTimerEndpoints, TimerLifecycle)
{
    CurlResponse r = api.post("/timer/add", timer(1320, 360, {0, 1, 2}));
    ASSERT_EQ(r.status, 200) << r.body;
    uint32_t const id = bodyOf(r).at("internal_id").get<uint32_t>();
    EXPECT_NE(id, 0u);
    ASSERT_EQ(qelt::AuthTimerManager::timerListCopy().size(), 1u);
    EXPECT_EQ(qelt::AuthTimerManager::timerListCopy()[0].internal_id.get().value(), id);

    json incomplete = timer(0, 60, {});
    incomplete.erase("day_of_week");
    r = api.post("/timer/add", incomplete);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kGeneral);
    EXPECT_EQ(api.get("/timer/count").body, "1");

    json page = bodyOf(api.post("/timer/page", R"({"offset":0,"limit":0})"));
    EXPECT_EQ(page, (json{{"auth_timers", json::array()}, {"limit", 0}, {"offset", 0}, {"total", 1}}));
    page = bodyOf(api.post("/timer/page", R"({"offset":0,"limit":10})"));
    ASSERT_EQ(page.at("auth_timers").size(), 1u);
    EXPECT_EQ(page["auth_timers"][0].at("start_time"), 1320);

    r = api.post("/timer/edit", timer(60, 120, {6}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kInvalid);
    r = api.post("/timer/edit?internal_id=" + std::to_string(id), incomplete);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kInvalid);
    // The id followed by a NUL byte names no timer: the timer stays as it was.
    api.post("/timer/edit?internal_id=" + std::to_string(id) + "%00zz", timer(30, 90, {5}));
    EXPECT_EQ(bodyOf(api.post("/timer/page", R"({"offset":0,"limit":10})"))["auth_timers"][0].at("start_time"), 1320);
    r = api.post("/timer/edit?internal_id=" + std::to_string(id), timer(60, 120, {6}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    page = bodyOf(api.post("/timer/page", R"({"offset":0,"limit":10})"));
    EXPECT_EQ(page["auth_timers"][0].at("start_time"), 60);
    EXPECT_EQ(page["auth_timers"][0].at("day_of_week"), json::array({6}));

    r = api.get("/timer/delete");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(api.get("/timer/count").body, "1");
    for (std::string const& query :
         {std::to_string(id + 1), std::string("abc"), std::string("0"), std::to_string(id) + "%00zz"}) {
        r = api.get("/timer/delete?internal_id=" + query);
        EXPECT_EQ(r.status, 500) << query;
        EXPECT_EQ(r.body, R"({"status":"resource_not_found"})") << query;
    }
    EXPECT_EQ(api.get("/timer/count").body, "1");
    EXPECT_TRUE(qelt::DeviceManager::instance().timerTombstones().list.empty());

    r = api.get("/timer/delete?internal_id=" + std::to_string(id));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(api.get("/timer/count").body, "0");
    EXPECT_TRUE(qelt::AuthTimerManager::timerListCopy().empty());
    EXPECT_EQ(qelt::DeviceManager::instance().timerTombstones().list.size(), 1u);
    r = api.get("/timer/delete?internal_id=" + std::to_string(id));
    EXPECT_EQ(r.body, R"({"status":"resource_not_found"})");
}

} // namespace
