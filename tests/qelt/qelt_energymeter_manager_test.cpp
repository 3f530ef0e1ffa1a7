// The meter manager on a real configuration file and station database: the tolerant reader of the
// "energymeters" section, the writer, the rebuild with its choice of the grid meter, sync versions
// and deletion markers, the per-charging-point lookups, the simulated meters and the LED-zone
// migration at start.

#include "qelt/qelt_energymeter_manager.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_events.h"
#include "station_scratch.h"
#include "test_backend.h"
#include "test_clock.h"

namespace {

namespace em = stl::driver::energymeter;
using nlohmann::json;
using qelt::ConfigManager;
using qelt::EnergymeterGet;
using qelt::EnergymeterManager;
using qelt::EnergymeterSet;
using qelt::cp::InternalId;
using qelt::test::LogCapture;
using qelt::test::ScratchStation;

class EnergymeterManagerTest : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }
    void TearDown() override { manager().stop(); }

    static EnergymeterManager& manager() { return EnergymeterManager::instance(); }
    static void section(json const& value) { ConfigManager::instance().setSection("energymeters", value); }
    json saved() const { return json::parse(qelt::test::readFile(station.path("config.json")))["energymeters"]; }
    static EnergymeterGet only()
    {
        std::vector<EnergymeterGet> const meters = manager().get();
        EXPECT_EQ(meters.size(), 1u);
        return meters.empty() ? EnergymeterGet() : meters.front();
    }

    qelt::test::TestClock clock;
    ScratchStation station;
};

// A meter with only settings, no driver (no RS485 service runs in these tests).
EnergymeterSet modbusMeter(uint32_t id, em::UsageE usage = em::UsageE::EvseMonitor)
{
    EnergymeterSet s;
    s.manufacturer.set(em::ManufacturerE::Eastron);
    s.model.set(em::ModelE::SDM630);
    s.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
    s.internal_id.set(InternalId(id));
    s.usage.set(usage);
    return s;
}

EnergymeterSet paired(EnergymeterSet s, uint32_t cp)
{
    s.charging_point_internal_id.set(stl::Optional<InternalId>(InternalId(cp)));
    return s;
}

EnergymeterSet simulator(uint32_t id)
{
    EnergymeterSet s;
    s.manufacturer.set(em::ManufacturerE::Simulator);
    s.model.set(em::ModelE::Simulator);
    s.communication.set(em::ConnectionTypeE::Simulator);
    s.internal_id.set(InternalId(id));
    s.usage.set(em::UsageE::EvseMonitor);
    return s;
}

// ---- reading the section -----------------------------------------------------------------------

// No meters configured: one info line, an empty list, and the section written as an empty array.
TEST_F(EnergymeterManagerTest, EmptyOrNonArraySectionGivesNoMeters)
{
    for (json const& value : {json::object(), json::array(), json(5), json("meters")}) {
        SCOPED_TRACE(value.dump());
        section(value);
        LogCapture log;
        EXPECT_EQ(manager().configLoad(), stl::ErrorE::Ok);
        EXPECT_EQ(log.countMessage("Energymeters config section empty, generating defaults"), 1u);
        EXPECT_TRUE(manager().get().empty());
        EXPECT_EQ(saved(), json::array());
    }
}

// Enumeration texts are read ignoring case; every key not given keeps its default, the stored
// default address included (it is never dialled here: the meter is a Modbus meter).
TEST_F(EnergymeterManagerTest, ElementReadWithDefaults)
{
    section(json::array({{{"manufacturer", "EASTRON"}, {"model", "sdm630"}, {"communication", "rs485"}, {"rs485_id", 7}}}));
    EXPECT_EQ(manager().configLoad(), stl::ErrorE::Ok);
    EnergymeterGet const g = only();
    EXPECT_EQ(g.manufacturer.get(), em::ManufacturerE::Eastron);
    EXPECT_EQ(g.model.get(), em::ModelE::SDM630);
    EXPECT_EQ(g.communication.get(), em::ConnectionTypeE::ModbusRtuRS485);
    EXPECT_EQ(g.rs485_id.get(), 7u);
    EXPECT_EQ(g.rs485_channel_id.get(), 1u);
    EXPECT_EQ(g.pulses_per_kwh.get(), 10000u);
    EXPECT_TRUE(g.enable.get());
    EXPECT_FLOAT_EQ(g.circuit_breaker_buffer_a.get(), 3.0f);
    EXPECT_EQ(g.ip.get(), stl::String("192.168.1.113"));
    EXPECT_TRUE(g.internal_id.get().isValid());
    EXPECT_EQ(saved()[0]["internal_id"].get<uint32_t>(), g.internal_id.get().value());
}

// A key of the wrong JSON type leaves its field at the default, silently; an unsigned key takes
// the low 32 bits; the buffer takes any number.
TEST_F(EnergymeterManagerTest, WrongTypesKeepDefaults)
{
    section(json::parse(R"([{"enable": 0, "rs485_id": -1, "rs485_channel_id": 2.5, "circuit_breaker_buffer_a": 5,
        "name": 7, "user_added": "yes", "pulses_per_kwh": "1000", "phase_count": 4294967299,
        "sync_version": -4, "group_meter_id": 18446744073709551615, "manufacturer": 3,
        "communication": "rs485", "model": "sdm630"}])"));
    LogCapture log(spdlog::level::debug);
    EXPECT_EQ(manager().configLoad(), stl::ErrorE::Ok);
    EnergymeterGet const g = only();
    EXPECT_TRUE(g.enable.get());
    EXPECT_EQ(g.rs485_id.get(), 1u);
    EXPECT_EQ(g.rs485_channel_id.get(), 1u);
    EXPECT_FLOAT_EQ(g.circuit_breaker_buffer_a.get(), 5.0f);
    EXPECT_EQ(g.name.get(), stl::String(""));
    EXPECT_FALSE(g.user_added.get());
    EXPECT_EQ(g.pulses_per_kwh.get(), 10000u);
    EXPECT_EQ(g.phase_count.get(), 3u); // 2^32 + 3
    EXPECT_EQ(g.group_meter_id.get(), 18446744073709551615ull);
    EXPECT_EQ(g.manufacturer.get(), em::ManufacturerE::Unknown);
    EXPECT_FALSE(log.has("Energymeter config: ignoring malformed")) << log.text();
}

// The pairing key: the first key wins when both are there, 0 means none, text ids are read too.
TEST_F(EnergymeterManagerTest, PairingKeys)
{
    struct Case {
        json element;
        stl::Optional<InternalId> expected;
    };
    std::vector<Case> const cases = {
        {{{"charging_point_internal_id", 0}, {"evse_id", 1234}}, {}},
        {{{"evse_id", "1234"}}, InternalId(1234)},
        {{{"evse_id", 1234}}, InternalId(1234)},
        {{{"charging_point_internal_id", "77"}}, InternalId(77)},
        {{{"charging_point_internal_id", "0"}}, {}},
        {{{"charging_point_internal_id", -3}}, {}},
        {{{"charging_point_internal_id", "7x"}}, {}},
        {{{"charging_point_internal_id", nullptr}, {"evse_id", 5}}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.element.dump());
        EnergymeterSet const s = EnergymeterManager::readConfigEntry(c.element);
        EXPECT_EQ(s.charging_point_internal_id.get(), c.expected);
    }
}

// Only a non-negative integer names an LED zone.
TEST_F(EnergymeterManagerTest, LedZoneValues)
{
    struct Case {
        json value;
        stl::Optional<unsigned int> expected;
    };
    std::vector<Case> const cases = {
        {nullptr, {}}, {-1, {}}, {"2", {}}, {2, 2u}, {2.5, {}}, {4294967295u, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(EnergymeterManager::readConfigEntry({{"led_zone_index", c.value}}).led_zone_index.get(), c.expected);
    }
}

// Faults of the configuration each give one warning and never end the load: unknown names, a
// number no float can hold, a repeated id, an element that is not an object.
TEST_F(EnergymeterManagerTest, FaultsWarnOnceAndLoadGoesOn)
{
    section(json::parse(R"([
        {"internal_id": 500, "manufacturer": "acme", "model": "x9", "communication": "modbus_rtu_rs485"},
        {"internal_id": 500, "manufacturer": "eastron", "model": "sdm630", "communication": "rs485",
         "circuit_breaker_buffer_a": 1e300, "access_mode": "shared"},
        17
    ])"));
    LogCapture log;
    EXPECT_EQ(manager().configLoad(), stl::ErrorE::Ok);
    std::vector<EnergymeterGet> const meters = manager().get();
    ASSERT_EQ(meters.size(), 3u);
    EXPECT_EQ(log.countMessage("Invalid manufacturer \"acme\""), 1u);
    EXPECT_EQ(log.countMessage("Invalid model \"x9\""), 1u);
    EXPECT_EQ(log.countMessage("Energymeter config: ignoring malformed 'circuit_breaker_buffer_a' field"), 1u);
    EXPECT_EQ(log.count("Invalid meter access mode \"shared\""), 1u);
    EXPECT_EQ(log.countMessage("Energymeter config: duplicate internal_id 500, the meter gets a new one"), 1u);

    EXPECT_EQ(meters[0].internal_id.get(), InternalId(500));
    EXPECT_EQ(meters[0].manufacturer.get(), em::ManufacturerE::Unknown);
    EXPECT_NE(meters[1].internal_id.get(), InternalId(500));
    EXPECT_TRUE(meters[1].internal_id.get().isValid());
    EXPECT_FLOAT_EQ(meters[1].circuit_breaker_buffer_a.get(), 3.0f);
    EXPECT_EQ(meters[1].access_mode.get(), em::MeterAccessModeE::Network);
    EXPECT_EQ(meters[2].manufacturer.get(), em::ManufacturerE::Unknown); // the default record
    std::set<uint32_t> ids;
    for (auto const& entry : saved()) {
        ids.insert(entry["internal_id"].get<uint32_t>());
    }
    EXPECT_EQ(ids.size(), 3u); // the saved section holds three identities
}

// A saved object holds exactly the 23 stored keys with their JSON types; the values read back.
TEST_F(EnergymeterManagerTest, SavedEntryHoldsTheStoredKeys)
{
    EnergymeterSet s = paired(modbusMeter(4100), 61);
    s.led_zone_index.set(stl::Optional<unsigned int>(3u));
    s.name.set(stl::String("Garage"));
    s.ip_port.set(8080);
    s.serial_port.set(stl::String("/dev/ttyS1"));
    s.modbus_id.set(stl::String("m1"));
    s.gpio_pin_for_pulses.set(4);
    s.group_meter_id.set(1ull << 40);
    s.circuit_breaker_buffer_a.set(2.5f);
    s.access_mode.set(em::MeterAccessModeE::HostPublished);
    ASSERT_EQ(manager().set({s, modbusMeter(4101)}), stl::ErrorE::Ok);

    json const entries = saved();
    ASSERT_EQ(entries.size(), 2u);
    json const& e = entries[0];
    std::set<std::string> keys;
    for (auto it = e.begin(); it != e.end(); ++it) {
        keys.insert(it.key());
    }
    std::set<std::string> const expected = {
        "manufacturer", "model", "communication", "usage", "access_mode", "enable", "user_added",
        "pause_charging_on_connection_loss", "charging_point_internal_id", "led_zone_index", "ip", "name",
        "host_station_serial", "internal_id", "rs485_id", "rs485_channel_id", "pulses_per_kwh",
        "circuit_breaker_current_max_a", "phase_count", "sync_version", "group_meter_id", "parent_group_meter_id",
        "circuit_breaker_buffer_a"};
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(e["manufacturer"], "eastron");
    EXPECT_EQ(e["communication"], "modbus_rtu_rs485");
    EXPECT_EQ(e["access_mode"], "host_published");
    EXPECT_EQ(e["charging_point_internal_id"], 61);
    EXPECT_EQ(e["led_zone_index"], 3);
    EXPECT_EQ(e["group_meter_id"], 1ull << 40);
    EXPECT_TRUE(e["circuit_breaker_buffer_a"].is_number_float());
    EXPECT_TRUE(entries[1]["charging_point_internal_id"].is_null());
    EXPECT_TRUE(entries[1]["led_zone_index"].is_null());

    // Loading the written section gives the same stored settings and stamps.
    std::vector<EnergymeterGet> const before = manager().get();
    EXPECT_EQ(manager().configLoad(), stl::ErrorE::Ok);
    std::vector<EnergymeterGet> const after = manager().get();
    ASSERT_EQ(after.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(EnergymeterManager::writeConfigEntry(after[i]), EnergymeterManager::writeConfigEntry(before[i]));
    }
    // the fields that are not stored are back at their defaults
    EXPECT_EQ(after[0].ip_port.get(), 502u);
    EXPECT_EQ(after[0].modbus_id.get(), stl::String(""));
}

// ---- the rebuild -------------------------------------------------------------------------------

struct MainCase {
    char const* rule;
    std::vector<em::UsageE> usages;
    stl::Optional<uint32_t> stationMain; // id of the station's main meter
    int expectedMain;                    // position, -1 for none
};

// The main meter: the station's named meter, else the first grid meter, else the only meter when
// the station names one; it becomes the grid meter and everything else evse_monitor.
TEST_F(EnergymeterManagerTest, MainMeterChoice)
{
    using U = em::UsageE;
    std::vector<MainCase> const cases = {
        {"first enet_monitor", {U::EvseMonitor, U::EnetMonitor}, {}, 1},
        {"station names the first", {U::EvseMonitor, U::EnetMonitor}, 7001u, 0},
        {"only meter, station names another", {U::EvseMonitor}, 999u, 0},
        {"two meters, station names another", {U::EvseMonitor, U::EvseMonitor}, 999u, -1},
        {"no grid meter, none named", {U::EvseMonitor}, {}, -1},
    };
    for (MainCase const& c : cases) {
        SCOPED_TRACE(c.rule);
        auto receiver = manager().eventSource().createReceiver();
        qelt::DeviceManager::instance().relinkMainEnergymeter(
            c.stationMain.hasValue() ? stl::Optional<InternalId>(InternalId(*c.stationMain)) : stl::Optional<InternalId>());
        std::vector<EnergymeterSet> meters;
        for (std::size_t i = 0; i < c.usages.size(); ++i) {
            meters.push_back(modbusMeter(7001 + static_cast<uint32_t>(i), c.usages[i]));
        }
        ASSERT_EQ(manager().set(meters), stl::ErrorE::Ok);

        std::vector<EnergymeterGet> const got = manager().get();
        json const entries = saved();
        for (std::size_t i = 0; i < got.size(); ++i) {
            U const expected = static_cast<int>(i) == c.expectedMain ? U::EnetMonitor : U::EvseMonitor;
            EXPECT_EQ(got[i].usage.get(), expected) << i;
            EXPECT_EQ(entries[i]["usage"], expected == U::EnetMonitor ? "enet_monitor" : "evse_monitor");
        }
        stl::Optional<InternalId> const main =
            qelt::DeviceManager::instance().deviceGet().config.main_energymeter_internal_id.get();
        if (c.expectedMain >= 0) {
            EXPECT_EQ(main, stl::Optional<InternalId>(got[static_cast<std::size_t>(c.expectedMain)].internal_id.get()));
        } else {
            EXPECT_FALSE(main.hasValue());
        }

        auto event = receiver->receive();
        ASSERT_TRUE(event.hasValue());
        ASSERT_EQ((*event)->eventId(), qelt::EnergymeterENetEvent::kEventId);
        bool const grid = c.expectedMain >= 0;
        EXPECT_EQ(static_cast<qelt::EnergymeterENetEvent const&>(**event).gridMeterPresent(), grid);
        using S = qelt::device::ChargingStrategyE;
        std::vector<S> const strategies = grid ? std::vector<S>{S::Boost, S::Eco, S::Normal} : std::vector<S>{S::Boost};
        EXPECT_EQ(manager().supportedChargingStrategies(), strategies);
    }
}

// The main meter takes the station's breaker and phase count where it has none of its own; a
// disabled main meter is still the grid meter in name, but the station has no enabled grid meter.
TEST_F(EnergymeterManagerTest, MainMeterLimitsAndDisabledGridMeter)
{
    // station defaults: main breaker 32 A, one input phase
    EnergymeterSet grid = modbusMeter(7101, em::UsageE::EnetMonitor);
    ASSERT_EQ(manager().set({grid}), stl::ErrorE::Ok);
    EXPECT_EQ(only().circuit_breaker_current_max_a.get(), 32u);
    EXPECT_EQ(only().phase_count.get(), 1u);

    grid.circuit_breaker_current_max_a.set(40);
    grid.phase_count.set(3);
    grid.enable.set(false);
    auto receiver = manager().eventSource().createReceiver();
    ASSERT_EQ(manager().set({grid}), stl::ErrorE::Ok);
    EXPECT_EQ(only().circuit_breaker_current_max_a.get(), 40u);
    EXPECT_EQ(only().phase_count.get(), 3u);
    EXPECT_EQ(only().usage.get(), em::UsageE::EnetMonitor);
    auto event = receiver->receive();
    ASSERT_TRUE(event.hasValue());
    EXPECT_FALSE(static_cast<qelt::EnergymeterENetEvent const&>(**event).gridMeterPresent());
    EXPECT_EQ(manager().supportedChargingStrategies(),
              std::vector<qelt::device::ChargingStrategyE>{qelt::device::ChargingStrategyE::Boost});
}

// The same settings keep their sync version; a field the cloud does not mirror keeps it too; a
// mirrored field draws a new one; a meter that goes away leaves one deletion marker.
TEST_F(EnergymeterManagerTest, SyncVersionsAndDeletionMarkers)
{
    std::vector<EnergymeterSet> meters = {modbusMeter(7201), modbusMeter(7202), modbusMeter(7203)};
    ASSERT_EQ(manager().set(meters), stl::ErrorE::Ok);
    auto versions = [] {
        std::vector<uint64_t> out;
        for (EnergymeterGet const& g : manager().get()) {
            out.push_back(g.sync_version.get());
        }
        return out;
    };
    std::vector<uint64_t> const first = versions();
    EXPECT_NE(first[0], 0u);
    EXPECT_NE(first[0], first[1]);

    // set the list as read back (the rebuild rewrote usages)
    auto current = [] {
        std::vector<EnergymeterSet> out;
        for (EnergymeterGet const& g : manager().get()) {
            EnergymeterSet s;
            static_cast<qelt::EnergymeterConfig&>(s) = g;
            out.push_back(s);
        }
        return out;
    };
    ASSERT_EQ(manager().set(current()), stl::ErrorE::Ok);
    EXPECT_EQ(versions(), first);

    std::vector<EnergymeterSet> changed = current();
    changed[0].circuit_breaker_buffer_a.set(6.0f);
    changed[1].name.set(stl::String("renamed"));
    ASSERT_EQ(manager().set(changed), stl::ErrorE::Ok);
    std::vector<uint64_t> const second = versions();
    EXPECT_EQ(second[0], first[0]);
    EXPECT_GT(second[1], first[2]);
    EXPECT_EQ(second[2], first[2]);
    EXPECT_TRUE(qelt::DeviceManager::instance().energymeterTombstones().list.empty());

    // removing the first of three: the records take the settings of the second and third
    std::vector<EnergymeterSet> rest = current();
    rest.erase(rest.begin());
    ASSERT_EQ(manager().set(rest), stl::ErrorE::Ok);
    std::vector<EnergymeterGet> const left = manager().get();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].internal_id.get(), InternalId(7202));
    EXPECT_EQ(left[1].internal_id.get(), InternalId(7203));
    auto const tombstones = qelt::DeviceManager::instance().energymeterTombstones().list;
    ASSERT_EQ(tombstones.size(), 1u);
    EXPECT_EQ(tombstones[0].internal_id, InternalId(7201));
    EXPECT_EQ(saved().size(), 2u);
}

// A meter whose maker is unknown stays in the list and the section without a driver.
TEST_F(EnergymeterManagerTest, MeterWithoutDriverStays)
{
    EnergymeterSet s;
    s.internal_id.set(InternalId(7301));
    s.communication.set(em::ConnectionTypeE::ModbusRtuRS485);
    LogCapture log;
    EXPECT_EQ(manager().set({s}), stl::ErrorE::Ok);
    EXPECT_EQ(only().internal_id.get(), InternalId(7301));
    EXPECT_EQ(saved().size(), 1u);
    EXPECT_TRUE(log.has("Could not create energymeter device — manufacturer=0 model=0 communication=2"));
}

// ---- lookups for one charging point ------------------------------------------------------------

// Each lookup takes the first matching meter and never looks further.
TEST_F(EnergymeterManagerTest, LookupsTakeTheFirstMatch)
{
    EnergymeterSet disabled = paired(modbusMeter(7401), 7);
    disabled.enable.set(false);
    EnergymeterSet offline = paired(modbusMeter(7402), 7); // no bus: never online
    EnergymeterSet sim = paired(simulator(7403), 7);       // online from its start
    EnergymeterSet grid = paired(modbusMeter(7404, em::UsageE::EnetMonitor), 8);
    ASSERT_EQ(manager().set({grid, disabled, offline, sim}), stl::ErrorE::Ok);

    ASSERT_TRUE(manager().getForEvse(InternalId(7)).hasValue());
    EXPECT_EQ(manager().getForEvse(InternalId(7))->internal_id.get(), InternalId(7402));
    EXPECT_FALSE(manager().getForEvse(InternalId(8)).hasValue()); // the grid meter is no charging-point meter
    em::Measurement out;
    out.totalPower = -1.0f;
    EXPECT_FALSE(manager().getMeterReadingForCP(InternalId(7), out));
    EXPECT_EQ(out.totalPower, -1.0f);

    // with the online simulator first, its reading is the answer
    ASSERT_EQ(manager().set({grid, sim, offline}), stl::ErrorE::Ok);
    EXPECT_TRUE(manager().getMeterReadingForCP(InternalId(7), out));
    EXPECT_EQ(out, manager().getForEvse(InternalId(7))->status.measurement.get());
    EXPECT_GT(out.lines[0].voltage, 100.0f);
    EXPECT_FALSE(manager().getMeterReadingForCP(InternalId(9), out));
}

// A record that takes another meter's place when the list shrinks does not inherit the status of
// the meter before it: a meter never read is offline with a zero measurement, and its charging
// point gets no reading from it.
TEST_F(EnergymeterManagerTest, RecordOfAnotherMeterStartsOffline)
{
    EnergymeterSet const sim = paired(simulator(7701), 7);
    EnergymeterSet const unread = paired(modbusMeter(7702), 7); // no bus: never read
    ASSERT_EQ(manager().set({sim, unread}), stl::ErrorE::Ok);
    ASSERT_EQ(manager().get()[0].status.connectionState.get(), em::ConnectionStateE::Online);
    em::Measurement out;
    ASSERT_TRUE(manager().getMeterReadingForCP(InternalId(7), out));

    ASSERT_EQ(manager().set({unread}), stl::ErrorE::Ok);
    EnergymeterGet const now = only();
    EXPECT_EQ(now.internal_id.get(), InternalId(7702));
    EXPECT_EQ(now.status.connectionState.get(), em::ConnectionStateE::Offline);
    EXPECT_EQ(now.status.measurement.get(), em::Measurement());
    EXPECT_FALSE(manager().getMeterReadingForCP(InternalId(7), out));

    // The simulator back in that record: its own start reports its own reading.
    ASSERT_EQ(manager().set({sim}), stl::ErrorE::Ok);
    EXPECT_EQ(only().status.connectionState.get(), em::ConnectionStateE::Online);
    EXPECT_GT(only().status.measurement.get().lines[0].voltage, 100.0f);
}

// The pulse rate: the configured one of the first enabled paired meter, 0 for GPIO counting or
// without a paired meter.
TEST_F(EnergymeterManagerTest, PulsesPerKwh)
{
    EnergymeterSet noark;
    noark.manufacturer.set(em::ManufacturerE::Noark);
    noark.model.set(em::ModelE::EX9EMS);
    noark.communication.set(em::ConnectionTypeE::Pulse);
    noark.internal_id.set(InternalId(7501));
    EnergymeterSet custom = noark;
    custom.internal_id.set(InternalId(7502));
    custom.pulses_per_kwh.set(2000);
    EnergymeterSet gpio = noark;
    gpio.internal_id.set(InternalId(7503));
    gpio.pulse_mode.set(em::PulseModeE::GPIO);
    EnergymeterSet off = custom;
    off.internal_id.set(InternalId(7504));
    off.enable.set(false);
    ASSERT_EQ(manager().set({paired(off, 4), paired(noark, 1), paired(custom, 2), paired(gpio, 3)}), stl::ErrorE::Ok);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(1)), 10000u);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(2)), 2000u);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(3)), 0u);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(4)), 0u);
    EXPECT_EQ(manager().getPulsesPerKwh(InternalId(5)), 0u);
}

// ---- simulated meters --------------------------------------------------------------------------

TEST_F(EnergymeterManagerTest, SimulatorListAndScenario)
{
    EnergymeterSet sim = simulator(7601);
    sim.name.set(stl::String("house"));
    ASSERT_EQ(manager().set({modbusMeter(7600), sim}), stl::ErrorE::Ok);

    json const list = manager().getSimulatorList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["internal_id"], 7601);
    EXPECT_EQ(list[0]["name"], "house");
    EXPECT_EQ(list[0]["enable"], true);
    EXPECT_EQ(list[0]["connection_state"], "online");
    EXPECT_EQ(list[0]["phases"].size(), 3u);
    EXPECT_TRUE(list[0]["phases"][2].contains("power_factor"));
    EXPECT_EQ(list[0]["scenario"], "normal");

    EXPECT_TRUE(manager().setSimulatorScenario(stl::String("7601"), stl::String("grid_overload")));
    EXPECT_EQ(manager().getSimulatorList()[0]["scenario"], "grid_overload");
    EXPECT_FALSE(manager().setSimulatorScenario(stl::String("7600"), stl::String("low_power")));
    EXPECT_FALSE(manager().setSimulatorScenario(stl::String("7602"), stl::String("low_power")));
    EXPECT_EQ(manager().getSimulatorList()[0]["scenario"], "grid_overload");

    // stopped, the simulator has no driver and says so
    manager().stop();
    EXPECT_EQ(manager().getSimulatorList()[0]["scenario"], "none");
}

// ---- LED zones shared with charging points -----------------------------------------------------

TEST(EnergymeterZoneMigrationTest, MeterZoneSharedWithChargingPointIsCleared)
{
    using Z = std::vector<stl::Optional<unsigned int>>;
    EXPECT_EQ(EnergymeterManager::migrateCollisions(Z{2u, 3u, {}, 2u}, Z{{}, 2u}), (Z{{}, 3u, {}, {}}));
    EXPECT_EQ(EnergymeterManager::migrateCollisions(Z{1u, 1u}, Z{3u}), (Z{1u, 1u})); // meters may share
    EXPECT_EQ(EnergymeterManager::migrateCollisions(Z{}, Z{1u}), Z{});
}

// At start a meter on a charging point's zone loses it, with one warning and a rewritten section;
// a meter on a zone of its own is left alone and nothing is written.
TEST_F(EnergymeterManagerTest, MigrationAtBoot)
{
    qelt::test::TestBackend backend;
    backend.install();
    ASSERT_TRUE(backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, stl::Optional<unsigned int>(2u)).isValid());

    EnergymeterSet own = modbusMeter(7701);
    own.led_zone_index.set(stl::Optional<unsigned int>(3u));
    ASSERT_EQ(manager().set({own}), stl::ErrorE::Ok);
    uint64_t const version = only().sync_version.get();
    std::string const before = qelt::test::readFile(station.path("config.json"));
    LogCapture log;
    manager().migrateCollisionsAtBoot();
    EXPECT_FALSE(log.has("Migrated EM"));
    EXPECT_EQ(qelt::test::readFile(station.path("config.json")), before);

    own.led_zone_index.set(stl::Optional<unsigned int>(2u));
    ASSERT_EQ(manager().set({own}), stl::ErrorE::Ok);
    log.clear();
    manager().migrateCollisionsAtBoot();
    EXPECT_EQ(log.countMessage("[EnergymeterManager] Migrated EM 7701: led_zone_index 2 -> None (was shared with CP)"), 1u);
    EXPECT_FALSE(only().led_zone_index.get().hasValue());
    EXPECT_TRUE(saved()[0]["led_zone_index"].is_null());
    EXPECT_GE(only().sync_version.get(), version); // the migration itself goes through the rebuild only
}

} // namespace
