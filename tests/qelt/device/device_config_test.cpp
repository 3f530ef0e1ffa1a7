#include "qelt/device/device_config.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device_config_fields.h"
#include "log/logger.h"

namespace {

using nlohmann::json;
using qelt::DeviceConfig;
using qelt::device::ChargingStrategyE;

std::set<std::string> keysOf(json const& object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

// A fresh record holds the built-in defaults; exactly the fields whose default is not the zero
// value of their type start with a raised flag.
TEST(DeviceConfigRecord, DefaultsAndInitialFlags)
{
    DeviceConfig const c;
    EXPECT_EQ(c.custom_name.get(), "QELT charger");
    EXPECT_EQ(c.operator_name.get(), qelt::device::kBuiltInVendorName);
    EXPECT_FALSE(c.deactivate.get());
    EXPECT_FALSE(c.deactivated_temporarily.get());
    EXPECT_EQ(c.reactivation_timestamp.get(), 0);
    EXPECT_EQ(c.disabled_reason.get(), "");
    EXPECT_FALSE(c.auto_authorize.get());
    EXPECT_FALSE(c.metrics_dense_sampling.get());
    EXPECT_EQ(c.charging_strategy.get(), ChargingStrategyE::Boost);
    EXPECT_FALSE(c.charging_restoration.get());
    EXPECT_EQ(c.charging_restoration_max_downtime_sec.get(), 0);
    EXPECT_EQ(c.charging_power_user_max_w.get(), 22000u);
    EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 32u);
    EXPECT_EQ(c.charger_circuit_breaker_current_max.get(), 32u);
    EXPECT_EQ(c.input_phase_count.get(), 1u);
    EXPECT_TRUE(c.restrict_charging_on_energymeter_connection_loss.get());
    EXPECT_TRUE(c.restrict_charging_on_electrical_network_anomaly_detection.get());
    EXPECT_TRUE(c.restrict_charging_on_ocpp_connection_loss.get());
    EXPECT_EQ(c.ocpp_connection_loss_deauth_delay_sec.get(), 60u);
    EXPECT_EQ(c.ocpp_connection_loss_action.get(), "pause");
    EXPECT_TRUE(c.restrict_charging_on_critical_temperature.get());
    EXPECT_EQ(c.nominal_voltage.get(), 230.0f);
    EXPECT_FALSE(c.main_energymeter_internal_id.get().hasValue());
    EXPECT_EQ(c.upstream_meter_id.get(), 0u);
    EXPECT_FALSE(c.led_zone_index.get().hasValue());
    EXPECT_EQ(c.location.timezone_gmt.get(), 0);
    EXPECT_EQ(c.location.latitude.get(), 0.0);
    EXPECT_EQ(c.station_operator.company_name.get(), "");
    EXPECT_EQ(c.service_provider.company_name.get(), qelt::device::kBuiltInServiceProviderName);
    EXPECT_EQ(c.service_provider.website.get(), qelt::device::kBuiltInServiceProviderWebsite);
    EXPECT_EQ(c.service_provider.email.get(), "");

    std::vector<std::string> const expected = {
        "custom_name",
        "operator_name",
        "charging_strategy",
        "charging_power_user_max_w",
        "main_circuit_breaker_current_max",
        "charger_circuit_breaker_current_max",
        "input_phase_count",
        "restrict_charging_on_energymeter_connection_loss",
        "restrict_charging_on_electrical_network_anomaly_detection",
        "restrict_charging_on_ocpp_connection_loss",
        "ocpp_connection_loss_deauth_delay_sec",
        "ocpp_connection_loss_action",
        "restrict_charging_on_critical_temperature",
        "nominal_voltage",
        "service_provider.company_name",
        "service_provider.website",
    };
    EXPECT_EQ(qelt::test::raisedFlags(c), expected);
}

// Copies and moves carry values and changed flags; set() raises a flag only on a real change.
TEST(DeviceConfigRecord, CopiesCarryFlagsAndSetRaisesOnlyOnChange)
{
    DeviceConfig const fresh;
    DeviceConfig copy = fresh;
    EXPECT_TRUE(copy.custom_name.isChanged());
    EXPECT_FALSE(copy.deactivate.isChanged());

    DeviceConfig assigned = qelt::test::offDefaults();
    assigned = fresh;
    EXPECT_EQ(qelt::test::raisedFlags(assigned), qelt::test::raisedFlags(fresh));
    EXPECT_TRUE(qelt::test::differingFields(assigned, fresh).empty());

    DeviceConfig moved = std::move(copy);
    EXPECT_TRUE(moved.custom_name.isChanged());
    EXPECT_EQ(moved.custom_name.get(), "QELT charger");

    qelt::test::clearFlags(moved);
    moved.nominal_voltage.set(230.0f);
    moved.custom_name.set(stl::String("QELT charger"));
    EXPECT_TRUE(qelt::test::raisedFlags(moved).empty());
    moved.deactivate.set(true);
    moved.deactivate.set(false); // back to the old value: the flag stays up
    EXPECT_EQ(qelt::test::raisedFlags(moved), std::vector<std::string>{"deactivate"});
}

// The flat form of a fresh record: exactly 28 top-level keys with the documented values and types.
TEST(DeviceConfigFlatForm, DefaultRecord)
{
    json const doc = DeviceConfig().serialize();
    std::set<std::string> const keys = {
        "custom_name",
        "operator_name",
        "charging_strategy",
        "charging_restoration",
        "charging_restoration_max_downtime_sec",
        "charging_power_user_max_w",
        "auto_authorize",
        "metrics_dense_sampling",
        "main_circuit_breaker_current_max",
        "charger_circuit_breaker_current_max",
        "input_phase_count",
        "deactivate",
        "disabled_reason",
        "deactivated_temporarily",
        "reactivation_timestamp",
        "restrict_charging_on_energymeter_connection_loss",
        "restrict_charging_on_electrical_network_anomaly_detection",
        "restrict_charging_on_ocpp_connection_loss",
        "ocpp_connection_loss_deauth_delay_sec",
        "ocpp_connection_loss_action",
        "restrict_charging_on_critical_temperature",
        "nominal_voltage",
        "main_energymeter_internal_id",
        "upstream_meter_id",
        "led_zone_index",
        "location",
        "station_operator",
        "service_provider",
    };
    EXPECT_EQ(keysOf(doc), keys);
    EXPECT_EQ(doc.size(), 28u);
    EXPECT_TRUE(doc["main_energymeter_internal_id"].is_null());
    EXPECT_TRUE(doc["led_zone_index"].is_null());
    EXPECT_EQ(doc["charging_strategy"], "boost");
    EXPECT_TRUE(doc["input_phase_count"].is_number_unsigned());
    EXPECT_EQ(doc["input_phase_count"], 1u);
    EXPECT_EQ(doc["nominal_voltage"], 230.0);
    EXPECT_EQ(doc["ocpp_connection_loss_action"], "pause");
    EXPECT_TRUE(doc["charging_power_user_max_w"].is_number_unsigned());
    EXPECT_TRUE(doc["reactivation_timestamp"].is_number_integer());
    EXPECT_EQ(keysOf(doc["location"]), (std::set<std::string>{"timezone_gmt", "address", "city", "postal_code",
                                                               "country", "latitude", "longitude"}));
    EXPECT_EQ(keysOf(doc["station_operator"]),
              (std::set<std::string>{"company_name", "address", "phone", "email", "website", "registration_id",
                                     "vat_id"}));
    EXPECT_EQ(keysOf(doc["service_provider"]),
              (std::set<std::string>{"company_name", "address", "phone", "email", "website"}));
    EXPECT_EQ(doc["service_provider"]["company_name"], qelt::device::kBuiltInServiceProviderName);
}

// Every flat key carries its own field: a record with every field off its default writes each value
// under its key.
TEST(DeviceConfigFlatForm, EachKeyCarriesItsField)
{
    DeviceConfig c = qelt::test::offDefaults();
    c.main_energymeter_internal_id.set(stl::Optional<qelt::cp::InternalId>(qelt::cp::InternalId(4294967295u)));
    c.reactivation_timestamp.set(-7); // signed fields stay signed
    c.location.timezone_gmt.set(-3600);
    json const doc = c.serialize();
    EXPECT_EQ(doc["custom_name"], "Depot 4");
    EXPECT_EQ(doc["operator_name"], "Northgrid");
    EXPECT_EQ(doc["deactivate"], true);
    EXPECT_EQ(doc["deactivated_temporarily"], true);
    EXPECT_EQ(doc["reactivation_timestamp"], -7);
    EXPECT_EQ(doc["disabled_reason"], "inspection");
    EXPECT_EQ(doc["auto_authorize"], true);
    EXPECT_EQ(doc["metrics_dense_sampling"], true);
    EXPECT_EQ(doc["charging_strategy"], "eco");
    EXPECT_EQ(doc["charging_restoration"], true);
    EXPECT_EQ(doc["charging_restoration_max_downtime_sec"], 900);
    EXPECT_EQ(doc["charging_power_user_max_w"], 11000u);
    EXPECT_EQ(doc["main_circuit_breaker_current_max"], 63u);
    EXPECT_EQ(doc["charger_circuit_breaker_current_max"], 40u);
    EXPECT_EQ(doc["input_phase_count"], 3u);
    EXPECT_EQ(doc["restrict_charging_on_energymeter_connection_loss"], false);
    EXPECT_EQ(doc["restrict_charging_on_electrical_network_anomaly_detection"], false);
    EXPECT_EQ(doc["restrict_charging_on_ocpp_connection_loss"], false);
    EXPECT_EQ(doc["ocpp_connection_loss_deauth_delay_sec"], 120u);
    EXPECT_EQ(doc["ocpp_connection_loss_action"], "deauthorize");
    EXPECT_EQ(doc["restrict_charging_on_critical_temperature"], false);
    EXPECT_EQ(doc["nominal_voltage"], 240.0);
    EXPECT_TRUE(doc["main_energymeter_internal_id"].is_number_unsigned());
    EXPECT_EQ(doc["main_energymeter_internal_id"], 4294967295u);
    EXPECT_EQ(doc["upstream_meter_id"], 5u);
    EXPECT_EQ(doc["led_zone_index"], 2u);
    EXPECT_EQ(doc["location"]["timezone_gmt"], -3600);
    EXPECT_EQ(doc["location"]["address"], "Quay 1");
    EXPECT_EQ(doc["location"]["city"], "Harbour");
    EXPECT_EQ(doc["location"]["postal_code"], "1234");
    EXPECT_EQ(doc["location"]["country"], "NL");
    EXPECT_EQ(doc["location"]["latitude"], 52.1);
    EXPECT_EQ(doc["location"]["longitude"], 4.3);
    EXPECT_EQ(doc["station_operator"]["company_name"], "Op BV");
    EXPECT_EQ(doc["station_operator"]["address"], "Op street");
    EXPECT_EQ(doc["station_operator"]["phone"], "+31 1");
    EXPECT_EQ(doc["station_operator"]["email"], "op@op.example");
    EXPECT_EQ(doc["station_operator"]["website"], "https://op.example");
    EXPECT_EQ(doc["station_operator"]["registration_id"], "KVK1");
    EXPECT_EQ(doc["station_operator"]["vat_id"], "VAT1");
    EXPECT_EQ(doc["service_provider"]["company_name"], "SP BV");
    EXPECT_EQ(doc["service_provider"]["address"], "SP street");
    EXPECT_EQ(doc["service_provider"]["phone"], "+31 2");
    EXPECT_EQ(doc["service_provider"]["email"], "sp@sp.example");
    EXPECT_EQ(doc["service_provider"]["website"], "https://sp.example");
}

// Cooperation has no name of its own: both forms write it "unknown".
TEST(DeviceConfigFlatForm, CooperationIsWrittenUnknown)
{
    DeviceConfig c;
    c.charging_strategy.set(ChargingStrategyE::Cooperation);
    EXPECT_EQ(c.serialize()["charging_strategy"], "unknown");
    EXPECT_EQ(c.toWireJSON()["charging"]["strategy"], "unknown");
}

// The wire form: its keys and groups, the renamed keys, the phase count by name and the current
// log level.
TEST(DeviceConfigWireForm, KeysAndValues)
{
    DeviceConfig c = qelt::test::offDefaults();
    logging::log.store(logging::LvlE::Warning);
    json const wire = c.toWireJSON();
    EXPECT_EQ(keysOf(wire), (std::set<std::string>{"custom_name", "charging", "electrical_parameters",
                                                    "restrictions", "log_level_max", "metrics_dense_sampling"}));
    EXPECT_EQ(keysOf(wire["charging"]),
              (std::set<std::string>{"strategy", "restore", "max_restoration_downtime_sec", "deactivate",
                                     "deactivate_reason", "reactivate_at_utc", "charging_power_user_max_w",
                                     "auto_authorize"}));
    EXPECT_EQ(keysOf(wire["electrical_parameters"]),
              (std::set<std::string>{"nominal_voltage", "main_circuit_breaker_current_max_a",
                                     "charger_circuit_breaker_current_max_a", "input_phase_count"}));
    EXPECT_EQ(keysOf(wire["restrictions"]),
              (std::set<std::string>{"restrict_charging_on_energymeter_connection_loss",
                                     "restrict_charging_on_electrical_network_anomaly_detection",
                                     "restrict_charging_on_server_connection_loss",
                                     "ocpp_connection_loss_deauth_delay_sec", "ocpp_connection_loss_action"}));

    EXPECT_EQ(wire["custom_name"], "Depot 4");
    EXPECT_EQ(wire["charging"]["strategy"], "eco");
    EXPECT_EQ(wire["charging"]["restore"], true);
    EXPECT_EQ(wire["charging"]["max_restoration_downtime_sec"], 900);
    EXPECT_EQ(wire["charging"]["deactivate"], true);
    EXPECT_EQ(wire["charging"]["deactivate_reason"], "inspection");
    EXPECT_EQ(wire["charging"]["reactivate_at_utc"], 1700000000);
    EXPECT_EQ(wire["charging"]["charging_power_user_max_w"], 11000u);
    EXPECT_EQ(wire["charging"]["auto_authorize"], true);
    EXPECT_EQ(wire["electrical_parameters"]["nominal_voltage"], 240.0);
    EXPECT_EQ(wire["electrical_parameters"]["main_circuit_breaker_current_max_a"], 63u);
    EXPECT_EQ(wire["electrical_parameters"]["charger_circuit_breaker_current_max_a"], 40u);
    EXPECT_EQ(wire["electrical_parameters"]["input_phase_count"], "3-phase");
    EXPECT_EQ(wire["restrictions"]["restrict_charging_on_energymeter_connection_loss"], false);
    EXPECT_EQ(wire["restrictions"]["restrict_charging_on_electrical_network_anomaly_detection"], false);
    EXPECT_EQ(wire["restrictions"]["restrict_charging_on_server_connection_loss"], false);
    EXPECT_EQ(wire["restrictions"]["ocpp_connection_loss_deauth_delay_sec"], 120u);
    EXPECT_EQ(wire["restrictions"]["ocpp_connection_loss_action"], "deauthorize");
    EXPECT_EQ(wire["log_level_max"], "warning");
    EXPECT_EQ(wire["metrics_dense_sampling"], true);
}

// "reactivate_at_utc" holds the time only while the station is deactivated with an end time; a
// phase count without a name is written "unknown".
TEST(DeviceConfigWireForm, ReactivationTimeAndPhaseNames)
{
    struct Case {
        bool deactivate;
        int64_t timestamp;
        json expected;
    };
    Case const cases[] = {
        {false, 1700000000, json(nullptr)},
        {true, 1700000000, json(1700000000)},
        {true, 0, json(nullptr)},
    };
    for (Case const& k : cases) {
        DeviceConfig c;
        c.deactivate.set(k.deactivate);
        c.reactivation_timestamp.set(k.timestamp);
        EXPECT_EQ(c.toWireJSON()["charging"]["reactivate_at_utc"], k.expected) << k.deactivate << " " << k.timestamp;
    }
    struct Phase {
        uint32_t count;
        char const* name;
    };
    Phase const phases[] = {{1, "1-phase"}, {2, "unknown"}, {3, "3-phase"}, {0, "unknown"}, {7, "unknown"}};
    for (Phase const& p : phases) {
        DeviceConfig c;
        c.input_phase_count.set(p.count);
        EXPECT_EQ(c.toWireJSON()["electrical_parameters"]["input_phase_count"], p.name) << p.count;
    }
}

// A text that is not UTF-8 never makes the writer throw: its bad bytes become U+FFFD in both forms.
TEST(DeviceConfigForms, InvalidUtf8TextIsRepairedOnTheWayOut)
{
    DeviceConfig c;
    c.custom_name.set(stl::String("Bay\xff 1"));
    c.station_operator.email.set(stl::String("\xc3(x"));
    std::string flat;
    std::string wire;
    ASSERT_NO_THROW(flat = c.serialize().dump());
    ASSERT_NO_THROW(wire = c.toWireJSON().dump());
    EXPECT_EQ(json::parse(flat)["custom_name"], "Bay\xEF\xBF\xBD 1");
    EXPECT_EQ(json::parse(flat)["station_operator"]["email"], "\xEF\xBF\xBD(x");
    EXPECT_EQ(json::parse(wire)["custom_name"], "Bay\xEF\xBF\xBD 1");
}

} // namespace
