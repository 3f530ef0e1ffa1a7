#include "drivers/energymeter/eastron_sdm320c.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "meter_peers.h"

namespace {

using metertest::ModbusSlave;
using qelt::test::LogCapture;
using stl::ErrorE;
using namespace stl::driver::energymeter;

using SDM320CTest = metertest::MeterBusTest;

// The single-phase meter reads six floats into L1 and the totals; L2 and L3, frequencies
// included, stay zero even when the registers of a three-phase map hold values.
TEST_F(SDM320CTest, ReadsL1AndTotalsOnly)
{
    ModbusSlave slave(device, 3);
    slave.setInputFloat(0x00, 229.5f);
    slave.setInputFloat(0x06, 6.75f);
    slave.setInputFloat(0x1E, 0.97f);
    slave.setInputFloat(0x46, 49.98f);
    slave.setInputFloat(0x0C, 1509.5f);
    slave.setInputFloat(0x48, 3.25f); // [kWh]
    slave.setInputFloat(0x02, 231.0f); // an L2 voltage register of the three-phase map: not read
    EastronSDM320C_RS485 meter(bus, 3, stl::time::Millis(1000), UsageE::EvseMonitor);
    EXPECT_EQ(meter.phase(), PhaseE::SinglePhase);
    EXPECT_EQ(meter.model(), ModelE::SDM320C);
    wire(meter);
    LogCapture log;
    ASSERT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("Eastron SDM320C communication established (V=229.5V)"));
    ASSERT_EQ(onBus([&] { return meter.poll(); }), ErrorE::Ok);
    EXPECT_EQ(slave.requests(), 7);

    Measurement expected;
    expected.lines[0] = {6.75f, 229.5f, 49.98f, 0.97f};
    expected.totalPower = 1509.5f;
    expected.totalEnergy = 3250.0f;
    ASSERT_EQ(calls.count(), 2u);
    EXPECT_EQ(calls.snapshot()[1].measurement, expected);
    EXPECT_TRUE(log.hasMessage("SDM320C: P=1509.5W, V=229.5V, I=6.75A"));
}

// A silent meter fails the check with its own warning.
TEST_F(SDM320CTest, SilentMeterFailsTheCheck)
{
    ModbusSlave slave(device, 3);
    slave.muteAll(true);
    EastronSDM320C_RS485 meter(bus, 3, stl::time::Millis(1000), UsageE::EvseMonitor);
    meter.setResponseTimeout(stl::time::Millis(30));
    LogCapture log;
    EXPECT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Timeout);
    EXPECT_TRUE(log.hasMessage("Eastron SDM320C communication check failed"));
}

// The pulse variant is online from the start and never reports.
TEST(SDM320CPulseTest, OnlineAndSilent)
{
    EastronSDM320C_PulseEVSE meter(UsageE::EvseMonitor);
    metertest::CallbackLog calls;
    meter.setUserData(&calls);
    meter.setStatusCallback(&metertest::CallbackLog::record);
    EXPECT_EQ(meter.configureHardwareCustom(), ErrorE::Ok);
    meter.deinitHardwareCustom();
    EXPECT_EQ(meter.connectionState(), ConnectionStateE::Online);
    EXPECT_EQ(meter.connectionType(), ConnectionTypeE::PulseEVSE);
    EXPECT_EQ(meter.phase(), PhaseE::SinglePhase);
    EXPECT_EQ(calls.count(), 0u);
}

} // namespace
