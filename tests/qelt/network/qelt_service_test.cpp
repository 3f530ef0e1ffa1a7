// The root service's status ticker and report on the test clock, and the cloud status texts.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/cloud/wire_log.h"
#include "qelt/network/qelt_service.h"
#include "support/log_capture.h"
#include "support/test_clock.h"
#include "support/thread_wakeups.h"

namespace {

using qelt::network::QELTService;

// Polls the capture (real time, bounded) until `message` was logged `times` times.
bool waitForMessage(qelt::test::LogCapture const& log, std::string const& message, std::size_t times = 1)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (log.countMessage(message) >= times) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A report every 15 s of the station clock, none before; the report's lines in their order, with
// services that do not run shown STOPPED and the limiter's grant computed from its limits:
// 16 A main breaker on three phases of 230 V gives 16 * 3 * 230 = 11040 W.
TEST(StatusTicker, ReportEveryFifteenSeconds)
{
    qelt::test::TestClock clock;
    qelt::test::LogCapture log(spdlog::level::debug);
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    ASSERT_EQ(limits.setMainBreakerCurrent(16.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setChargerBreakerCurrent(32.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setNominalVoltage(230.0f), stl::ErrorE::Ok);
    limits.setPhaseCount(3);

    QELTService service;
    service.startStatusTicker();
    EXPECT_TRUE(log.hasMessage("Status Ticker started (interval: 15s)"));
    clock.advance(stl::time::Millis(14900));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(log.countMessage("=== Service Status Report ==="), 0u) << "not before 15 s";
    clock.advance(stl::time::Millis(100));
    ASSERT_TRUE(waitForMessage(log, "=============================")) << log.text();
    clock.advance(stl::time::Sec(15));
    ASSERT_TRUE(waitForMessage(log, "=============================", 2)) << log.text();
    service.stopStatusTicker();
    EXPECT_TRUE(log.hasMessage("Stopping Status Ticker .."));
    EXPECT_TRUE(log.hasMessage("Status Ticker stopped"));

    long const first = log.indexOfMessage("=== Service Status Report ===");
    std::vector<std::string> const messages = log.messages();
    ASSERT_GE(first, 0);
    // The report's own lines: managers created on first use may log in between.
    std::vector<std::string> report;
    for (auto it = messages.begin() + first; it != messages.end() && report.size() < 15; ++it) {
        if (it->rfind("  ", 0) == 0 || it->rfind("===", 0) == 0) {
            report.push_back(*it);
        }
    }
    ASSERT_GE(report.size(), 14u) << log.text();
    EXPECT_EQ(report[1], "  WebSocket Service: STOPPED");
    EXPECT_EQ(report[2], "  HTTP Service: STOPPED");
    EXPECT_EQ(report[3], "  Discovery Server: STOPPED");
    EXPECT_EQ(report[4], "  Discovery Client: STOPPED");
    EXPECT_EQ(report[5], "  Coordination Service: STOPPED");
    EXPECT_EQ(report[6], "  Sunset Scheduler: STOPPED");
    EXPECT_EQ(report[7], "  LED Strip Manager: STOPPED");
    EXPECT_EQ(report[8], "  RFID Manager: STOPPED");
    EXPECT_EQ(report[9], "  Energymeter Manager: 0 energymeters configured");
    EXPECT_EQ(report[10], "  Auth Timers: 0/0 active");
    EXPECT_EQ(report[11].rfind("  Current Limiter: available=11040W (", 0), 0u) << report[11];
    EXPECT_NE(report[11].find("voltage=230V, phases=3"), std::string::npos) << report[11];
    EXPECT_EQ(report[12].rfind("  Device: ", 0), 0u) << report[12];
    EXPECT_EQ(report[13], "=============================");
}

// A stop request during the wait ends the ticker without a report.
TEST(StatusTicker, StopDuringWaitWritesNoReport)
{
    qelt::test::TestClock clock;
    qelt::test::LogCapture log(spdlog::level::debug);
    QELTService service;
    service.startStatusTicker();
    clock.advance(stl::time::Sec(10));
    service.stopStatusTicker();
    EXPECT_EQ(log.countMessage("=== Service Status Report ==="), 0u);
    service.stopStatusTicker(); // nothing held: nothing happens
    EXPECT_EQ(log.countMessage("Stopping Status Ticker .."), 1u);
}

// Between two reports the ticker has nothing to do: on the system clock it sleeps until the next
// report is due instead of looking every 100 ms (about 10 times a second).
TEST(StatusTicker, SleepsBetweenReports)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    QELTService service;
    auto const before = qelt::test::threadIds();
    service.startStatusTicker();
    auto const ticker = qelt::test::newThreads(before);
    ASSERT_EQ(ticker.size(), 1u);
    ASSERT_TRUE(qelt::test::waitUntilAsleep(ticker));
    EXPECT_LE(qelt::test::wakeupsDuring(ticker, std::chrono::milliseconds(1000)), 2);
    service.stopStatusTicker();
    EXPECT_TRUE(log.hasMessage("Status Ticker stopped"));
    EXPECT_EQ(log.countMessage("=== Service Status Report ==="), 0u);
}

// Cloud connection status texts; a status this build does not know is "unknown", never
// "connected". Without the root service the connection is "disconnected"; with it, the client's
// own status, and "disconnected" again once the root service is gone.
TEST(CloudStatus, Texts)
{
    struct Case {
        int status;
        char const* text;
    };
    Case const cases[] = {{0, "connected"}, {1, "disconnected"}, {2, "certificate_not_found"},
                          {3, "unknown_error"}, {4, "unknown"}, {-1, "unknown"}};
    for (Case const& c : cases) {
        EXPECT_STREQ(QELTService::cloudConnectionStatusText(c.status), c.text) << c.status;
    }
    EXPECT_STREQ(QELTService::cloudConnectionStatusString(), "disconnected");
    {
        QELTService service;
        EXPECT_EQ(QELTService::s_instance, &service);
        EXPECT_STREQ(QELTService::cloudConnectionStatusString(),
                     QELTService::cloudConnectionStatusText(service.cloudStreamClient().connectionStatus()));
        EXPECT_FALSE(QELTService::isCloudServiceRunning()) << "nothing registered";
    }
    EXPECT_EQ(QELTService::s_instance, nullptr);
    EXPECT_STREQ(QELTService::cloudConnectionStatusString(), "disconnected");
}

// The cloud transport's lines reach the process log as "[wire] ..." at their own level, cut to
// 1023 characters; a level the transport does not define is not logged.
TEST(WireLog, HookFormatsCutsAndFiltersLevels)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    qelt::wire::setLogger(&QELTService::wireLog);
    qelt::wire::logMessage(qelt::wire::LogLevel::Debug, "d %d", 0);
    qelt::wire::logMessage(qelt::wire::LogLevel::Info, "i %s", "one");
    qelt::wire::logMessage(qelt::wire::LogLevel::Warning, "w %u", 2u);
    qelt::wire::logMessage(qelt::wire::LogLevel::Error, "e %c", '3');
    qelt::wire::logMessage(static_cast<qelt::wire::LogLevel>(7), "seven");
    std::string const longText(2000, 'x');
    qelt::wire::logMessage(qelt::wire::LogLevel::Info, "%s", longText.c_str());
    qelt::wire::setLogger(nullptr);
    for (char const* line : {"[wire] d 0", "[wire] i one", "[wire] w 2", "[wire] e 3"}) {
        EXPECT_TRUE(log.hasMessage(line)) << line;
    }
    EXPECT_FALSE(log.has("seven"));
    EXPECT_TRUE(log.hasMessage("[wire] " + std::string(1023, 'x')));
}

// The hook looks at the logger's level before it formats anything: a line below the level costs no
// formatting, so the "%n" conversion (which stores the number of characters written so far) leaves
// its counter alone; a line at the level is formatted and logged.
TEST(WireLog, LineBelowTheLevelIsNotFormatted)
{
    qelt::test::LogCapture log(spdlog::level::info);
    qelt::wire::setLogger(&QELTService::wireLog);
    int written = -1;
    qelt::wire::logMessage(qelt::wire::LogLevel::Debug, "below%n", &written);
    EXPECT_EQ(written, -1);
    qelt::wire::logMessage(qelt::wire::LogLevel::Info, "at%n", &written);
    EXPECT_EQ(written, 2);
    qelt::wire::setLogger(nullptr);
    EXPECT_FALSE(log.has("below"));
    EXPECT_TRUE(log.hasMessage("[wire] at"));
}

} // namespace
