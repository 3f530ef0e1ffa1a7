// The sunset scheduler against a real HTTPS server on loopback (support/sun_service.h): the answer
// reader, a fetch that moves the night-mode window and caches the times, every failure keeping the
// cached window, the skips, and the worker's status on the test clock.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_sunset_scheduler.h"
#include "qelt/sunset_answer.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/sun_service.h"
#include "support/test_clock.h"
#include "support/thread_wakeups.h"
#include "support/wait_until.h"

namespace {

using qelt::test::waitUntil;
namespace fs = std::filesystem;
using qelt::ConfigManager;
using qelt::SunsetAnswer;
using qelt::SunsetScheduler;
using qelt::test::LogCapture;

using qelt::test::closedPort;
using qelt::test::SunService;
using qelt::test::TestPki;

std::string answerJson(char const* sunrise, char const* sunset)
{
    return qelt::test::sunAnswerJson(sunrise, sunset);
}

std::string const kMidsummer = answerJson("2025-06-21T03:52:17+00:00", "2025-06-21T19:13:05+00:00");

// ISO 8601 times: the hour and minute right after the first T, in range; the rest is not read.
TEST(SunsetAnswer, ParseIsoTime)
{
    struct Case {
        char const* text;
        bool ok;
        int hour;
        int minute;
    };
    Case const cases[] = {
        {"2025-06-21T03:52:17+00:00", true, 3, 52},
        {"2025-06-21T19:13:05.123+02:00", true, 19, 13},
        {"T7:5", true, 7, 5},
        {"T0:00", true, 0, 0},
        {"T23:59", true, 23, 59},
        {"T24:00", false, 0, 0},
        {"T12:60", false, 0, 0},
        {"T-1:30", false, 0, 0},
        {"T12:-5", false, 0, 0},
        {"2025-06-21 03:52:17", false, 0, 0}, // no T
        {"T12", false, 0, 0},
        {"T:30", false, 0, 0},
        {"Tab:cd", false, 0, 0},
        {"T99999999999999999999:00", false, 0, 0},
        {"", false, 0, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        int hour = -7;
        int minute = -7;
        EXPECT_EQ(SunsetAnswer::parseIsoTime(c.text, hour, minute), c.ok);
        if (c.ok) {
            EXPECT_EQ(hour, c.hour);
            EXPECT_EQ(minute, c.minute);
        }
    }
    int hour = 0;
    int minute = 0;
    EXPECT_FALSE(SunsetAnswer::parseIsoTime(nullptr, hour, minute));
}

class SunsetSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }
    void TearDown() override { SunsetScheduler::instance().stop(); }

    // Night mode and automatic sunset as given; the service at `port` trusting `caFile`.
    static void configure(nlohmann::json const& enabled, nlohmann::json const& autoSunset, int port,
                          std::string const& caFile)
    {
        nlohmann::json led = ConfigManager::instance().getSection("led");
        led["night_mode"] = {{"enabled", enabled}, {"auto_sunset", autoSunset}, {"start_hour", 22},
                             {"start_minute", 0}, {"end_hour", 6}, {"end_minute", 0}};
        ConfigManager::instance().setSection("led", led);
        ConfigManager::instance().setSection("services",
                                             {{"sunset", {{"host", "127.0.0.1"}, {"port", port}, {"ca_file", caFile}}}});
    }

    static stl::ErrorE fetch()
    {
        stl::LockGuard<stl::Mutex> lock(SunsetScheduler::instance().fetchLock());
        return SunsetScheduler::instance()._fetchAndUpdateSunsetTimes();
    }

    // The window in memory and in the saved file: start and end as "h:mm".
    static std::string window(nlohmann::json const& led)
    {
        nlohmann::json const& night = led.at("night_mode");
        auto text = [&](char const* hour, char const* minute) {
            char buffer[16];
            std::snprintf(buffer, sizeof(buffer), "%d:%02d", night.at(hour).get<int>(), night.at(minute).get<int>());
            return std::string(buffer);
        };
        return text("start_hour", "start_minute") + "-" + text("end_hour", "end_minute");
    }
    // A cache row with sunrise 5:07 and sunset 20:45.
    static stl::ErrorE storeCachedTimes()
    {
        qelt::SunsetData row;
        row.sunriseHour = 5;
        row.sunriseMinute = 7;
        row.sunsetHour = 20;
        row.sunsetMinute = 45;
        return qelt::QELTDatabase::instance().saveSunsetData(row);
    }
    static std::string memoryWindow() { return window(ConfigManager::instance().getSection("led")); }
    std::string fileWindow() const
    {
        return window(nlohmann::json::parse(qelt::test::readFile(station.path("config.json"))).at("led"));
    }

    qelt::test::ScratchStation station;
    TestPki pki;
    LogCapture log{spdlog::level::debug};
};

// A good answer moves the window (start = sunset, end = sunrise), saves the file, and stores the
// times with the fetch's start time and the location used; without "location" the request is
// for the default place.
TEST_F(SunsetSchedulerTest, SuccessWritesWindowAndCache)
{
    qelt::test::TestClock clock;
    SunService service(pki.path("a-server.pem"), pki.path("a-server.key"));
    ASSERT_TRUE(service.valid());
    service.answer(200, kMidsummer);
    configure(true, true, service.port(), pki.path("a-ca.pem"));

    ASSERT_EQ(fetch(), stl::ErrorE::Ok) << log.text();
    EXPECT_EQ(service.paths(), std::vector<std::string>{"/json?lat=50.075500&lng=14.437800&formatted=0"});
    EXPECT_EQ(memoryWindow(), "19:13-3:52");
    EXPECT_EQ(fileWindow(), "19:13-3:52");

    qelt::SunsetData cached;
    ASSERT_EQ(qelt::QELTDatabase::instance().getSunsetData(cached), stl::ErrorE::Ok);
    ASSERT_TRUE(cached.valid);
    uint64_t const startSec = qelt::test::TestClock::kDefaultUtcSec;
    EXPECT_EQ(cached.lastFetchTime, startSec);
    EXPECT_EQ(cached.lastSuccessTime, startSec);
    EXPECT_DOUBLE_EQ(cached.locationLat, 50.0755);
    EXPECT_DOUBLE_EQ(cached.locationLng, 14.4378);
    EXPECT_EQ(cached.sunriseHour, 3);
    EXPECT_EQ(cached.sunriseMinute, 52);
    EXPECT_EQ(cached.sunsetHour, 19);
    EXPECT_EQ(cached.sunsetMinute, 13);

    nlohmann::json const status = SunsetScheduler::instance().getStatus();
    EXPECT_EQ(status.at("last_fetch_status"), "success");
    EXPECT_EQ(status.at("last_error_message"), "");
    EXPECT_EQ(status.at("last_fetch_time"), startSec);
    EXPECT_EQ(status.at("last_success_time"), startSec);
    EXPECT_EQ(status.at("fetch_count"), 1);
    EXPECT_EQ(status.at("success_count"), 1);

    // A location of its own is asked for with six decimals.
    nlohmann::json led = ConfigManager::instance().getSection("led");
    led["location"] = {{"lat", -33.8688}, {"lng", 151.2093}};
    ConfigManager::instance().setSection("led", led);
    ASSERT_EQ(fetch(), stl::ErrorE::Ok);
    EXPECT_EQ(service.paths().back(), "/json?lat=-33.868800&lng=151.209300&formatted=0");
}

// Every failure sets its status and message and puts the cached window back; without a cache row
// the window stays as it was. No answer crashes the station.
TEST_F(SunsetSchedulerTest, FailuresKeepTheCachedWindow)
{
    SunService service(pki.path("a-server.pem"), pki.path("a-server.key"));
    SunService untrusted(pki.path("b-server.pem"), pki.path("b-server.key"));
    int const closed = closedPort();
    configure(true, true, service.port(), pki.path("a-ca.pem"));

    // No cache row yet.
    service.answer(503, "");
    EXPECT_EQ(fetch(), stl::ErrorE::ConnectionError);
    EXPECT_TRUE(log.has("warning Sunset scheduler: No cached sunset data available, night mode times unchanged"));
    EXPECT_EQ(memoryWindow(), "22:00-6:00");

    ASSERT_EQ(storeCachedTimes(), stl::ErrorE::Ok);

    struct Case {
        char const* name;
        int port; // 0: the trusted service
        int status;
        std::string body;
        char const* fetchStatus;
        char const* message; // prefix
        stl::ErrorE result;
    };
    Case const cases[] = {
        {"503", 0, 503, "busy", "connection_error", "Failed to connect to API", stl::ErrorE::ConnectionError},
        {"empty body", 0, 200, "", "connection_error", "Empty response from API", stl::ErrorE::NoData},
        {"status not OK", 0, 200, R"({"status":"INVALID_REQUEST","results":""})", "parse_error",
         "API returned error status", stl::ErrorE::RequestDenied},
        {"no status", 0, 200, R"({"results":{}})", "parse_error", "API returned error status", stl::ErrorE::RequestDenied},
        {"not an object", 0, 200, "[1,2]", "parse_error", "API returned error status", stl::ErrorE::RequestDenied},
        {"no results", 0, 200, R"({"status":"OK"})", "parse_error", "No results in API response",
         stl::ErrorE::UnexpectedResponse},
        {"no sunset", 0, 200, R"({"status":"OK","results":{"sunrise":"2025-06-21T03:52:17+00:00"}})", "parse_error",
         "Missing sunrise/sunset in response", stl::ErrorE::UnexpectedResponse},
        {"results not an object", 0, 200, R"({"status":"OK","results":[]})", "parse_error",
         "Missing sunrise/sunset in response", stl::ErrorE::UnexpectedResponse},
        {"hour 24", 0, 200, answerJson("2025-06-21T24:00:00+00:00", "2025-06-21T19:13:05+00:00"), "parse_error",
         "Failed to parse time strings", stl::ErrorE::ParserError},
        {"not JSON", 0, 200, "<html>sunny</html>", "parse_error", "[json.exception.parse_error", stl::ErrorE::ParserError},
        {"truncated JSON", 0, 200, kMidsummer.substr(0, 40), "parse_error", "[json.exception.parse_error",
         stl::ErrorE::ParserError},
        {"too deep", 0, 200, std::string(200, '[') + std::string(200, ']'), "parse_error", "nesting deeper",
         stl::ErrorE::ParserError},
        {"time not text", 0, 200, R"({"status":"OK","results":{"sunrise":352,"sunset":"2025-06-21T19:13:05+00:00"}})",
         "parse_error", "sunrise and sunset must be text", stl::ErrorE::ParserError},
        {"untrusted certificate", untrusted.port(), 200, kMidsummer, "connection_error", "Failed to connect to API",
         stl::ErrorE::ConnectionError},
        {"closed port", closed, 200, kMidsummer, "connection_error", "Failed to connect to API",
         stl::ErrorE::ConnectionError},
    };
    uint32_t fetches = 1;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        configure(true, true, c.port == 0 ? service.port() : c.port, pki.path("a-ca.pem"));
        service.answer(c.status, c.body);
        untrusted.answer(c.status, c.body);
        EXPECT_EQ(fetch(), c.result);
        ++fetches;
        nlohmann::json const status = SunsetScheduler::instance().getStatus();
        EXPECT_EQ(status.at("last_fetch_status"), c.fetchStatus);
        EXPECT_EQ(status.at("last_error_message").get<std::string>().rfind(c.message, 0), 0u)
            << status.at("last_error_message");
        EXPECT_EQ(status.at("fetch_count"), fetches);
        EXPECT_EQ(status.at("success_count"), 0);
        EXPECT_EQ(memoryWindow(), "20:45-5:07");
        EXPECT_EQ(fileWindow(), "20:45-5:07");
    }
    EXPECT_TRUE(untrusted.paths().empty()); // the handshake failed before any request
    // The cache row is the one stored, not touched by the failures.
    qelt::SunsetData cached;
    ASSERT_EQ(qelt::QELTDatabase::instance().getSunsetData(cached), stl::ErrorE::Ok);
    EXPECT_EQ(cached.sunsetMinute, 45);
}

// With night mode or automatic sunset off (or not the boolean true) nothing is asked for.
TEST_F(SunsetSchedulerTest, SkippedWhenNightModeOrAutoSunsetOff)
{
    SunService service(pki.path("a-server.pem"), pki.path("a-server.key"));
    service.answer(200, kMidsummer);
    struct Case {
        nlohmann::json enabled;
        nlohmann::json autoSunset;
        char const* message;
    };
    Case const cases[] = {
        {false, true, "Night mode not enabled (enable night_mode.enabled first)"},
        {"true", true, "Night mode not enabled (enable night_mode.enabled first)"},
        {1, true, "Night mode not enabled (enable night_mode.enabled first)"},
        {true, false, "Auto sunset not enabled (enable night_mode.auto_sunset)"},
        {true, nullptr, "Auto sunset not enabled (enable night_mode.auto_sunset)"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.message);
        configure(c.enabled, c.autoSunset, service.port(), pki.path("a-ca.pem"));
        EXPECT_EQ(fetch(), stl::ErrorE::NotSupported);
        nlohmann::json const status = SunsetScheduler::instance().getStatus();
        EXPECT_EQ(status.at("last_fetch_status"), "skipped");
        EXPECT_EQ(status.at("last_error_message"), c.message);
        EXPECT_EQ(memoryWindow(), "22:00-6:00");
    }
    EXPECT_TRUE(service.paths().empty());
    EXPECT_FALSE(log.has("error "));
}

// The worker on the test clock: the status before the first attempt, the first attempt 30 s after
// the start, a skip retried every hour with the retry flag raised and logged as the skip it is (no
// failure), a failed fetch an hour later logged as a failure, and the status after the stop.
TEST_F(SunsetSchedulerTest, WorkerStatusFromStartToStop)
{
    qelt::test::TestClock clock;
    configure(true, false, closedPort(), pki.path("a-ca.pem"));
    SunsetScheduler& scheduler = SunsetScheduler::instance();
    nlohmann::json const fresh = {
        {"running", false},        {"last_fetch_time", 0},   {"last_success_time", 0},
        {"last_fetch_status", "never_run"}, {"last_error_message", ""}, {"fetch_count", 0},
        {"success_count", 0},      {"next_retry_scheduled", false},
    };
    EXPECT_EQ(scheduler.getStatus(), fresh);
    ASSERT_TRUE(scheduler.start());
    nlohmann::json started = fresh;
    started["running"] = true;
    EXPECT_EQ(scheduler.getStatus(), started);

    clock.advance(stl::time::Millis(SunsetScheduler::kStartDelayMs - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(scheduler.getStatus().at("fetch_count"), 0) << "not before 30 s";
    clock.advance(stl::time::Millis(1));
    ASSERT_TRUE(waitUntil([&] { return scheduler.getStatus().at("next_retry_scheduled") == true; }));
    nlohmann::json status = scheduler.getStatus();
    EXPECT_EQ(status.at("fetch_count"), 1);
    EXPECT_EQ(status.at("last_fetch_status"), "skipped");
    EXPECT_EQ(status.at("last_fetch_time"), qelt::test::TestClock::kDefaultUtcSec + 30);
    std::string const skipped = "Sunset scheduler: Fetch skipped (Auto sunset not enabled (enable "
                                "night_mode.auto_sunset)), will check again in 1 hour";
    EXPECT_TRUE(waitUntil([&] { return log.hasMessage(skipped); })) << log.text();
    EXPECT_FALSE(log.has("Fetch failed"));

    configure(true, true, closedPort(), pki.path("a-ca.pem"));
    clock.advance(stl::time::Millis(SunsetScheduler::kRetryWaitMs));
    ASSERT_TRUE(waitUntil([&] { return scheduler.getStatus().at("fetch_count") == 2; }));
    EXPECT_TRUE(waitUntil([&] { return log.countMessage("Sunset scheduler: Fetch failed, will retry in 1 hour") == 1; }));
    EXPECT_EQ(scheduler.getStatus().at("last_fetch_status"), "connection_error");
    EXPECT_EQ(log.countMessage(skipped), 1u);

    scheduler.stop();
    status = scheduler.getStatus();
    EXPECT_EQ(status.at("running"), false);
    EXPECT_EQ(status.at("next_retry_scheduled"), false);
    EXPECT_TRUE(log.hasMessage("Sunset scheduler stopped"));
}

} // namespace

namespace {

// Before its first fetch the worker puts the cached window in place (in memory only); after a
// success the next fetch is a week later, not an hour.
TEST_F(SunsetSchedulerTest, WorkerLoadsTheCacheThenFetchesWeekly)
{
    qelt::test::TestClock clock;
    SunService service(pki.path("a-server.pem"), pki.path("a-server.key"));
    service.answer(200, kMidsummer);
    configure(true, true, service.port(), pki.path("a-ca.pem"));
    ASSERT_EQ(ConfigManager::instance().save(), stl::ErrorE::Ok);
    ASSERT_EQ(storeCachedTimes(), stl::ErrorE::Ok);

    SunsetScheduler& scheduler = SunsetScheduler::instance();
    auto const before = qelt::test::threadIds();
    ASSERT_TRUE(scheduler.start());
    auto const worker = qelt::test::newThreads(before);
    clock.advance(stl::time::Millis(SunsetScheduler::kStartDelayMs));
    ASSERT_TRUE(waitUntil([&] { return scheduler.getStatus().at("success_count") == 1; })) << log.text();
    // The count rises before the worker reads the clock for its next date: moving the clock
    // before it sleeps would put that date a week after the move.
    ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
    long const loaded = log.indexOfMessage(
        "Sunset scheduler: Loading cached sunset times from database (sunrise 5:07, sunset 20:45)");
    ASSERT_GE(loaded, 0);
    EXPECT_LT(loaded, log.indexOfMessage("Sunset scheduler: GET /json?lat=50.075500&lng=14.437800&formatted=0"));
    EXPECT_EQ(memoryWindow(), "19:13-3:52");
    EXPECT_EQ(scheduler.getStatus().at("next_retry_scheduled"), false);

    clock.advance(stl::time::Millis(SunsetScheduler::kRetryWaitMs));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(service.paths().size(), 1u) << "no second fetch after an hour";
    clock.advance(stl::time::Millis(SunsetScheduler::kSuccessWaitMs - SunsetScheduler::kRetryWaitMs));
    EXPECT_TRUE(waitUntil([&] { return scheduler.getStatus().at("success_count") == 2; }));
    scheduler.stop();
}

} // namespace
