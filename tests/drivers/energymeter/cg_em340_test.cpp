#include "drivers/energymeter/cg_em340.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "meter_peers.h"

namespace {

using metertest::ModbusSlave;
using qelt::test::LogCapture;
using stl::ErrorE;
using namespace stl::driver::energymeter;

class EM340Test : public metertest::MeterBusTest {
protected:
    // The EM340 map: INT32 high word first in 0.1 V, mA, W and 10 Wh; INT16 power factors in
    // 1/1000; the frequency in 0.1 Hz.
    void load(ModbusSlave& slave)
    {
        slave.setHoldingInt32(0x00, 2295);
        slave.setHoldingInt32(0x0C, 10250);
        slave.setHolding(0x3A, 0xFC18); // -1000
        slave.setHoldingInt32(0x02, 2310);
        slave.setHoldingInt32(0x0E, -1500);
        slave.setHolding(0x3B, 980);
        slave.setHoldingInt32(0x04, 2280);
        slave.setHoldingInt32(0x10, 125);
        slave.setHolding(0x3C, 1000);
        slave.setHolding(0x33, 500);
        slave.setHoldingInt32(0x28, -4321);
        slave.setHoldingInt32(0x40, 1250);
    }
};

// Scaling and signs of the register map: 2295 -> 229.5 V, 0xFC18 -> power factor -1.0, the
// energy in tens of Wh, the power unscaled.
TEST_F(EM340Test, ReadsTheScaledRegisterMap)
{
    ModbusSlave slave(device, 2);
    load(slave);
    CarloGavazziEM340_RS485 meter(bus, 2, stl::time::Millis(1000), UsageE::EnetMonitor);
    EXPECT_EQ(meter.manufacturer(), ManufacturerE::CarloGavazzi);
    EXPECT_EQ(meter.model(), ModelE::EM340);
    wire(meter);
    LogCapture log;
    ASSERT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("Carlo Gavazzi EM340 communication established (V1=229.5V)"));
    ASSERT_EQ(onBus([&] { return meter.poll(); }), ErrorE::Ok);
    EXPECT_EQ(slave.requests(), 13);

    Measurement expected;
    expected.lines[0] = {10.25f, 229.5f, 50.0f, -1.0f};
    expected.lines[1] = {-1.5f, 231.0f, 50.0f, 0.98f};
    expected.lines[2] = {0.125f, 228.0f, 50.0f, 1.0f};
    expected.totalPower = -4321.0f;
    expected.totalEnergy = 12500.0f;
    ASSERT_EQ(calls.count(), 2u);
    EXPECT_EQ(calls.snapshot()[1].measurement, expected);
    EXPECT_TRUE(log.hasMessage("EM340: P=-4321.0W, V1=229.5V, I1=10.25A"));
}

// The first register is the high word: 0x08F7 0x0000 reads as 15040512.0 V.
TEST_F(EM340Test, FirstRegisterIsTheHighWord)
{
    ModbusSlave slave(device, 2);
    slave.setHolding(0x00, 0x08F7);
    slave.setHolding(0x01, 0x0000);
    CarloGavazziEM340_RS485 meter(bus, 2, stl::time::Millis(1000), UsageE::EnetMonitor);
    ASSERT_EQ(onBus([&] { return meter.poll(); }), ErrorE::Ok);
    EXPECT_FLOAT_EQ(meter.measurement().lines[0].voltage, 15040512.0f);
}

// The helpers leave their output untouched when the exchange fails.
TEST_F(EM340Test, FailedReadsLeaveOutputsAlone)
{
    ModbusSlave slave(device, 2);
    slave.muteAll(true);
    CarloGavazziEM340_RS485 meter(bus, 2, stl::time::Millis(1000), UsageE::EnetMonitor);
    meter.setResponseTimeout(stl::time::Millis(30));
    int i32 = 77;
    short i16 = 55;
    LogCapture log;
    EXPECT_EQ(onBus([&] { return meter.readInt32(0, i32); }), ErrorE::Timeout);
    EXPECT_EQ(onBus([&] { return meter.readInt16(0x3A, i16); }), ErrorE::Timeout);
    EXPECT_EQ(i32, 77);
    EXPECT_EQ(i16, 55);
    EXPECT_EQ(onBus([&] { return meter.configureHardware(); }), ErrorE::Timeout);
    EXPECT_TRUE(log.hasMessage("Carlo Gavazzi EM340 communication check failed"));
}

} // namespace
