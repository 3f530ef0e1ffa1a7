#include "drivers/energymeter/shelly_3em.h"

#include <gtest/gtest.h>

#include <string>

#include "drivers/board/rs485_fixture.h"
#include "log_capture.h"
#include "meter_peers.h"
#include "network/meter_server.h"
#include "test_clock.h"
#include "thread_wakeups.h"

namespace {

using metertest::CallbackLog;
using metertest::MeterServer;
using qelt::test::LogCapture;
using qelt::test::TestClock;
using stl::ErrorE;
using namespace stl::driver::energymeter;

std::string const kGoodStatus = R"({"wifi_sta":{"connected":true},"emeters":[
  {"power":2300.5,"pf":0.98,"current":10.25,"voltage":229.5,"is_valid":true,"total":1234.5},
  {"power":-120.0,"pf":-0.5,"current":0.75,"voltage":231.0,"is_valid":true,"total":10.0},
  {"power":0,"pf":0,"current":0,"voltage":228.25,"is_valid":true,"total":0}],
  "total_power":2180.5,"uptime":1234})";

Measurement goodReading()
{
    Measurement m;
    m.lines[0] = {10.25f, 229.5f, 0.0f, 0.98f};
    m.lines[1] = {0.75f, 231.0f, 0.0f, -0.5f};
    m.lines[2] = {0.0f, 228.25f, 0.0f, 0.0f};
    m.totalPower = 2180.5f;
    return m; // the first generation gives no frequency and no energy
}

class Shelly3EMTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        meter = std::make_unique<Shelly3EM_Network>(UsageE::EnetMonitor, server.address(), stl::time::Millis(1500));
        meter->setUserData(&calls);
        meter->setStatusCallback(&CallbackLog::record);
    }
    MeterServer server;
    CallbackLog calls;
    std::unique_ptr<Shelly3EM_Network> meter;
};

// Identity: shelly, 3em, three-phase, ip, offline.
TEST_F(Shelly3EMTest, Identity)
{
    EXPECT_EQ(meter->manufacturer(), ManufacturerE::Shelly);
    EXPECT_EQ(meter->model(), ModelE::Shelly3EM);
    EXPECT_EQ(meter->phase(), PhaseE::ThreePhase);
    EXPECT_EQ(meter->connectionType(), ConnectionTypeE::IP);
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Offline);
    EXPECT_EQ(meter->getScenario(), "none");
}

// A good "/status" document is one online report with the three lines and the total power,
// whatever the HTTP status.
TEST_F(Shelly3EMTest, GoodDocumentIsReportedOnline)
{
    for (int status : {200, 503}) {
        SCOPED_TRACE(status);
        server.answer(kGoodStatus, status);
        std::size_t const before = calls.count();
        EXPECT_EQ(meter->update(), ErrorE::Ok);
        ASSERT_EQ(calls.count(), before + 1);
        EXPECT_EQ(calls.snapshot().back().measurement, goodReading());
        EXPECT_EQ(calls.snapshot().back().state, ConnectionStateE::Online);
    }
    EXPECT_EQ(server.paths().front(), "/status");
}

// Unreadable answers: one error line, the body at debug level, an offline report with zeros and
// FormatError; never a crash.
TEST_F(Shelly3EMTest, UnreadableAnswersAreParseFailures)
{
    std::string deep;
    for (int i = 0; i < 100; ++i) {
        deep += "[";
    }
    struct Case {
        char const* name;
        std::string body;
    };
    Case const cases[] = {
        {"entries without pf", R"({"emeters":[{"current":1,"voltage":230},{"current":1,"voltage":230},{"current":1,"voltage":230}],"total_power":1})"},
        {"HTML error page", "<html><body>500 Internal Server Error</body></html>"},
        {"four entries", R"({"emeters":[{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1}],"total_power":1})"},
        {"current beyond a float", R"({"emeters":[{"current":1e39,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1}],"total_power":1})"},
        {"pf beyond a float", R"({"emeters":[{"current":1,"voltage":230,"pf":-1e39},{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1}],"total_power":1})"},
        {"emeters not an array", R"({"emeters":{"current":1},"total_power":1})"},
        {"current as text", R"({"emeters":[{"current":"1","voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1}],"total_power":1})"},
        {"total_power as boolean", R"({"emeters":[{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1}],"total_power":true})"},
        {"null entry", R"({"emeters":[null,{"current":1,"voltage":230,"pf":1},{"current":1,"voltage":230,"pf":1}],"total_power":1})"},
        {"top level array", "[1,2,3]"},
        {"empty body", ""},
        {"nested too deeply", deep},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.body, 500);
        LogCapture log(spdlog::level::debug);
        std::size_t const before = calls.count();
        EXPECT_EQ(meter->update(), ErrorE::FormatError);
        ASSERT_EQ(calls.count(), before + 1);
        EXPECT_EQ(calls.snapshot().back().measurement, Measurement());
        EXPECT_EQ(calls.snapshot().back().state, ConnectionStateE::Offline);
        EXPECT_TRUE(log.has("Shelly 3EM: parse exception: ")) << log.text();
        EXPECT_TRUE(log.hasMessage("Response body: " + c.body));
    }
}

// A meter that lists fewer than three lines is read: its entries fill L1 onward, the other lines
// stay zero (no list at all is an empty one).
TEST_F(Shelly3EMTest, FewerEntriesFillTheFirstLines)
{
    struct Case {
        char const* name;
        char const* body;
        std::size_t lines;
    };
    Case const cases[] = {
        {"two entries", R"({"emeters":[{"current":7.5,"voltage":230,"pf":0.9},{"current":6.5,"voltage":231,"pf":-0.8}],"total_power":1500})", 2},
        {"one entry", R"({"emeters":[{"current":7.5,"voltage":230,"pf":0.9}],"total_power":1500})", 1},
        {"empty list", R"({"emeters":[],"total_power":1500})", 0},
        {"no emeters", R"({"total_power":1500})", 0},
    };
    LineMeasurement const given[] = {{7.5f, 230.0f, 0.0f, 0.9f}, {6.5f, 231.0f, 0.0f, -0.8f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.body);
        std::size_t const before = calls.count();
        EXPECT_EQ(meter->update(), ErrorE::Ok);
        ASSERT_EQ(calls.count(), before + 1);
        Measurement expected;
        for (std::size_t i = 0; i < c.lines; ++i) {
            expected.lines[i] = given[i];
        }
        expected.totalPower = 1500.0f;
        EXPECT_EQ(calls.snapshot().back().measurement, expected);
        EXPECT_EQ(calls.snapshot().back().state, ConnectionStateE::Online);
    }
}

// An answer over 1 MiB is refused as unreadable.
TEST_F(Shelly3EMTest, HugeAnswerIsRefused)
{
    server.answer(std::string(EnergymeterNetworkBase::kMaxBodyBytes + 1, ' '));
    LogCapture log;
    EXPECT_EQ(meter->update(), ErrorE::FormatError);
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(calls.snapshot()[0].state, ConnectionStateE::Offline);
    EXPECT_TRUE(log.has("Shelly 3EM: parse exception: answer larger than 1 MiB"));
}

// Three refused connections: three retry lines, one warning, one offline report.
TEST(Shelly3EMRefusedTest, NoAnswerAfterThreeAttempts)
{
    Shelly3EM_Network meter(UsageE::EnetMonitor, metertest::refusingAddress(), stl::time::Millis(1500));
    CallbackLog calls;
    meter.setUserData(&calls);
    meter.setStatusCallback(&CallbackLog::record);
    LogCapture log(spdlog::level::debug);
    EXPECT_EQ(meter.update(), ErrorE::ConnectionError);
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(log.countMessage("Shelly 3EM: HTTP request retry " + std::to_string(i) + "/3"), 1u);
    }
    EXPECT_EQ(log.countMessage("Shelly 3EM: no response from device"), 1u);
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(calls.snapshot()[0].measurement, Measurement());
    EXPECT_EQ(calls.snapshot()[0].state, ConnectionStateE::Offline);
}

// The worker reads one poll interval after the start and after each reading; it logs the
// changes between online and offline only; a second start is refused; after the stop no report
// comes.
TEST(Shelly3EMWorkerTest, PollsAtItsIntervalOnTheTestClock)
{
    TestClock clock;
    MeterServer server;
    server.answer(kGoodStatus);
    CallbackLog calls;
    LogCapture log;
    Shelly3EM_Network meter(UsageE::EnetMonitor, server.address(), stl::time::Millis(1500));
    meter.setUserData(&calls);
    meter.setStatusCallback(&CallbackLog::record);
    auto const before = qelt::test::threadIds();
    ASSERT_EQ(meter.configureHardwareCustom(), ErrorE::Ok);
    auto const worker = qelt::test::newThreads(before);
    ASSERT_TRUE(rs485test::waitFor([&] { return log.hasMessage("EnergymeterNetwork worker started."); }));
    EXPECT_EQ(meter.configureHardwareCustom(), ErrorE::UnknownError);
    EXPECT_TRUE(meter.running());
    // The report comes before the worker has finished its reading and started the next interval
    // from the clock: the clock moves on only once the worker rests again.
    auto const nextInterval = [&](std::size_t reports) {
        ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() == reports; }));
        ASSERT_TRUE(qelt::test::waitUntilAsleep(worker));
        clock.advance(stl::time::Millis(1500));
    };

    clock.advance(stl::time::Millis(1499));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(calls.count(), 0u);
    clock.advance(stl::time::Millis(1));
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() == 1; }));
    EXPECT_TRUE(rs485test::waitFor([&] { return meter.online(); }));
    EXPECT_EQ(log.countMessage("Energymeter ONLINE"), 1u);

    ASSERT_NO_FATAL_FAILURE(nextInterval(1));
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() == 2; }));
    server.answer("not json");
    ASSERT_NO_FATAL_FAILURE(nextInterval(2));
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() == 3; }));
    EXPECT_TRUE(rs485test::waitFor([&] { return log.countMessage("Energymeter OFFLINE") == 1; }));
    ASSERT_NO_FATAL_FAILURE(nextInterval(3));
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() == 4; }));
    EXPECT_EQ(calls.snapshot()[3].state, ConnectionStateE::Offline); // repeated offline reports
    EXPECT_EQ(log.countMessage("Energymeter ONLINE"), 1u);

    meter.deinitHardwareCustom();
    EXPECT_FALSE(meter.running());
    std::size_t const atStop = calls.count();
    clock.advance(stl::time::Millis(3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(calls.count(), atStop);
    EXPECT_EQ(log.countMessage("Energymeter OFFLINE"), 1u);
}

} // namespace
