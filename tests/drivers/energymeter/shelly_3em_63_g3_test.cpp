#include "drivers/energymeter/shelly_3em_63_g3.h"

#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "meter_peers.h"
#include "network/meter_server.h"

namespace {

using metertest::CallbackLog;
using metertest::MeterServer;
using qelt::test::LogCapture;
using stl::ErrorE;
using namespace stl::driver::energymeter;

std::string const kGoodEmStatus = R"({"id":0,
  "a_current":5.25,"a_voltage":229.5,"a_act_power":-1200.0,"a_aprt_power":1205.0,"a_pf":0.95,"a_freq":50.01,
  "b_current":0.5,"b_voltage":231.0,"b_act_power":0,"b_aprt_power":0,"b_pf":0.4,"b_freq":50.02,
  "c_current":2.0,"c_voltage":228.0,"c_act_power":450.0,"c_aprt_power":456.0,"c_pf":0.99,"c_freq":49.99,
  "total_current":7.75,"total_act_power":-750.0,"total_aprt_power":1661.0})";

class Shelly3EM63G3Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        meter = std::make_unique<Shelly3EM633G_Network>(UsageE::EnetMonitor, server.address(), stl::time::Millis(1500));
        meter->setUserData(&calls);
        meter->setStatusCallback(&CallbackLog::record);
    }
    MeterServer server;
    CallbackLog calls;
    std::unique_ptr<Shelly3EM633G_Network> meter;
};

// The EM status: per-phase values, the power factor signed by the phase's active power (0 when
// it is 0), the total apparent power as total power, no energy; asked at "/rpc/EM.GetStatus?id=0".
TEST_F(Shelly3EM63G3Test, GoodDocumentIsReportedOnline)
{
    EXPECT_EQ(meter->model(), ModelE::Shelly3EM63G3);
    EXPECT_EQ(meter->manufacturer(), ManufacturerE::Shelly);
    server.answer(kGoodEmStatus);
    EXPECT_EQ(meter->update(), ErrorE::Ok);
    Measurement expected;
    expected.lines[0] = {5.25f, 229.5f, 50.01f, -0.95f};
    expected.lines[1] = {0.5f, 231.0f, 50.02f, 0.0f};
    expected.lines[2] = {2.0f, 228.0f, 49.99f, 0.99f};
    expected.totalPower = 1661.0f;
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(calls.snapshot()[0].measurement, expected);
    EXPECT_EQ(calls.snapshot()[0].state, ConnectionStateE::Online);
    ASSERT_EQ(server.paths().size(), 1u);
    EXPECT_EQ(server.paths()[0], "/rpc/EM.GetStatus?id=0");
}

// A missing key, a value that is not a number or one no float can hold is a parse failure with
// the G3's own lines.
TEST_F(Shelly3EM63G3Test, MissingOrNonNumericFieldsAreParseFailures)
{
    std::string missing = kGoodEmStatus;
    missing.replace(missing.find("\"b_freq\""), 8, "\"b_frq\"");
    std::string text = kGoodEmStatus;
    text.replace(text.find("1661.0"), 6, "\"1661\"");
    std::string huge = kGoodEmStatus;
    huge.replace(huge.find("5.25"), 4, "4e38");
    for (std::string const& body : {missing, text, huge, std::string("<html/>")}) {
        server.answer(body);
        LogCapture log(spdlog::level::debug);
        std::size_t const before = calls.count();
        EXPECT_EQ(meter->update(), ErrorE::FormatError);
        ASSERT_EQ(calls.count(), before + 1);
        EXPECT_EQ(calls.snapshot().back().measurement, Measurement());
        EXPECT_EQ(calls.snapshot().back().state, ConnectionStateE::Offline);
        EXPECT_TRUE(log.has("Shelly 3EM G3: parse exception: ")) << log.text();
    }
}

// No answer: the G3's own retry and warning lines, one offline report.
TEST(Shelly3EM63G3RefusedTest, NoAnswerAfterThreeAttempts)
{
    Shelly3EM633G_Network meter(UsageE::EnetMonitor, metertest::refusingAddress(), stl::time::Millis(1500));
    CallbackLog calls;
    meter.setUserData(&calls);
    meter.setStatusCallback(&CallbackLog::record);
    LogCapture log(spdlog::level::debug);
    EXPECT_EQ(meter.update(), ErrorE::ConnectionError);
    EXPECT_EQ(log.countMessage("Shelly 3EM G3: HTTP request retry 3/3"), 1u);
    EXPECT_EQ(log.countMessage("Shelly 3EM G3: no response from device"), 1u);
    EXPECT_EQ(calls.count(), 1u);
}

} // namespace
