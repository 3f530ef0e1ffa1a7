// One meter record: the driver chosen for a manufacturer, model and connection type, the RS485
// channel with its fallback, how a record takes new settings, its reports and its delta snapshots.

#include "qelt/qelt_energymeter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drivers/board/rs485_manager.h"
#include "log_capture.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/qelt_rs485_service.h"
#include "serial_pty.h"
#include "station_scratch.h"
#include "stl/singleton.h"
#include "test_backend.h"

namespace {

namespace em = stl::driver::energymeter;
using qelt::Energymeter;
using qelt::EnergymeterConfig;
using qelt::EnergymeterGet;
using qelt::EnergymeterSet;
using qelt::test::LogCapture;

EnergymeterSet meter(em::ManufacturerE manufacturer, em::ModelE model, em::ConnectionTypeE communication)
{
    EnergymeterSet s;
    s.manufacturer.set(manufacturer);
    s.model.set(model);
    s.communication.set(communication);
    s.ip.set(stl::String("127.0.0.1")); // never the default host
    s.rs485_channel_id.set(9);          // no such channel
    return s;
}

// Every combination the factory knows gives its driver; every other one gives none with the error
// that names what is not supported.
TEST(EnergymeterFactoryTest, DriverByManufacturerModelAndConnection)
{
    using M = em::ManufacturerE;
    using Mo = em::ModelE;
    using C = em::ConnectionTypeE;
    struct Case {
        M manufacturer;
        Mo model;
        C communication;
        bool driver;
        M driverManufacturer;
        Mo driverModel;
        C driverConnection;
        std::string error; // logged at error level, "" for none
    };
    std::vector<Case> const cases = {
        {M::Eastron, Mo::SDM320C, C::PulseEVSE, true, M::Eastron, Mo::SDM320C, C::PulseEVSE, ""},
        {M::Eastron, Mo::SDM630, C::PulseEVSE, true, M::Eastron, Mo::SDM630, C::PulseEVSE, ""},
        {M::CarloGavazzi, Mo::EM340, C::PulseEVSE, true, M::CarloGavazzi, Mo::EM340, C::PulseEVSE, ""},
        {M::Noark, Mo::EX9EMS, C::Pulse, true, M::Noark, Mo::EX9EMS, C::PulseEVSE, ""},
        {M::Noark, Mo::EX9EMS, C::PulseEVSE, true, M::Noark, Mo::EX9EMS, C::PulseEVSE, ""},
        {M::Shelly, Mo::Shelly3EM, C::IP, true, M::Shelly, Mo::Shelly3EM, C::IP, ""},
        {M::Shelly, Mo::Shelly3EM63G3, C::IP, true, M::Shelly, Mo::Shelly3EM63G3, C::IP, ""},
        // the station's own meters speak the Shelly documents
        {M::QeltTech, Mo::QeltMeter, C::IP, true, M::Shelly, Mo::Shelly3EM, C::IP, ""},
        {M::Simulator, Mo::QeltMeter2, C::IP, true, M::Shelly, Mo::Shelly3EM63G3, C::IP, ""},
        {M::QeltTech, Mo::Simulator, C::Unknown, true, M::QeltTech, Mo::Simulator, C::Simulator, ""},
        {M::Simulator, Mo::Simulator, C::ModbusRtuRS485, true, M::QeltTech, Mo::Simulator, C::Simulator, ""},
        {M::CarloGavazzi, Mo::EM340, C::Pulse, false, {}, {}, {}, "Unsupported energymeter connection type pulse"},
        {M::Eastron, Mo::SDM630, C::Pulse, false, {}, {}, {}, "Unsupported energymeter connection type pulse"},
        {M::Eastron, Mo::SDM630, C::IP, false, {}, {}, {}, "Unsupported energymeter connection type ip"},
        {M::Shelly, Mo::Shelly3EM, C::ModbusRtuRS485, false, {}, {}, {},
         "Unsupported energymeter connection type modbus_rtu_rs485"},
        {M::QeltTech, Mo::QeltMeter, C::Pulse, false, {}, {}, {}, "Unsupported energymeter connection type pulse"},
        {M::Eastron, Mo::EM340, C::ModbusRtuRS485, false, {}, {}, {}, "Unsupported energymeter model em340"},
        {M::Noark, Mo::SDM630, C::Pulse, false, {}, {}, {}, "Unsupported energymeter model sdm630"},
        {M::Shelly, Mo::Simulator, C::IP, false, {}, {}, {}, "Unsupported energymeter model simulator"},
        {M::CarloGavazzi, Mo::Unknown, C::ModbusRtuRS485, false, {}, {}, {}, "Unsupported energymeter model unknown"},
        {M::Unknown, Mo::SDM630, C::ModbusRtuRS485, false, {}, {}, {}, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(testing::Message() << "manufacturer " << static_cast<int>(c.manufacturer) << " model "
                                        << static_cast<int>(c.model) << " connection "
                                        << static_cast<int>(c.communication));
        LogCapture log;
        Energymeter::DevicePtr device = Energymeter::createDevice(meter(c.manufacturer, c.model, c.communication));
        ASSERT_EQ(static_cast<bool>(device), c.driver);
        if (c.driver) {
            EXPECT_EQ(device->manufacturer(), c.driverManufacturer);
            EXPECT_EQ(device->model(), c.driverModel);
            EXPECT_EQ(device->connectionType(), c.driverConnection);
        }
        std::size_t errors = 0;
        for (auto const& entry : log.entries()) {
            errors += entry.level == spdlog::level::err ? 1 : 0;
        }
        if (c.error.empty()) {
            EXPECT_EQ(errors, 0u) << log.text();
        } else {
            EXPECT_EQ(errors, 1u) << log.text();
            EXPECT_TRUE(log.hasMessage(c.error)) << log.text();
        }
    }
}

// A pulse meter counted on a GPIO line has no driver, whatever the make; the error names the pin.
TEST(EnergymeterFactoryTest, GpioPulseModeHasNoDriver)
{
    for (em::ConnectionTypeE type : {em::ConnectionTypeE::Pulse, em::ConnectionTypeE::PulseEVSE}) {
        LogCapture log;
        EnergymeterSet s = meter(em::ManufacturerE::Noark, em::ModelE::EX9EMS, type);
        s.pulse_mode.set(em::PulseModeE::GPIO);
        s.gpio_pin_for_pulses.set(17);
        EXPECT_FALSE(Energymeter::createDevice(s));
        EXPECT_TRUE(log.hasMessage("GPIO pulse mode not implemented yet — meter will be unavailable. Configured GPIO pin: 17"));
    }
}

// A Modbus meter needs an RS485 bus: without the service there is none, and a slave address that
// Modbus cannot carry is refused rather than cut to another meter's address.
TEST(EnergymeterFactoryTest, ModbusMeterWithoutBusOrWithBadAddress)
{
    LogCapture log;
    EnergymeterSet s = meter(em::ManufacturerE::Eastron, em::ModelE::SDM630, em::ConnectionTypeE::ModbusRtuRS485);
    s.rs485_channel_id.set(3);
    EXPECT_FALSE(Energymeter::createDevice(s));
    EXPECT_TRUE(log.hasMessage("RS485 channel 3 not available for Eastron SDM630, falling back to default"));
    EXPECT_TRUE(log.hasMessage("RS485 service not available for Eastron SDM630"));

    for (uint32_t address : {0u, 248u, 263u}) {
        log.clear();
        s.rs485_id.set(address);
        EXPECT_FALSE(Energymeter::createDevice(s));
        EXPECT_TRUE(log.hasMessage("Unsupported energymeter slave address " + std::to_string(address) +
                                   " for Eastron SDM630"))
            << log.text();
    }
}

class EnergymeterRS485Test : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        root.link("/dev/ttyUSB0", device.slavePath());
        qelt::ConfigManager::instance().setSection(
            "rs485", {{"channels", nlohmann::json::array({{{"channel_id", 1}, {"serial_port", "/dev/ttyUSB0"}}})}});
        ASSERT_TRUE(stl::Singleton<qelt::RS485Service>::instance().start());
    }
    void TearDown() override { stl::Singleton<qelt::RS485Service>::instance().stop(); }

    qelt::test::ScratchStation station{false};
    qelt::test::HostRoot root;
    qelt::test::SerialPty device;
};

// A meter on a channel that does not run falls back to channel 1 and is polled there at its address.
TEST_F(EnergymeterRS485Test, MissingChannelFallsBackToChannelOne)
{
    LogCapture log;
    EnergymeterSet s = meter(em::ManufacturerE::Eastron, em::ModelE::SDM630, em::ConnectionTypeE::ModbusRtuRS485);
    s.rs485_channel_id.set(3);
    s.rs485_id.set(7);
    {
        Energymeter record;
        EXPECT_EQ(record.set(s), stl::ErrorE::Ok);
        EXPECT_TRUE(log.hasMessage("RS485 channel 3 not available for Eastron SDM630, falling back to default"));
        EXPECT_TRUE(record.hasDevice());
        // Modbus read request: slave 7, function 3 or 4, then address, count and CRC.
        std::vector<uint8_t> const request = device.receive(8, 3000);
        ASSERT_EQ(request.size(), 8u);
        EXPECT_EQ(request[0], 7u);
        EXPECT_TRUE(request[1] == 3 || request[1] == 4);
    }
}

// Each LED rule of a report: online or a disabled meter clear the zone, an enabled meter that went
// offline shows it; the record takes the report and hands the snapshot on.
TEST(EnergymeterReportTest, ReportUpdatesRecordZoneAndCallsBack)
{
    qelt::test::configureLedZones(6);
    struct Case {
        bool enable;
        em::ConnectionStateE state;
        qelt::PersistentEffectE before;
        qelt::PersistentEffectE after;
    };
    std::vector<Case> const cases = {
        {true, em::ConnectionStateE::Offline, qelt::PersistentEffectE::None, qelt::PersistentEffectE::EnergymeterOffline},
        {true, em::ConnectionStateE::Online, qelt::PersistentEffectE::EnergymeterOffline, qelt::PersistentEffectE::None},
        {false, em::ConnectionStateE::Offline, qelt::PersistentEffectE::EnergymeterOffline, qelt::PersistentEffectE::None},
        // any other state of an enabled meter leaves the zone alone
        {true, static_cast<em::ConnectionStateE>(0), qelt::PersistentEffectE::EnergymeterOffline,
         qelt::PersistentEffectE::EnergymeterOffline},
    };
    struct Seen {
        int calls = 0;
        EnergymeterGet last;
    } seen;
    for (Case const& c : cases) {
        qelt::LEDStripManager::instance().setPersistentEffect(4, c.before);
        Energymeter record;
        EnergymeterSet s;
        s.led_zone_index.set(stl::Optional<unsigned int>(4u));
        s.enable.set(c.enable);
        record.setConfig(s);
        record.setArg(&seen);
        record.setStatusUpdateCb([](EnergymeterGet g, void* arg) {
            auto* out = static_cast<Seen*>(arg);
            ++out->calls;
            out->last = g;
        });
        seen.calls = 0;
        em::Measurement m;
        m.lines[1].current = 12.5f;
        m.totalEnergy = 4200.0f;
        Energymeter::statusUpdateCb(m, c.state, &record);
        EXPECT_EQ(qelt::test::zoneEffect(4), c.after);
        ASSERT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.last.status.connectionState.get(), c.state);
        EXPECT_EQ(seen.last.status.measurement.get(), m);
        EXPECT_EQ(record.get().status.measurement.get(), m);
    }
}

// A meter counted by the EVSE board is online right after set and says who made it.
TEST(EnergymeterSetTest, PulseMeterIsOnlineAtOnceWithItsInfo)
{
    Energymeter record;
    EXPECT_EQ(record.set(meter(em::ManufacturerE::Eastron, em::ModelE::SDM320C, em::ConnectionTypeE::PulseEVSE)),
              stl::ErrorE::Ok);
    EnergymeterGet const g = record.get();
    EXPECT_EQ(g.status.connectionState.get(), em::ConnectionStateE::Online);
    EXPECT_EQ(g.info.manufacturer.get(), em::ManufacturerE::Eastron);
    EXPECT_EQ(g.info.model.get(), em::ModelE::SDM320C);
    EXPECT_TRUE(record.hasDevice());
}

// Settings for which no driver exists replace a working driver: it is stopped, the settings are
// kept, and the status stays as it was.
TEST(EnergymeterSetTest, UnsupportedSettingsDropTheDriverAndKeepStatus)
{
    Energymeter record;
    ASSERT_EQ(record.set(meter(em::ManufacturerE::Noark, em::ModelE::EX9EMS, em::ConnectionTypeE::Pulse)),
              stl::ErrorE::Ok);
    ASSERT_TRUE(record.hasDevice());

    LogCapture log;
    EnergymeterSet bad = meter(em::ManufacturerE::CarloGavazzi, em::ModelE::EM340, em::ConnectionTypeE::Pulse);
    bad.name.set(stl::String("garage"));
    EXPECT_EQ(record.set(bad), stl::ErrorE::UnsupportedDevice);
    EXPECT_FALSE(record.hasDevice());
    EnergymeterGet const g = record.get();
    EXPECT_EQ(g.manufacturer.get(), em::ManufacturerE::CarloGavazzi);
    EXPECT_EQ(g.name.get(), stl::String("garage"));
    EXPECT_EQ(g.status.connectionState.get(), em::ConnectionStateE::Online);
    EXPECT_TRUE(log.has("Could not create energymeter device — manufacturer=2 model=5 communication=3"));
}

// A delta snapshot lowers the marks it carried: a second one without a change in between shows none.
TEST(EnergymeterSetTest, SecondDeltaShowsNoChanges)
{
    Energymeter record;
    record.set(meter(em::ManufacturerE::Noark, em::ModelE::EX9EMS, em::ConnectionTypeE::Pulse));
    EnergymeterGet const first = record.getUpdate();
    EXPECT_TRUE(first.manufacturer.isChanged());
    EXPECT_TRUE(first.status.connectionState.isChanged());
    EnergymeterGet const second = record.getUpdate();
    for (bool changed : {second.manufacturer.isChanged(), second.model.isChanged(), second.usage.isChanged(),
                         second.communication.isChanged(), second.led_zone_index.isChanged(), second.ip.isChanged(),
                         second.rs485_id.isChanged(), second.charging_point_internal_id.isChanged(),
                         second.pulses_per_kwh.isChanged(), second.internal_id.isChanged(), second.name.isChanged(),
                         second.enable.isChanged(), second.user_added.isChanged(), second.info.manufacturer.isChanged(),
                         second.info.model.isChanged(), second.status.connectionState.isChanged(),
                         second.status.measurement.isChanged()}) {
        EXPECT_FALSE(changed);
    }
    // the marks of the other fields are left as they are
    EXPECT_TRUE(second.circuit_breaker_buffer_a.isChanged());
}

} // namespace
