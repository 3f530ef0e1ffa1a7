// The station's own endpoints over loopback with curl, against the real device manager, meter
// manager, charging-point core, RFID manager, ambient sensor manager and the configuration file:
// the settings read and partial change (both JSON forms, kind checks, coercions, the write-through
// to the grid meter, failed saves), identity and state, the sensor states, the cloud document and
// the equipment list.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/cp/internal_id.h"
#include "qelt/http/equipment_entry.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_shtc3_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "support/log_capture.h"
#include "support/serial_pty.h"
#include "support/shtc3_sensor_model.h"
#include "support/test_backend.h"
#include "support/test_clock.h"
#include "support/wait_until.h"

namespace {

using nlohmann::json;
using qelt::DeviceConfig;
using qelt::DeviceManager;
using qelt::cp::InternalId;
using qelt::test::JsonAnswer;
using qelt::test::waitUntil;
using Strategy = qelt::device::ChargingStrategyE;
namespace em = stl::driver::energymeter;

class DeviceEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void TearDown() override
    {
        HttpEndpointTest::TearDown();
        qelt::EnergymeterManager::instance().stop();
    }

    static DeviceConfig settings() { return DeviceManager::instance().deviceGet().config; }

    // The station settings replaced by the defaults with `edit` applied (saved, not stamped).
    static void resetSettings(std::function<void(DeviceConfig&)> const& edit = {})
    {
        qelt::DeviceSet change;
        if (edit) {
            edit(change.config);
        }
        ASSERT_EQ(DeviceManager::instance().deviceSet(change, false), stl::ErrorE::Ok);
    }

    // One meter of `usage` (with the station naming it as main when it is the grid meter).
    static uint32_t seedMeter(em::UsageE usage)
    {
        constexpr uint32_t kId = 4711;
        InternalId::reserve(InternalId(kId));
        // Without meters the station names no main meter either.
        EXPECT_EQ(qelt::EnergymeterManager::instance().set({}), stl::ErrorE::Ok);
        if (usage == em::UsageE::EnetMonitor) {
            resetSettings([](DeviceConfig& c) { c.main_energymeter_internal_id.set(InternalId(kId)); });
        }
        qelt::EnergymeterSet meter;
        meter.internal_id.set(InternalId(kId));
        meter.name.set(stl::String("grid"));
        meter.usage.set(usage);
        meter.circuit_breaker_current_max_a.set(25);
        meter.phase_count.set(1);
        EXPECT_EQ(qelt::EnergymeterManager::instance().set({meter}), stl::ErrorE::Ok);
        return kId;
    }
    static qelt::EnergymeterGet onlyMeter()
    {
        std::vector<qelt::EnergymeterGet> const list = qelt::EnergymeterManager::instance().get();
        EXPECT_EQ(list.size(), 1u);
        return list.empty() ? qelt::EnergymeterGet() : list.front();
    }
};

// A partial change reads each key with its kind and coercion rules, the nested form first and
// the flat keys after it; keys of the wrong kind are skipped and the request still succeeds.
TEST_F(DeviceEndpoints, ConfigChangeReadsBothFormsWithTheirRules)
{
    using Check = std::function<void(DeviceConfig const&)>;
    using Edit = std::function<void(DeviceConfig&)>;
    struct Case {
        char const* name;
        Edit base;
        char const* body;
        Check check;
    };
    auto mainMeter = [](uint32_t id) {
        return [id](DeviceConfig const& c) {
            ASSERT_TRUE(c.main_energymeter_internal_id.get().hasValue());
            EXPECT_EQ(c.main_energymeter_internal_id.get()->value(), id);
        };
    };
    auto noMainMeter = [](DeviceConfig const& c) { EXPECT_FALSE(c.main_energymeter_internal_id.get().hasValue()); };
    Edit const withMeter = [](DeviceConfig& c) { c.main_energymeter_internal_id.set(InternalId(555)); };
    Edit const withReactivation = [](DeviceConfig& c) { c.reactivation_timestamp.set(1000); };
    // Supply enough for the largest cap the station accepts: 3 x 63 A x 230 V = 43470 W.
    Edit const strongSupply = [](DeviceConfig& c) {
        c.input_phase_count.set(3);
        c.main_circuit_breaker_current_max.set(63);
        c.charger_circuit_breaker_current_max.set(63);
    };
    // The main meter selection is stored as read; the meter manager's own derivation of the grid
    // meter from the meter list is left out here.
    qelt::device::StationHooks hooks = qelt::device::stationHooks();
    hooks.energymeterConfigLoad = {};
    DeviceManager::instance().setStationHooks(hooks);
    Case const cases[] = {
        {"strategy names ignore case", {}, R"({"charging_strategy":"ECO"})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_strategy.get(), Strategy::Eco); }},
        {"cooperation is no strategy name", {}, R"({"charging_strategy":"cooperation"})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_strategy.get(), Strategy::Unknown); }},
        {"nested strategy", {}, R"({"charging":{"strategy":"normal"}})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_strategy.get(), Strategy::Normal); }},
        {"flat key wins over its nested twin", {}, R"({"charging":{"auto_authorize":true},"auto_authorize":false})",
         [](DeviceConfig const& c) { EXPECT_FALSE(c.auto_authorize.get()); }},
        {"nested restore and downtime", {}, R"({"charging":{"restore":true,"max_restoration_downtime_sec":90}})",
         [](DeviceConfig const& c) {
             EXPECT_TRUE(c.charging_restoration.get());
             EXPECT_EQ(c.charging_restoration_max_downtime_sec.get(), 90);
         }},
        {"phase count 0 becomes 1", [](DeviceConfig& c) { c.input_phase_count.set(3); }, R"({"input_phase_count":0})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.input_phase_count.get(), 1u); }},
        {"unknown phase name becomes 1", [](DeviceConfig& c) { c.input_phase_count.set(3); },
         R"({"electrical_parameters":{"input_phase_count":"two"}})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.input_phase_count.get(), 1u); }},
        {"phase name", {}, R"({"input_phase_count":"3_Phase"})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.input_phase_count.get(), 3u); }},
        {"phase count 2 is kept", {}, R"({"input_phase_count":2})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.input_phase_count.get(), 2u); }},
        {"negative voltage becomes 230 V", [](DeviceConfig& c) { c.nominal_voltage.set(240.0f); },
         R"({"nominal_voltage":-5})", [](DeviceConfig const& c) { EXPECT_EQ(c.nominal_voltage.get(), 230.0f); }},
        {"zero voltage becomes 230 V", [](DeviceConfig& c) { c.nominal_voltage.set(240.0f); },
         R"({"electrical_parameters":{"nominal_voltage":0}})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.nominal_voltage.get(), 230.0f); }},
        {"voltage as text is ignored", [](DeviceConfig& c) { c.nominal_voltage.set(240.0f); },
         R"({"nominal_voltage":"230"})", [](DeviceConfig const& c) { EXPECT_EQ(c.nominal_voltage.get(), 240.0f); }},
        {"loss action matches exactly", {}, R"({"ocpp_connection_loss_action":"Deauthorize"})",
         [](DeviceConfig const& c) { EXPECT_STREQ(c.ocpp_connection_loss_action.get().c_str(), "pause"); }},
        {"nested restrictions", {},
         R"({"restrictions":{"ocpp_connection_loss_action":"deauthorize","restrict_charging_on_server_connection_loss":false,"ocpp_connection_loss_deauth_delay_sec":15}})",
         [](DeviceConfig const& c) {
             EXPECT_STREQ(c.ocpp_connection_loss_action.get().c_str(), "deauthorize");
             EXPECT_FALSE(c.restrict_charging_on_ocpp_connection_loss.get());
             EXPECT_EQ(c.ocpp_connection_loss_deauth_delay_sec.get(), 15u);
         }},
        {"fractional power cap is ignored", strongSupply, R"({"charging_power_user_max_w":7400.5})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_power_user_max_w.get(), 22000u); }},
        {"negative power cap is ignored", strongSupply, R"({"charging_power_user_max_w":-1})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_power_user_max_w.get(), 22000u); }},
        {"power cap", strongSupply, R"({"charging":{"charging_power_user_max_w":7400}})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_power_user_max_w.get(), 7400u); }},
        {"plain breaker key", {}, R"({"main_circuit_breaker_current_max":40})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 40u); }},
        {"suffixed breaker key of the wrong kind hides the plain one", {},
         R"({"main_circuit_breaker_current_max_a":"50","main_circuit_breaker_current_max":40})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 32u); }},
        {"suffixed breaker key inside the electrical group", {},
         R"({"electrical_parameters":{"charger_circuit_breaker_current_max_a":25,"charger_circuit_breaker_current_max":20}})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.charger_circuit_breaker_current_max.get(), 25u); }},
        {"main meter as decimal text", {}, R"({"main_energymeter_internal_id":"123"})", mainMeter(123)},
        {"main meter as number", {}, R"({"main_energymeter_internal_id":77})", mainMeter(77)},
        {"main meter text 0 clears", withMeter, R"({"main_energymeter_internal_id":"0"})", noMainMeter},
        {"main meter text with a letter clears", withMeter, R"({"main_energymeter_internal_id":"12a"})", noMainMeter},
        {"main meter text beyond 32 bits clears", withMeter, R"({"main_energymeter_internal_id":"4294967296"})",
         noMainMeter},
        {"main meter null clears", withMeter, R"({"main_energymeter_internal_id":null})", noMainMeter},
        {"main meter negative clears", withMeter, R"({"main_energymeter_internal_id":-3})", noMainMeter},
        {"nested reactivation null clears", withReactivation, R"({"charging":{"reactivate_at_utc":null}})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.reactivation_timestamp.get(), 0); }},
        {"flat reactivation null is ignored", withReactivation, R"({"reactivation_timestamp":null})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.reactivation_timestamp.get(), 1000); }},
        {"nested reactivation time", {}, R"({"charging":{"reactivate_at_utc":5000}})",
         [](DeviceConfig const& c) { EXPECT_EQ(c.reactivation_timestamp.get(), 5000); }},
        {"led zone", {}, R"({"led_zone_index":2})",
         [](DeviceConfig const& c) {
             ASSERT_TRUE(c.led_zone_index.get().hasValue());
             EXPECT_EQ(*c.led_zone_index.get(), 2u);
         }},
        {"led zone 4294967295 clears", [](DeviceConfig& c) { c.led_zone_index.set(stl::Optional<uint32_t>(2u)); },
         R"({"led_zone_index":4294967295})",
         [](DeviceConfig const& c) { EXPECT_FALSE(c.led_zone_index.get().hasValue()); }},
        {"address groups in object form", {},
         R"({"custom_name":"Yard","location":{"city":"Graz","timezone_gmt":-2,"latitude":47.07},"station_operator":{"vat_id":"AT1"}})",
         [](DeviceConfig const& c) {
             EXPECT_STREQ(c.custom_name.get().c_str(), "Yard");
             EXPECT_STREQ(c.location.city.get().c_str(), "Graz");
             EXPECT_EQ(c.location.timezone_gmt.get(), -2);
             EXPECT_DOUBLE_EQ(c.location.latitude.get(), 47.07);
             EXPECT_STREQ(c.station_operator.vat_id.get().c_str(), "AT1");
         }},
        {"a body that is an array applies nothing", [](DeviceConfig& c) { c.custom_name.set(stl::String("Kept")); },
         R"([{"custom_name":"x"}])", [](DeviceConfig const& c) { EXPECT_STREQ(c.custom_name.get().c_str(), "Kept"); }},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        resetSettings(c.base);
        JsonAnswer const r = postText("/device/config", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, "null");
        c.check(settings());
        // What the answer to GET and the file say is what the manager holds.
        EXPECT_EQ(get("/device/config").json, settings().serialize());
        EXPECT_EQ(fileSection("device")["custom_name"], settings().serialize()["custom_name"]);
    }
}

// The phase coercion is a warning a technician can find.
TEST_F(DeviceEndpoints, CoercionsAreLogged)
{
    qelt::test::LogCapture log;
    EXPECT_EQ(post("/device/config", {{"input_phase_count", 0}, {"nominal_voltage", -1}}).status, 200);
    EXPECT_TRUE(log.has("warning input_phase_count=0 is invalid; coercing to 1"));
    EXPECT_TRUE(log.has("warning nominal_voltage<=0 invalid; coercing to 230 V"));
}

// An empty change is still a change: stamped with a new sync version and saved.
TEST_F(DeviceEndpoints, EmptyBodyIsStampedAndSaved)
{
    uint64_t const before = DeviceManager::instance().syncVersion();
    JsonAnswer const r = postText("/device/config", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
    EXPECT_GT(DeviceManager::instance().syncVersion(), before);
    EXPECT_TRUE(fileSection("device").contains("sync_version"));
}

// A body that does not parse and a save that fails answer 500, and neither memory nor file
// keeps any of the change.
TEST_F(DeviceEndpoints, RefusedChangesLeaveSettingsAsTheyWere)
{
    resetSettings([](DeviceConfig& c) { c.custom_name.set(stl::String("Before")); });
    JsonAnswer r = postText("/device/config", R"({"custom_name":"After")");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, json({{"status", "general_error"}}));
    EXPECT_STREQ(settings().custom_name.get().c_str(), "Before");

    // The crash-safe write goes through "config.json.tmp": a directory there makes it fail.
    ASSERT_EQ(mkdir(station.path("config.json.tmp").c_str(), 0700), 0);
    r = post("/device/config", {{"custom_name", "After"}, {"deactivate", true}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, json({{"status", "general_error"}}));
    EXPECT_STREQ(settings().custom_name.get().c_str(), "Before");
    EXPECT_NE(get("/device/status").json.value("status", ""), "maintenance");
    EXPECT_EQ(fileSection("device")["custom_name"], "Before");

    // Once the file can be written again, an unrelated save does not bring the refused change.
    std::filesystem::remove(station.path("config.json.tmp"));
    EXPECT_EQ(post("/device/config", {{"auto_authorize", true}}).status, 200);
    EXPECT_EQ(fileSection("device")["custom_name"], "Before");
    EXPECT_EQ(fileSection("device")["deactivate"], false);
}

// The breaker and phase edits go through to every grid-connection meter and are saved with the
// meters; a station without one keeps its meters as they are.
TEST_F(DeviceEndpoints, BreakerAndPhasesGoThroughToTheGridMeter)
{
    struct Case {
        char const* name;
        em::UsageE usage;
        char const* body;
        uint32_t meterBreakerA;
        uint32_t meterPhases;
    };
    Case const cases[] = {
        {"plain breaker key", em::UsageE::EnetMonitor, R"({"main_circuit_breaker_current_max":40})", 40, 1},
        {"nested suffixed key and phase name", em::UsageE::EnetMonitor,
         R"({"electrical_parameters":{"main_circuit_breaker_current_max_a":63,"input_phase_count":"3-phase"}})", 63, 3},
        // The edit counts by key: the unchanged station value is copied.
        {"breaker key of the wrong kind", em::UsageE::EnetMonitor, R"({"main_circuit_breaker_current_max_a":"x"})",
         32, 1},
        {"no breaker or phase key", em::UsageE::EnetMonitor, R"({"custom_name":"n"})", 25, 1},
        {"charging-point meter only", em::UsageE::EvseMonitor, R"({"main_circuit_breaker_current_max":40})", 25, 1},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        resetSettings();
        uint32_t const id = seedMeter(c.usage);
        JsonAnswer const r = postText("/device/config", c.body);
        EXPECT_EQ(r.status, 200);
        qelt::EnergymeterGet const meter = onlyMeter();
        EXPECT_EQ(meter.usage.get(), c.usage);
        EXPECT_EQ(meter.circuit_breaker_current_max_a.get(), c.meterBreakerA);
        EXPECT_EQ(meter.phase_count.get(), c.meterPhases);
        json const saved = fileSection("energymeters");
        ASSERT_TRUE(saved.is_array());
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].value("internal_id", json()), json(id));
        EXPECT_EQ(saved[0]["circuit_breaker_current_max_a"], c.meterBreakerA);
        EXPECT_EQ(saved[0]["phase_count"], c.meterPhases);
    }
}

// The flat form of GET: plain breaker names, the phase count as a number, ids as numbers or null.
TEST_F(DeviceEndpoints, ConfigReadIsTheFlatForm)
{
    uint32_t const meter = seedMeter(em::UsageE::EnetMonitor);
    JsonAnswer const r = get("/device/config");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["main_circuit_breaker_current_max"], 32);
    EXPECT_FALSE(r.json.contains("main_circuit_breaker_current_max_a"));
    EXPECT_EQ(r.json["input_phase_count"], 1);
    EXPECT_EQ(r.json["charging_strategy"], "boost");
    EXPECT_EQ(r.json["main_energymeter_internal_id"], meter);
    EXPECT_TRUE(r.json["led_zone_index"].is_null());
    for (char const* group : {"location", "station_operator", "service_provider"}) {
        EXPECT_TRUE(r.json[group].is_object()) << group;
    }
}

// Normal and Eco are offered only with a main energy meter; the name and the state come from the
// same settings.
TEST_F(DeviceEndpoints, InfoOffersStrategiesByMainMeter)
{
    struct Case {
        bool mainMeter;
        json strategies;
        json support;
    };
    Case const cases[] = {
        {false, {"boost"}, {{"boost", "supported"}, {"eco", "no_energy_meter"}, {"normal", "no_energy_meter"}}},
        {true, {"boost", "normal", "eco"}, {{"boost", "supported"}, {"eco", "supported"}, {"normal", "supported"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.mainMeter);
        resetSettings();
        if (c.mainMeter) {
            seedMeter(em::UsageE::EnetMonitor);
        }
        ASSERT_EQ(DeviceManager::instance().deviceUpdate([](DeviceConfig& s) { s.custom_name.set(stl::String("Bay 3")); },
                                                         false),
                  stl::ErrorE::Ok);
        ASSERT_EQ(settings().main_energymeter_internal_id.get().hasValue(), c.mainMeter);
        // A query string and a body are ignored.
        JsonAnswer const r = api.request("GET", "/device/info?x=1", "{\"y\":2}");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.json["supported_charging_strategies"], c.strategies);
        EXPECT_EQ(r.json["charging_strategy_support"], c.support);
        EXPECT_EQ(r.json["name"], "Bay 3");
        for (char const* key : {"fw_version", "model", "vendor", "serial_number", "hw_config", "rpi_serial", "platform",
                                "update_channel"}) {
            EXPECT_TRUE(r.json[key].is_string()) << key;
        }
        EXPECT_TRUE(r.json["timer_max_count"].is_number());
    }
}

// The state follows maintenance mode; runtime is whole seconds.
TEST_F(DeviceEndpoints, StatusFollowsMaintenance)
{
    JsonAnswer r = get("/device/status");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json.size(), 2u);
    EXPECT_TRUE(r.json["runtime"].is_number_integer());
    ASSERT_EQ(post("/device/config", {{"charging", {{"deactivate", true}}}}).status, 200);
    EXPECT_EQ(get("/device/status").json["status"], "maintenance");
    ASSERT_EQ(post("/device/config", {{"deactivate", false}}).status, 200);
    EXPECT_EQ(get("/device/status").json["status"], "operational");
}

// The sensor is absent, online with its values and time, or in error after a failed measurement.
TEST_F(DeviceEndpoints, SensorStates)
{
    json const absent = {{"present", false}, {"temperature_c", nullptr}, {"humidity_percent", nullptr},
                         {"status", "absent"}};
    EXPECT_EQ(get("/device/sensors").json, json({{"shtc3", absent}}));

    qelt::test::TestClock clock;
    qelt::test::HostRoot root;
    std::string const bus = root.path("/dev/i2c-0");
    std::filesystem::create_directories(root.path("/dev"));
    qelt::test::writeFile(bus, "");
    qelt::test::SensorModel sensor(bus);
    qelt::SHTC3Manager& manager = qelt::SHTC3Manager::instance();
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(waitUntil([&] { return manager.reading().valid; }));
    json const online = get("/device/sensors").json.at("shtc3");
    EXPECT_EQ(online["status"], "online");
    EXPECT_EQ(online["present"], true);
    // Raw 0x6666 of 0xFFFF: -45 + 175 * 0.4 = 25 degC and 100 * 0.4 = 40 %RH (data sheet).
    EXPECT_NEAR(online["temperature_c"].get<double>(), 25.0, 0.01);
    EXPECT_NEAR(online["humidity_percent"].get<double>(), 40.0, 0.01);
    EXPECT_EQ(online["last_read_utc"], manager.reading().timestampMs / 1000);

    sensor.timeOut = true;
    clock.advance(stl::time::Millis(int64_t{qelt::SHTC3Manager::kPollSleeps} * qelt::SHTC3Manager::kPollSleepMs));
    ASSERT_TRUE(waitUntil([&] { return !manager.reading().valid; }));
    json const error = get("/device/sensors").json.at("shtc3");
    manager.stop();
    EXPECT_EQ(error, json({{"present", true}, {"temperature_c", nullptr}, {"humidity_percent", nullptr},
                           {"status", "error"}}));
}

// The cloud document carries every entity as not yet acknowledged.
TEST_F(DeviceEndpoints, CloudWireDataIsTheFullDocument)
{
    resetSettings([](DeviceConfig& c) { c.custom_name.set(stl::String("Wire")); });
    JsonAnswer const r = get("/device/cloud-wire-data");
    ASSERT_EQ(r.status, 200);
    ASSERT_TRUE(r.json.is_object());
    EXPECT_EQ(r.json.value("update_scope", ""), "full");
    EXPECT_NE(r.body.find("\"Wire\""), std::string::npos);
}

// Every piece of equipment is listed under the id the other endpoints take, as a JSON number.
TEST_F(DeviceEndpoints, EquipmentList)
{
    resetSettings([](DeviceConfig& c) { c.custom_name.set(stl::String("Depot")); });
    JsonAnswer r = get("/device/equipment/list");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json, json({{"cp_list", json::array()},
                            {"device", {{"name", "Depot"}}},
                            {"energymeter_list", json::array()},
                            {"rfid_reader_list", json::array()}}));

    qelt::test::TestBackend board(qelt::cp::VendorE::Morvalex);
    board.install();
    InternalId const point = board.createCP(qelt::cp::common::CurrentFlowE::AC, 2);
    ASSERT_TRUE(point.isValid());
    qelt::test::withRecord(point, [](qelt::cp::RegisteredCP& record) { record.vendorConfig = {{"id", 3}}; });
    uint32_t const meter = seedMeter(em::UsageE::EnetMonitor);
    ASSERT_TRUE(qelt::rfid::RFIDManager::instance().start());
    ASSERT_EQ(post("/rfid/reader/add", {{"manufacturer", "qelt_tech"}, {"model", "simulator"}}).status, 200);
    uint32_t const reader = qelt::rfid::RFIDManager::instance().config().readers_config.at(0).internal_id.get().value();

    r = get("/device/equipment/list");
    qelt::rfid::RFIDManager::instance().stop();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.json["cp_list"], json::array({{{"internal_id", point.value()},
                                               {"current_flow", "ac"},
                                               {"manufacturer", "morvalex"},
                                               {"connector_id", 2},
                                               {"evse_id", 3}}}));
    EXPECT_EQ(r.json["energymeter_list"], json::array({{{"internal_id", meter}, {"name", "grid"}, {"is_main", true}}}));
    EXPECT_EQ(r.json["rfid_reader_list"], json::array({{{"internal_id", reader}, {"name", ""}}}));
}

// "evse_id" only for a board-family point (any case) with a numeric vendor "id"; nothing beyond
// the list item for a point whose settings could not be read.
TEST(EquipmentEntry, EvseIdAndConnectorRules)
{
    qelt::cp::general::DeveloperConfig settings;
    settings.connector_id.set(4);
    struct Case {
        char const* manufacturer;
        bool readable;
        json vendor;
        json expectedExtra;
    };
    Case const cases[] = {
        {"Morvalex", true, {{"id", 3}}, {{"connector_id", 4}, {"evse_id", 3}}},
        {"MORVALEX", true, {{"id", 3}}, {{"connector_id", 4}, {"evse_id", 3}}},
        {"morvalex", true, {{"id", "3"}}, {{"connector_id", 4}}},
        {"morvalex", true, json::object(), {{"connector_id", 4}}},
        {"simulator", true, {{"id", 3}}, {{"connector_id", 4}}},
        {"morvalex", false, {{"id", 3}}, json::object()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.manufacturer) + (c.readable ? " readable" : " unreadable"));
        qelt::cp::CPListItem const item{InternalId(77), qelt::cp::common::CurrentFlowE::DC, stl::String(c.manufacturer)};
        json expected = {{"internal_id", 77}, {"current_flow", "dc"}, {"manufacturer", c.manufacturer}};
        expected.update(c.expectedExtra);
        EXPECT_EQ(qelt::http::equipmentCpEntry(item, c.readable ? &settings : nullptr, c.vendor), expected);
    }
}

} // namespace
