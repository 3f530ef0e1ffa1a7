#include "drivers/energymeter/eastron_sdm630.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "drivers/board/rs485_fixture.h"
#include "log_capture.h"
#include "meter_peers.h"

namespace {

using metertest::CallbackLog;
using metertest::ModbusSlave;
using qelt::test::LogCapture;
using stl::ErrorE;
using namespace stl::driver::energymeter;

// A meter's readings in the SDM630 register map (input registers, floats).
void loadSdm630(ModbusSlave& slave)
{
    slave.setInputFloat(0x00, 229.5f);
    slave.setInputFloat(0x06, 10.25f);
    slave.setInputFloat(0x1E, 0.98f);
    slave.setInputFloat(0x02, 231.0f);
    slave.setInputFloat(0x08, 8.5f);
    slave.setInputFloat(0x20, -0.5f);
    slave.setInputFloat(0x04, 228.0f);
    slave.setInputFloat(0x0A, 0.125f);
    slave.setInputFloat(0x22, 1.0f);
    slave.setInputFloat(0x46, 50.02f);
    slave.setInputFloat(0x34, 4321.5f);
    slave.setInputFloat(0x48, 12.5f); // [kWh]
}

Measurement expectedSdm630()
{
    Measurement m;
    m.lines[0] = {10.25f, 229.5f, 50.02f, 0.98f};
    m.lines[1] = {8.5f, 231.0f, 50.02f, -0.5f};
    m.lines[2] = {0.125f, 228.0f, 50.02f, 1.0f};
    m.totalPower = 4321.5f;
    m.totalEnergy = 12500.0f; // 12.5 kWh
    return m;
}

class SDM630Test : public metertest::MeterBusTest {
protected:
    void SetUp() override
    {
        MeterBusTest::SetUp();
        meter = std::make_unique<EastronSDM630_RS485>(bus, 7, stl::time::Millis(1000), UsageE::EvseMonitor);
        wire(*meter);
    }
    void TearDown() override
    {
        meter.reset();
        MeterBusTest::TearDown();
    }
    std::unique_ptr<EastronSDM630_RS485> meter;
};

// Identity of the Modbus driver and its pulse variant.
TEST(SDM630IdentityTest, FieldsOfBothVariants)
{
    stl::driver::board::RS485 bus;
    EastronSDM630_RS485 modbusMeter(bus, 1, stl::time::Millis(1000), UsageE::EnetMonitor);
    EXPECT_EQ(modbusMeter.manufacturer(), ManufacturerE::Eastron);
    EXPECT_EQ(modbusMeter.model(), ModelE::SDM630);
    EXPECT_EQ(modbusMeter.phase(), PhaseE::ThreePhase);
    EXPECT_EQ(modbusMeter.connectionType(), ConnectionTypeE::ModbusRtuRS485);
    EXPECT_EQ(modbusMeter.connectionState(), ConnectionStateE::Offline);
    EXPECT_EQ(modbusMeter.usage(), UsageE::EnetMonitor);
    EXPECT_EQ(modbusMeter.devicePulsesPerKwh(), 0u);
    EXPECT_EQ(modbusMeter.getScenario(), "none");

    EastronSDM630_PulseEVSE pulse(UsageE::EvseMonitor);
    EXPECT_EQ(pulse.connectionType(), ConnectionTypeE::PulseEVSE);
    EXPECT_EQ(pulse.connectionState(), ConnectionStateE::Online);
    EXPECT_EQ(pulse.model(), ModelE::SDM630);
}

// The check reads the L1 voltage, goes online with the still-empty reading and marks the slave
// online; a poll reads the whole register map into the exact reading.
TEST_F(SDM630Test, CheckThenPollReadTheRegisterMap)
{
    ModbusSlave slave(device, 7);
    loadSdm630(slave);
    LogCapture log;
    ASSERT_EQ(onBus([&] { return meter->configureHardware(); }), ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("Eastron SDM630 communication established (V1=229.5V)"));
    EXPECT_TRUE(meter->online());
    ASSERT_EQ(calls.count(), 1u);
    EXPECT_EQ(calls.snapshot()[0].measurement, Measurement());
    EXPECT_EQ(calls.snapshot()[0].state, ConnectionStateE::Online);

    ASSERT_EQ(onBus([&] { return meter->poll(); }), ErrorE::Ok);
    EXPECT_EQ(slave.requests(), 13); // the check and twelve floats
    ASSERT_EQ(calls.count(), 2u);
    EXPECT_EQ(calls.snapshot()[1].measurement, expectedSdm630());
    EXPECT_EQ(calls.snapshot()[1].state, ConnectionStateE::Online);
    EXPECT_EQ(meter->measurement(), expectedSdm630());
    EXPECT_TRUE(log.hasMessage("SDM630: P=4321.5W, V1=229.5V, I1=10.25A"));
}

// A meter that does not answer fails its check with a warning and stays offline and silent.
TEST_F(SDM630Test, SilentMeterFailsTheCheck)
{
    ModbusSlave slave(device, 7);
    slave.muteAll(true);
    meter->setResponseTimeout(stl::time::Millis(30));
    LogCapture log;
    EXPECT_EQ(onBus([&] { return meter->configureHardware(); }), ErrorE::Timeout);
    EXPECT_TRUE(log.hasMessage("Eastron SDM630 communication check failed"));
    EXPECT_FALSE(meter->online());
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Offline);
    EXPECT_EQ(calls.count(), 0u);
}

// A poll whose seventh exchange (L3 voltage) times out stores and reports nothing; one failure
// leaves the meter online.
TEST_F(SDM630Test, PollFailingAtTheSeventhExchangeStoresNothing)
{
    ModbusSlave slave(device, 7);
    loadSdm630(slave);
    // Long enough for the six answered exchanges on a loaded machine: only the muted one waits it out.
    meter->setResponseTimeout(stl::time::Millis(500));
    ASSERT_EQ(onBus([&] { return meter->configureHardware(); }), ErrorE::Ok);
    slave.mute(0x04);
    int const before = slave.requests();
    EXPECT_EQ(onBus([&] { return meter->poll(); }), ErrorE::Timeout);
    EXPECT_EQ(slave.requests() - before, 7);
    EXPECT_EQ(calls.count(), 1u);
    EXPECT_EQ(meter->measurement(), Measurement());
    EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
    EXPECT_EQ(meter->consecutiveErrors(), 1u);
}

// A register holding NaN or infinity is no reading: the poll fails and stores nothing, so the
// last good reading stays; five such polls in a row turn the meter offline with one report (the
// last good reading); a sound value brings it back.
TEST_F(SDM630Test, ValuesThatAreNotFiniteAreFailedReadings)
{
    struct Case {
        char const* name;
        int reg;
        float value;
    };
    Case const cases[] = {
        {"NaN power factor L1", 0x1E, std::numeric_limits<float>::quiet_NaN()},
        {"infinite current L2", 0x08, std::numeric_limits<float>::infinity()},
        {"negative infinite total power", 0x34, -std::numeric_limits<float>::infinity()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        ModbusSlave slave(device, 7);
        loadSdm630(slave);
        meter = std::make_unique<EastronSDM630_RS485>(bus, 7, stl::time::Millis(1000), UsageE::EvseMonitor);
        CallbackLog seen;
        meter->setUserData(&seen);
        meter->setStatusCallback(&CallbackLog::record);
        ASSERT_EQ(onBus([&] { return meter->configureHardware(); }), ErrorE::Ok);
        ASSERT_EQ(onBus([&] { return meter->poll(); }), ErrorE::Ok);
        ASSERT_EQ(seen.count(), 2u);

        slave.setInputFloat(c.reg, c.value);
        for (int i = 1; i <= 4; ++i) {
            EXPECT_EQ(onBus([&] { return meter->poll(); }), ErrorE::FormatError);
            EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
        }
        EXPECT_EQ(seen.count(), 2u);
        EXPECT_EQ(meter->measurement(), expectedSdm630());
        EXPECT_EQ(onBus([&] { return meter->poll(); }), ErrorE::FormatError);
        EXPECT_EQ(meter->connectionState(), ConnectionStateE::Offline);
        ASSERT_EQ(seen.count(), 3u);
        EXPECT_EQ(seen.snapshot()[2].state, ConnectionStateE::Offline);
        EXPECT_EQ(seen.snapshot()[2].measurement, expectedSdm630());

        loadSdm630(slave);
        EXPECT_EQ(onBus([&] { return meter->poll(); }), ErrorE::Ok);
        EXPECT_EQ(meter->connectionState(), ConnectionStateE::Online);
        meter.reset();
    }
}

// Through the bus worker: the meter joins its bus, is checked, reports readings, goes offline
// once when the meter falls silent and online again when it answers; it leaves the bus when
// destroyed.
TEST_F(SDM630Test, ServedByTheBusWorker)
{
    ModbusSlave slave(device, 7);
    loadSdm630(slave);
    meter = std::make_unique<EastronSDM630_RS485>(bus, 7, stl::time::Millis(20), UsageE::EvseMonitor);
    meter->setResponseTimeout(stl::time::Millis(20));
    wire(*meter);
    ASSERT_EQ(meter->configureHardwareCustom(), ErrorE::Ok);
    EXPECT_TRUE(meter->attached());
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() >= 3; }, 3000));
    auto seen = calls.snapshot();
    EXPECT_EQ(seen[0].measurement, Measurement());
    EXPECT_EQ(seen[1].measurement, expectedSdm630());
    EXPECT_EQ(seen[2].measurement, expectedSdm630());

    slave.muteAll(true);
    ASSERT_TRUE(rs485test::waitFor([&] { return meter->connectionState() == ConnectionStateE::Offline; }, 3000));
    std::size_t const atOffline = calls.count();
    EXPECT_EQ(calls.snapshot().back().state, ConnectionStateE::Offline);
    EXPECT_EQ(calls.snapshot().back().measurement, expectedSdm630()); // the last stored reading
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(calls.count(), atOffline);

    slave.unmuteAll();
    ASSERT_TRUE(rs485test::waitFor([&] { return calls.count() >= atOffline + 2; }, 3000));
    seen = calls.snapshot();
    EXPECT_EQ(seen[atOffline].state, ConnectionStateE::Online);
    std::size_t offlineReports = 0;
    for (auto const& call : seen) {
        offlineReports += call.state == ConnectionStateE::Offline ? 1 : 0;
    }
    EXPECT_EQ(offlineReports, 1u);

    meter.reset(); // leaves the bus while the worker is polling it
    EXPECT_EQ(bus.slaveCount(), 0u);
}

} // namespace
