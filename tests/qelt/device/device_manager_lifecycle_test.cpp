// Device manager start and stop: the order of the steps, fatal steps that end the start with no
// later step run, tolerated ones that only warn, the strategy check, the start-up status pushes,
// and a stop that ends the sessions before anything else and names what was not running.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device_manager_fixture.h"
#include "drivers/rfid/serial/usb_port_recovery.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/qelt_rs485_service.h"
#include "qelt/qelt_shtc3_manager.h"
#include "stl/event/event_queue.h"
#include "stl/singleton.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"

namespace {

using qelt::ConfigManager;
using qelt::DeviceManager;
using qelt::device::ChargingStrategyE;
using qelt::device::StationHooks;
using qelt::test::ScratchStation;

// Records the order in which the start and stop reach the managers behind the hooks.
class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QELT_HOST_ROOT", station.dir().c_str(), 1); // the board's files live in the scratch tree
        station.initConfig();
    }

    void TearDown() override { unsetenv("QELT_HOST_ROOT"); }

    // Every hook appends its name; `failing` names the one that fails.
    StationHooks recordingHooks(std::string const& failing = "")
    {
        StationHooks hooks;
        std::vector<std::string>* order = &steps;
        std::string const* fail = &m_failing;
        m_failing = failing;
        hooks.energymeterReceiver = [this, order] {
            order->push_back("meter receiver");
            return meterEvents.createReceiver();
        };
        hooks.rfidStart = [order, fail] {
            order->push_back("rfid start");
            return *fail != "rfid start";
        };
        hooks.rfidSubscribeChargingPoints = [order] { order->push_back("rfid subscribe"); };
        hooks.energymeterConfigLoad = [order, fail] {
            order->push_back("meter config");
            return *fail == "meter config" ? stl::ErrorE::InvalidConfig : stl::ErrorE::Ok;
        };
        hooks.energymeterAllowedStrategies = [order, this] {
            order->push_back("meter strategies");
            return allowed;
        };
        hooks.energymeterGridMeter = [] { return qelt::device::GridMeterLimits{}; };
        hooks.energymeterMigrateCollisionsAtBoot = [order] { order->push_back("meter zones"); };
        hooks.registerFactories = [order](qelt::cp::CPFactoryRegistry&) { order->push_back("factories"); };
        hooks.registerVendorManagers = [order] { order->push_back("vendor managers"); };
        hooks.energymeterStop = [order] { order->push_back("meter stop"); };
        hooks.simulatorStop = [order] { order->push_back("simulator stop"); };
        hooks.rfidRunning = [order] {
            order->push_back("rfid running?");
            return true;
        };
        hooks.rfidStop = [order] { order->push_back("rfid stop"); };
        return hooks;
    }

    ScratchStation station;
    stl::event::EventSource meterEvents;
    std::vector<std::string> steps;
    std::vector<ChargingStrategyE> allowed;
    std::string m_failing;
};

// A full start reaches the managers in the fixed order and ends with the info line; the stop
// stops them in its own order.
TEST_F(LifecycleTest, StartAndStopInOrder)
{
    DeviceManager& manager = DeviceManager::instance();
    manager.setStationHooks(recordingHooks());
    qelt::test::LogCapture log(spdlog::level::debug);
    ASSERT_TRUE(manager.start());
    EXPECT_TRUE(log.hasMessage("[DeviceManager] All services started"));
    EXPECT_TRUE(qelt::LEDStripManager::instance().running());
    EXPECT_TRUE(qelt::SHTC3Manager::instance().running());
    std::vector<std::string> const started = {"meter receiver", "rfid start",  "rfid subscribe", "meter config",
                                              "meter strategies", "factories", "meter zones",   "vendor managers"};
    EXPECT_EQ(steps, started);

    steps.clear();
    manager.stop();
    EXPECT_EQ(steps, (std::vector<std::string>{"meter stop", "simulator stop", "rfid running?", "rfid stop"}));
    EXPECT_FALSE(qelt::LEDStripManager::instance().running());
    EXPECT_FALSE(qelt::SHTC3Manager::instance().running());
    // the log's step lines come in the stop's order
    long const rs485 = log.indexOfMessage("[DeviceManager] RS485 service stopped");
    long const rfid = log.indexOfMessage("[DeviceManager] RFID manager stopped");
    long const leds = log.indexOfMessage("[DeviceManager] LED service stopped");
    long const sensor = log.indexOfMessage("[DeviceManager] SHTC3 sensor manager stopped");
    EXPECT_TRUE(rs485 >= 0 && rs485 < rfid && rfid < leds && leds < sensor);
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Device manager stopped"));
}

// Settings that name a main meter change it during the settings load, before the RS485 service
// runs; the meters (an RS485 meter needs its bus) are still built once, at their own step, with the
// bus started, so no meter is reported missing a bus that is simply not up yet.
TEST_F(LifecycleTest, MainMeterInSettingsBuildsMetersOnceWithTheBusUp)
{
    ConfigManager::instance().setSection("device", {{"custom_name", "Bay"}, {"main_energymeter_internal_id", 100007}});
    StationHooks hooks = recordingHooks();
    std::vector<bool> busStarted;
    hooks.energymeterConfigLoad = [&busStarted] {
        busStarted.push_back(stl::Singleton<qelt::RS485Service>::instance().started());
        return stl::ErrorE::Ok;
    };
    DeviceManager& manager = DeviceManager::instance();
    manager.setStationHooks(hooks);
    ASSERT_TRUE(manager.start());
    EXPECT_EQ(busStarted, std::vector<bool>{true});
    ASSERT_TRUE(manager.deviceGet().config.main_energymeter_internal_id.get().hasValue());
    EXPECT_EQ(manager.deviceGet().config.main_energymeter_internal_id.get()->value(), 100007u);

    // Once started, a new main meter rebuilds the meters at once.
    ASSERT_EQ(manager.deviceUpdate(
                  [](qelt::DeviceConfig& s) {
                      s.main_energymeter_internal_id.set(stl::Optional<qelt::cp::InternalId>(qelt::cp::InternalId(100008)));
                  },
                  true),
              stl::ErrorE::Ok);
    EXPECT_EQ(busStarted, (std::vector<bool>{true, true}));
    manager.stop();
}

// A fatal step that fails ends the start with false and its line; no later step runs.
TEST_F(LifecycleTest, FatalStepEndsStart)
{
    struct Case {
        char const* failing;
        char const* line;
        std::vector<std::string> reached;
    } const cases[] = {
        {"rfid start", "[DeviceManager] Failed to start RFID manager", {"meter receiver", "rfid start"}},
        {"meter config", "[DeviceManager] Failed to load energymeter config",
         {"meter receiver", "rfid start", "rfid subscribe", "meter config"}},
    };
    for (Case const& c : cases) {
        steps.clear();
        DeviceManager::instance().setStationHooks(recordingHooks(c.failing));
        qelt::test::LogCapture log;
        EXPECT_FALSE(DeviceManager::instance().start()) << c.failing;
        EXPECT_TRUE(log.hasMessage(c.line)) << c.failing;
        EXPECT_FALSE(log.hasMessage("[DeviceManager] All services started")) << c.failing;
        EXPECT_EQ(steps, c.reached) << c.failing;
        DeviceManager::instance().stop();
    }
}

// With a database that cannot be opened the start fails at once with the critical line; the stop
// still runs every step and says what was not running.
TEST_F(LifecycleTest, DatabaseFailureAndSkippedStops)
{
    ScratchStation::closeDatabase();
    qelt::setDatabasePath(station.path("missing/dir/database").c_str());
    DeviceManager& manager = DeviceManager::instance();
    manager.setStationHooks(StationHooks{});
    qelt::test::LogCapture log(spdlog::level::debug);
    EXPECT_FALSE(manager.start());
    EXPECT_EQ(log.countMessage("[DeviceManager] Failed to open database"), 1u);
    EXPECT_FALSE(qelt::LEDStripManager::instance().running());
    EXPECT_FALSE(qelt::SHTC3Manager::instance().running());
    manager.stop();
    for (char const* line : {"[DeviceManager] RFID manager was not running, skip stop",
                             "[DeviceManager] LED service was not running, skip stop",
                             "[DeviceManager] SHTC3 sensor manager was not running, skip stop",
                             "[DeviceManager] Current limit manager event thread stopped",
                             "[DeviceManager] Energymeter manager stopped", "[DeviceManager] Simulator manager stopped",
                             "[DeviceManager] Button manager stopped", "[DeviceManager] RS485 service stopped"}) {
        EXPECT_TRUE(log.hasMessage(line)) << line;
    }
}

// Tolerated failures (buttons whose lines cannot be had) only warn; a station set to deactivate
// pushes "operational" and then "maintenance" while it starts.
TEST_F(LifecycleTest, ToleratedFailuresAndMaintenanceStart)
{
    ConfigManager::instance().setSection("buttons", nlohmann::json::array({{{"contact_gpio", 17}, {"led_gpio", 0}}}));
    ConfigManager::instance().setSection("device", {{"deactivate", true}});
    qelt::test::StatusEvents events;
    DeviceManager::instance().setStationHooks(recordingHooks());
    qelt::test::LogCapture log(spdlog::level::debug);
    ASSERT_TRUE(DeviceManager::instance().start());
    EXPECT_TRUE(log.hasMessage(
        "[DeviceManager] Button manager init failed (GPIO unavailable?) - continuing without buttons"));
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Device starting in maintenance mode (deactivate config is set)"));
    // "operational" first, then "maintenance" (the settings load and the state step both announce
    // it); a queued status is replaced by the newer one, so a client that did not read in between
    // holds the last
    EXPECT_GE(log.countMessage("Emitting event: 40"), 2u);
    EXPECT_LT(log.indexOfMessage("Emitting event: 40"),
              log.indexOfMessage("[DeviceManager] Device starting in maintenance mode (deactivate config is set)"));
    EXPECT_EQ(events.take(), std::vector<std::string>{"maintenance"});
    DeviceManager::instance().stop();
}

// When the meters do not allow the strategy in force, the first allowed one becomes the setting
// (flag raised, not saved by this step); an empty list changes nothing.
TEST_F(LifecycleTest, StrategyCheck)
{
    allowed = {ChargingStrategyE::Normal, ChargingStrategyE::Eco};
    DeviceManager::instance().setStationHooks(recordingHooks());
    qelt::test::LogCapture log;
    ASSERT_TRUE(DeviceManager::instance().start());
    EXPECT_TRUE(log.hasMessage("[DeviceManager] Charging strategy 3 not found in list, using default: 1"));
    qelt::DeviceGet const now = DeviceManager::instance().deviceGet();
    EXPECT_EQ(now.config.charging_strategy.get(), ChargingStrategyE::Normal);
    EXPECT_TRUE(now.config.charging_strategy.isChanged());
    EXPECT_EQ(qelt::test::deviceSectionOnDisk(station).at("charging_strategy"), "boost");
    DeviceManager::instance().stop();
}

// The stop ends an active session before any manager below it stops; charging-point events only
// raise the websocket service's dirty flag.
TEST_F(LifecycleTest, StopEndsSessionsFirst)
{
    qelt::test::configureLedZones(2);
    qelt::test::TestBackend backend;
    backend.install();
    StationHooks hooks = recordingHooks();
    DeviceManager::instance().setStationHooks(hooks);
    ASSERT_TRUE(DeviceManager::instance().start());
    qelt::cp::InternalId const id = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, 0u);
    auto& dirty = qelt::ws::QELTWebsocketService::instance().m_dirty;
    dirty.store(false);
    backend.send(qelt::cp::CPEventE::VehicleConnected, id);
    EXPECT_TRUE(dirty.load());
    ASSERT_EQ(qelt::cp::GeneralCPManager::instance().authorize(id, "CARD0001", qelt::cp::common::AuthorizedByE::RFID),
              stl::ErrorE::Ok);
    backend.send(qelt::cp::CPEventE::ChargingStarted, id);
    ASSERT_TRUE(qelt::test::storedStatus(id).charging.get());

    bool chargingWhenMetersStopped = true;
    hooks.energymeterStop = [&chargingWhenMetersStopped, id] {
        chargingWhenMetersStopped = qelt::test::storedStatus(id).charging.get();
    };
    DeviceManager::instance().setStationHooks(hooks);
    DeviceManager::instance().stop();
    EXPECT_FALSE(chargingWhenMetersStopped);
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM charging_reports WHERE stop_reason IS NOT NULL")[0][0], "1");
}

// Once the device manager has started, a card reader's USB port recovery reports its incidents to
// the process's incident reporter (here the exhaustion, which needs no USB tree).
TEST_F(LifecycleTest, UsbRecoveryIncidentsReachTheProcessReporter)
{
    qelt::incident::IncidentReporter reporter("", qelt::incident::IncidentReporter::Limits{}, [] { return uint64_t{0}; });
    qelt::incident::instanceSlot() = &reporter;
    struct Unset {
        ~Unset() { qelt::incident::instanceSlot() = nullptr; }
    } unset;
    DeviceManager::instance().setStationHooks(recordingHooks());
    ASSERT_TRUE(DeviceManager::instance().start());

    stl::driver::rfid::USBPortRecovery::Settings settings;
    settings.maxRecoveries = 0; // exhausted at once
    stl::driver::rfid::USBPortRecovery recovery(station.path("sys"), station.path("rfid_usb_port"),
                                                station.path("recovery.log"), settings, true);
    recovery.maybeRecover();
    DeviceManager::instance().stop();

    std::vector<qelt::incident::Incident> const seen = reporter.snapshot();
    auto const found = std::find_if(seen.begin(), seen.end(),
                                    [](qelt::incident::Incident const& i) { return i.key == "rfid_usb_recovery"; });
    ASSERT_NE(found, seen.end());
    EXPECT_EQ(found->type, "rfid_usb_recovery");
    EXPECT_EQ(found->message, "RFID USB recovery exhausted - manual intervention required");
}

} // namespace
