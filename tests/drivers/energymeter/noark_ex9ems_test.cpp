#include "drivers/energymeter/noark_ex9ems.h"

#include <gtest/gtest.h>

#include <limits>

#include "log_capture.h"
#include "meter_peers.h"

namespace {

using metertest::ModbusSlave;
using qelt::test::LogCapture;
using stl::ErrorE;
using namespace stl::driver::energymeter;

using Ex9EMSTest = metertest::MeterBusTest;

// Three block reads of holding-register floats: power in kW and energy in kWh scaled to W and
// Wh, one frequency for all lines, the unused words skipped.
TEST_F(Ex9EMSTest, ReadsTheThreeBlocks)
{
    ModbusSlave slave(device, 9);
    slave.setHoldingFloat(0x400D, 1000.0f);
    slave.setHoldingFloat(0x5002, 229.5f);
    slave.setHoldingFloat(0x5004, 231.0f);
    slave.setHoldingFloat(0x5006, 228.0f);
    slave.setHoldingFloat(0x5008, 50.01f);
    slave.setHoldingFloat(0x500A, 999.0f); // not used
    slave.setHoldingFloat(0x500C, 10.25f);
    slave.setHoldingFloat(0x500E, 8.5f);
    slave.setHoldingFloat(0x5010, 0.125f);
    slave.setHoldingFloat(0x5012, 4.5f);   // [kW]
    slave.setHoldingFloat(0x502A, 999.0f); // not used
    slave.setHoldingFloat(0x502C, 0.98f);
    slave.setHoldingFloat(0x502E, -0.5f);
    slave.setHoldingFloat(0x5030, 1.0f);
    slave.setHoldingFloat(0x600C, 12.5f); // [kWh]
    NoarkEX9EMS_RS485 meter(bus, 9, stl::time::Millis(1000), UsageE::EnetMonitor);
    EXPECT_EQ(meter.responseTimeout().value(), 1000);
    EXPECT_EQ(meter.devicePulsesPerKwh(), 10000u);
    wire(meter);
    LogCapture log;
    ASSERT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Ok);
    EXPECT_EQ(meter.devicePulsesPerKwh(), 1000u);
    EXPECT_TRUE(log.hasMessage("Noark Ex9EMS S0 rate: 1000 imp/kWh (was default 10000)"));
    EXPECT_TRUE(log.hasMessage("Noark Ex9EMS online (V_L1=229.5V, S0=1000 imp/kWh)"));
    ASSERT_EQ(onBus([&] { return meter.poll(); }), ErrorE::Ok);
    EXPECT_EQ(slave.requests(), 5);

    Measurement expected;
    expected.lines[0] = {10.25f, 229.5f, 50.01f, 0.98f};
    expected.lines[1] = {8.5f, 231.0f, 50.01f, -0.5f};
    expected.lines[2] = {0.125f, 228.0f, 50.01f, 1.0f};
    expected.totalPower = 4500.0f;
    expected.totalEnergy = 12500.0f;
    ASSERT_EQ(calls.count(), 2u);
    EXPECT_EQ(calls.snapshot()[1].measurement, expected);
    EXPECT_TRUE(log.hasMessage("Noark Ex9EMS: P=4500.0W E=12.500kWh V_L1=229.5V I_L1=10.25A"));
}

// A NaN in a block is no reading: the poll stores nothing, and five such polls turn the meter
// offline with one report of the last good reading.
TEST_F(Ex9EMSTest, NaNInABlockIsAFailedReading)
{
    ModbusSlave slave(device, 9);
    slave.setHoldingFloat(0x5002, 229.5f);
    slave.setHoldingFloat(0x500C, 10.25f);
    slave.setHoldingFloat(0x502C, 0.98f);
    NoarkEX9EMS_RS485 meter(bus, 9, stl::time::Millis(1000), UsageE::EnetMonitor);
    wire(meter);
    ASSERT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Ok);
    ASSERT_EQ(onBus([&] { return meter.poll(); }), ErrorE::Ok);
    Measurement const good = meter.measurement();
    EXPECT_FLOAT_EQ(good.lines[0].powerFactor, 0.98f);
    std::size_t const before = calls.count();

    slave.setHoldingFloat(0x502C, std::numeric_limits<float>::quiet_NaN());
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(onBus([&] { return meter.poll(); }), ErrorE::FormatError);
    }
    EXPECT_EQ(calls.count(), before);
    EXPECT_EQ(meter.connectionState(), ConnectionStateE::Online);
    EXPECT_EQ(onBus([&] { return meter.poll(); }), ErrorE::FormatError);
    EXPECT_EQ(meter.connectionState(), ConnectionStateE::Offline);
    ASSERT_EQ(calls.count(), before + 1);
    EXPECT_EQ(calls.snapshot().back().measurement, good);
}

// The S0 rate register: below 1 gives 1, otherwise rounded half up; 0 or a failed read keeps the
// default with a warning and the check still succeeds; infinite or huge values saturate.
TEST_F(Ex9EMSTest, PulseRateFromTheRateRegister)
{
    struct Case {
        char const* name;
        float value;
        bool answered;
        uint32_t rate;
        char const* warning;
    };
    constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
    Case const cases[] = {
        {"0.4", 0.4f, true, 1, nullptr},
        {"999.5", 999.5f, true, 1000, nullptr},
        {"10000", 10000.0f, true, 10000, nullptr},
        {"zero", 0.0f, true, 10000, "Noark Ex9EMS S0 rate read failed (err=1); using default 10000 imp/kWh"},
        {"negative", -5.0f, true, 10000, "Noark Ex9EMS S0 rate read failed (err=1); using default 10000 imp/kWh"},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), true, 10000,
         "Noark Ex9EMS S0 rate read failed (err=1); using default 10000 imp/kWh"},
        {"no answer", 0.0f, false, 10000, "Noark Ex9EMS S0 rate read failed (err=84); using default 10000 imp/kWh"},
        {"infinity", std::numeric_limits<float>::infinity(), true, kMax, nullptr},
        {"1e20", 1e20f, true, kMax, nullptr},
    };
    ModbusSlave slave(device, 9);
    slave.setHoldingFloat(0x5002, 230.0f);
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        slave.unmuteAll();
        slave.setHoldingFloat(0x400D, c.value);
        if (!c.answered) {
            slave.mute(0x400D);
        }
        NoarkEX9EMS_RS485 meter(bus, 9, stl::time::Millis(1000), UsageE::EnetMonitor);
        // Long enough for an answered read on a loaded machine: only the muted one waits it out.
        meter.setResponseTimeout(stl::time::Millis(500));
        LogCapture log;
        EXPECT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Ok);
        EXPECT_EQ(meter.devicePulsesPerKwh(), c.rate);
        EXPECT_EQ(meter.connectionState(), ConnectionStateE::Online);
        if (c.warning != nullptr) {
            EXPECT_TRUE(log.hasMessage(c.warning)) << log.text();
        }
    }
}

// A failed voltage read fails the check with the numeric result.
TEST_F(Ex9EMSTest, SilentMeterFailsTheCheck)
{
    ModbusSlave slave(device, 9);
    slave.muteAll(true);
    NoarkEX9EMS_RS485 meter(bus, 9, stl::time::Millis(1000), UsageE::EnetMonitor);
    meter.setResponseTimeout(stl::time::Millis(30));
    LogCapture log;
    EXPECT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Timeout);
    EXPECT_TRUE(log.hasMessage("Noark Ex9EMS communication check failed: err=84"));
    EXPECT_EQ(meter.devicePulsesPerKwh(), 10000u);
}

// The holding-float helper: high word first, output untouched on failure.
TEST_F(Ex9EMSTest, HoldingFloatHelper)
{
    unsigned short const regs[2] = {0x4365, 0x8000};
    EXPECT_FLOAT_EQ(NoarkEX9EMS_RS485::decodeFloat(regs), 229.5f);
    ModbusSlave slave(device, 9);
    slave.muteAll(true);
    NoarkEX9EMS_RS485 meter(bus, 9, stl::time::Millis(1000), UsageE::EnetMonitor);
    meter.setResponseTimeout(stl::time::Millis(30));
    float value = 1.5f;
    EXPECT_EQ(onBus([&] { return meter.readHoldingFloat(0x5002, value); }), ErrorE::Timeout);
    EXPECT_EQ(value, 1.5f);
}

} // namespace
