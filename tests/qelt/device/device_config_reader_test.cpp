#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "device_config_fields.h"
#include "qelt/device/device_config.h"
#include "support/log_capture.h"

namespace {

using nlohmann::json;
using qelt::DeviceConfig;
using qelt::cp::InternalId;
using qelt::device::ChargingStrategyE;
using qelt::test::differingFields;
using qelt::test::offDefaults;
using qelt::test::raisedFlags;

stl::Optional<InternalId> meterId(uint32_t value) { return stl::Optional<InternalId>(InternalId(value)); }

// Reading an empty object with defaults resets every field that has a default and leaves the four
// without one (name, meter ids, zone); without defaults it changes nothing and raises no flag.
TEST(DeviceConfigReader, EmptyObjectWithAndWithoutDefaults)
{
    DeviceConfig withDefaults = offDefaults();
    ASSERT_EQ(withDefaults.deserialize(json::object(), true), stl::ErrorE::Ok);
    std::vector<std::string> const kept = {"custom_name", "main_energymeter_internal_id", "upstream_meter_id",
                                           "led_zone_index"};
    EXPECT_EQ(differingFields(withDefaults, DeviceConfig()), kept);
    EXPECT_TRUE(differingFields(withDefaults, offDefaults()).size() + kept.size() == 44u);

    DeviceConfig unchanged = offDefaults();
    ASSERT_EQ(unchanged.deserialize(json::object(), false), stl::ErrorE::Ok);
    EXPECT_TRUE(differingFields(unchanged, offDefaults()).empty());
    EXPECT_TRUE(raisedFlags(unchanged).empty());
}

// A value that is not an object holds no keys: reading it only applies defaults.
TEST(DeviceConfigReader, NonObjectOnlyAppliesDefaults)
{
    json const values[] = {json(nullptr), json::array({1, 2}), json("charging"), json(5), json(true)};
    for (json const& value : values) {
        DeviceConfig expected = offDefaults();
        expected.deserialize(json::object(), true);
        DeviceConfig c = offDefaults();
        EXPECT_EQ(c.deserialize(value, true), stl::ErrorE::Ok) << value.dump();
        EXPECT_TRUE(differingFields(c, expected).empty()) << value.dump();
        DeviceConfig untouched = offDefaults();
        EXPECT_EQ(untouched.deserialize(value, false), stl::ErrorE::Ok);
        EXPECT_TRUE(raisedFlags(untouched).empty()) << value.dump();
    }
}

struct ReaderCase {
    char const* rule;
    char const* document;
    bool applyDefaults;
    std::function<void(DeviceConfig&)> prepare; // applied to offDefaults() before the read; may be empty
    std::function<void(DeviceConfig const&)> check;
    char const* warning; // a warning the read must log, or nullptr for none at all
};

void runCases(std::vector<ReaderCase> const& cases)
{
    for (ReaderCase const& k : cases) {
        SCOPED_TRACE(std::string(k.rule) + ": " + k.document + (k.applyDefaults ? " (defaults)" : ""));
        DeviceConfig c = offDefaults();
        if (k.prepare) {
            k.prepare(c);
        }
        qelt::test::LogCapture log(spdlog::level::trace);
        EXPECT_EQ(c.deserialize(json::parse(k.document), k.applyDefaults), stl::ErrorE::Ok);
        k.check(c);
        if (k.warning != nullptr) {
            EXPECT_TRUE(log.hasMessage(k.warning)) << log.text();
        } else {
            EXPECT_EQ(log.count("warning"), 0u) << log.text();
        }
    }
}

// A present wire group keeps the defaults off the flat keys of the settings it carries, whatever
// the group's value; settings outside the group still take theirs.
TEST(DeviceConfigReader, PresentGroupSuppressesDefaultsOfItsFlatKeys)
{
    runCases({
        {"group value is read", R"({"charging": {"auto_authorize": true}})", true, nullptr,
         [](DeviceConfig const& c) { EXPECT_TRUE(c.auto_authorize.get()); }, nullptr},
        {"group value kept over the default", R"({"charging": {"auto_authorize": true}})", true,
         [](DeviceConfig& c) { c.auto_authorize.set(false); },
         [](DeviceConfig const& c) { EXPECT_TRUE(c.auto_authorize.get()); }, nullptr},
        {"charging that is no object still suppresses", R"({"charging": 5})", true, nullptr,
         [](DeviceConfig const& c) {
             EXPECT_EQ(c.charging_strategy.get(), ChargingStrategyE::Eco);
             EXPECT_EQ(c.charging_power_user_max_w.get(), 11000u);
             EXPECT_TRUE(c.deactivate.get());
             EXPECT_EQ(c.disabled_reason.get(), "inspection");
             EXPECT_EQ(c.reactivation_timestamp.get(), 1700000000);
             EXPECT_EQ(c.charging_restoration_max_downtime_sec.get(), 900);
             // not carried by the group: defaulted
             EXPECT_FALSE(c.metrics_dense_sampling.get());
             EXPECT_FALSE(c.deactivated_temporarily.get());
             EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 32u);
         },
         nullptr},
        {"electrical null suppresses", R"({"electrical_parameters": null})", true, nullptr,
         [](DeviceConfig const& c) {
             EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 63u);
             EXPECT_EQ(c.charger_circuit_breaker_current_max.get(), 40u);
             EXPECT_EQ(c.input_phase_count.get(), 3u);
             EXPECT_EQ(c.nominal_voltage.get(), 240.0f);
             EXPECT_EQ(c.charging_strategy.get(), ChargingStrategyE::Boost);
         },
         nullptr},
        {"restrictions array suppresses", R"({"restrictions": []})", true, nullptr,
         [](DeviceConfig const& c) {
             EXPECT_EQ(c.ocpp_connection_loss_action.get(), "deauthorize");
             EXPECT_EQ(c.ocpp_connection_loss_deauth_delay_sec.get(), 120u);
             EXPECT_FALSE(c.restrict_charging_on_ocpp_connection_loss.get());
             // critical temperature has no wire key
             EXPECT_TRUE(c.restrict_charging_on_critical_temperature.get());
         },
         nullptr},
        {"wrong flat type under a present group keeps the group's value",
         R"({"charging": {"strategy": "eco"}, "charging_strategy": 5})", true,
         [](DeviceConfig& c) { c.charging_strategy.set(ChargingStrategyE::Normal); },
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_strategy.get(), ChargingStrategyE::Eco); }, nullptr},
    });
}

// A flat key is read after its group, so a document with both forms ends with the flat value.
TEST(DeviceConfigReader, FlatKeyAfterItsGroupWins)
{
    runCases({
        {"strategy", R"({"charging": {"strategy": "eco"}, "charging_strategy": "normal"})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.charging_strategy.get(), ChargingStrategyE::Normal); }, nullptr},
        {"voltage", R"({"electrical_parameters": {"nominal_voltage": 250}, "nominal_voltage": 220})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.nominal_voltage.get(), 220.0f); }, nullptr},
        {"breaker", R"({"electrical_parameters": {"main_circuit_breaker_current_max_a": 50},
                        "main_circuit_breaker_current_max": 25})",
         false, nullptr, [](DeviceConfig const& c) { EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 25u); },
         nullptr},
        {"loss action", R"({"restrictions": {"ocpp_connection_loss_action": "deauthorize"},
                            "ocpp_connection_loss_action": "pause"})",
         false, nullptr, [](DeviceConfig const& c) { EXPECT_EQ(c.ocpp_connection_loss_action.get(), "pause"); },
         nullptr},
        {"server loss renamed", R"({"restrictions": {"restrict_charging_on_server_connection_loss": true},
                                    "restrict_charging_on_ocpp_connection_loss": false})",
         false, [](DeviceConfig& c) { c.restrict_charging_on_ocpp_connection_loss.set(true); },
         [](DeviceConfig const& c) { EXPECT_FALSE(c.restrict_charging_on_ocpp_connection_loss.get()); }, nullptr},
        {"flat key of the wrong type leaves the group's value",
         R"({"charging": {"charging_power_user_max_w": 7400}, "charging_power_user_max_w": "7400"})", false,
         nullptr, [](DeviceConfig const& c) { EXPECT_EQ(c.charging_power_user_max_w.get(), 7400u); }, nullptr},
    });
}

// The breaker key that ends in "_a" wins whenever it is present, even when its value is not
// accepted; the plain key then counts for nothing.
TEST(DeviceConfigReader, BreakerKeyWithUnitWinsEvenWhenNotAccepted)
{
    runCases({
        {"_a not accepted, plain ignored",
         R"({"main_circuit_breaker_current_max_a": "x", "main_circuit_breaker_current_max": 40})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 63u); }, nullptr},
        {"_a not accepted with defaults",
         R"({"main_circuit_breaker_current_max_a": "x", "main_circuit_breaker_current_max": 40})", true, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 32u); }, nullptr},
        {"_a beats plain",
         R"({"charger_circuit_breaker_current_max_a": 16, "charger_circuit_breaker_current_max": 40})", false,
         nullptr, [](DeviceConfig const& c) { EXPECT_EQ(c.charger_circuit_breaker_current_max.get(), 16u); },
         nullptr},
        {"plain alone", R"({"charger_circuit_breaker_current_max": 25})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.charger_circuit_breaker_current_max.get(), 25u); }, nullptr},
        {"inside the group", R"({"electrical_parameters": {"main_circuit_breaker_current_max_a": -1,
                                                           "main_circuit_breaker_current_max": 20}})",
         false, nullptr, [](DeviceConfig const& c) { EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 63u); },
         nullptr},
        {"wider than 32 bits keeps the low bits", R"({"main_circuit_breaker_current_max": 4294967312})", false,
         nullptr, [](DeviceConfig const& c) { EXPECT_EQ(c.main_circuit_breaker_current_max.get(), 16u); }, nullptr},
    });
}

// input_phase_count takes a number or a name; whenever the key is present a resulting 0 becomes 1
// with a warning; other numbers are stored as they are.
TEST(DeviceConfigReader, InputPhaseCountCoercion)
{
    char const* const kCoerced = "input_phase_count=0 is invalid; coercing to 1";
    auto phases = [](uint32_t n) {
        return [n](DeviceConfig const& c) { EXPECT_EQ(c.input_phase_count.get(), n); };
    };
    auto zero = [](DeviceConfig& c) { c.input_phase_count.set(0u); };
    runCases({
        {"name with underscore", R"({"input_phase_count": "3_phase"})", false, nullptr, phases(3), nullptr},
        {"name in capitals", R"({"input_phase_count": "1-PHASE"})", false, nullptr, phases(1), nullptr},
        {"unknown name", R"({"input_phase_count": "two"})", false, nullptr, phases(1), kCoerced},
        {"name with a blank", R"({"input_phase_count": "3 phase"})", false, nullptr, phases(1), kCoerced},
        {"number 2 stored", R"({"input_phase_count": 2})", false, nullptr, phases(2), nullptr},
        {"number 7 stored", R"({"input_phase_count": 7})", false, nullptr, phases(7), nullptr},
        {"number 0", R"({"input_phase_count": 0})", false, nullptr, phases(1), kCoerced},
        {"low 32 bits 0", R"({"input_phase_count": 4294967296})", false, nullptr, phases(1), kCoerced},
        {"bool leaves non-zero", R"({"input_phase_count": true})", false, nullptr, phases(3), nullptr},
        {"bool with defaults", R"({"input_phase_count": true})", true, nullptr, phases(1), nullptr},
        {"bool over a stored 0", R"({"input_phase_count": true})", false, zero, phases(1), kCoerced},
        {"absent key leaves a stored 0", R"({})", false, zero, phases(0), nullptr},
        {"wire name", R"({"electrical_parameters": {"input_phase_count": "1-phase"}})", false, nullptr, phases(1),
         nullptr},
        {"wire number", R"({"electrical_parameters": {"input_phase_count": 3}})", false, zero, phases(3), nullptr},
        {"wire unknown", R"({"electrical_parameters": {"input_phase_count": "unknown"}})", false, nullptr, phases(1),
         kCoerced},
    });
}

// main_energymeter_internal_id takes decimal text or a number; 0, no number and every other value
// clear it. The zone index clears on 4294967295 and anything that is not a non-negative integer.
TEST(DeviceConfigReader, IdsFromTextAndNumbers)
{
    auto meter = [](stl::Optional<InternalId> expected) {
        return [expected](DeviceConfig const& c) { EXPECT_TRUE(c.main_energymeter_internal_id.get() == expected); };
    };
    stl::Optional<InternalId> const none;
    auto zone = [](stl::Optional<uint32_t> expected) {
        return [expected](DeviceConfig const& c) { EXPECT_TRUE(c.led_zone_index.get() == expected); };
    };
    runCases({
        {"text", R"({"main_energymeter_internal_id": "123"})", false, nullptr, meter(meterId(123)), nullptr},
        {"number", R"({"main_energymeter_internal_id": 123})", false, nullptr, meter(meterId(123)), nullptr},
        {"largest id as text", R"({"main_energymeter_internal_id": "4294967295"})", false, nullptr,
         meter(meterId(4294967295u)), nullptr},
        {"text 0", R"({"main_energymeter_internal_id": "0"})", false, nullptr, meter(none), nullptr},
        {"number 0", R"({"main_energymeter_internal_id": 0})", false, nullptr, meter(none), nullptr},
        {"null", R"({"main_energymeter_internal_id": null})", false, nullptr, meter(none), nullptr},
        {"negative", R"({"main_energymeter_internal_id": -3})", false, nullptr, meter(none), nullptr},
        {"bool", R"({"main_energymeter_internal_id": true})", false, nullptr, meter(none), nullptr},
        {"text past 32 bits", R"({"main_energymeter_internal_id": "4294967296"})", false, nullptr, meter(none),
         nullptr},
        {"text with a blank", R"({"main_energymeter_internal_id": " 12"})", false, nullptr, meter(none), nullptr},
        {"absent keeps, also with defaults", R"({})", true, nullptr, meter(meterId(77)), nullptr},
        {"zone 0", R"({"led_zone_index": 0})", false, nullptr, zone(stl::Optional<uint32_t>(0u)), nullptr},
        {"zone none", R"({"led_zone_index": 4294967295})", false, nullptr, zone(stl::Optional<uint32_t>()),
         nullptr},
        {"zone as text", R"({"led_zone_index": "3"})", false, nullptr, zone(stl::Optional<uint32_t>()), nullptr},
        {"zone absent keeps", R"({})", true, nullptr, zone(stl::Optional<uint32_t>(2u)), nullptr},
        {"upstream negative not accepted", R"({"upstream_meter_id": -1})", true, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.upstream_meter_id.get(), 5u); }, nullptr},
        {"upstream 64 bits", R"({"upstream_meter_id": 18446744073709551615})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.upstream_meter_id.get(), UINT64_MAX); }, nullptr},
    });
}

// Conversions and repairs of the remaining settings.
TEST(DeviceConfigReader, ConversionsAndRepairs)
{
    char const* const kVoltage = "nominal_voltage<=0 invalid; coercing to 230 V";
    auto strategy = [](ChargingStrategyE s) {
        return [s](DeviceConfig const& c) { EXPECT_EQ(c.charging_strategy.get(), s); };
    };
    auto voltage = [](float v) { return [v](DeviceConfig const& c) { EXPECT_EQ(c.nominal_voltage.get(), v); }; };
    auto reactivation = [](int64_t t) {
        return [t](DeviceConfig const& c) { EXPECT_EQ(c.reactivation_timestamp.get(), t); };
    };
    auto action = [](char const* a) {
        return [a](DeviceConfig const& c) { EXPECT_EQ(c.ocpp_connection_loss_action.get(), a); };
    };
    auto timezone = [](int32_t z) {
        return [z](DeviceConfig const& c) { EXPECT_EQ(c.location.timezone_gmt.get(), z); };
    };
    runCases({
        {"strategy in capitals", R"({"charging_strategy": "ECO"})", false,
         [](DeviceConfig& c) { c.charging_strategy.set(ChargingStrategyE::Boost); }, strategy(ChargingStrategyE::Eco),
         nullptr},
        {"unknown strategy stores 0, not the default", R"({"charging_strategy": "cooperation"})", true, nullptr,
         strategy(ChargingStrategyE::Unknown), nullptr},
        {"wire strategy", R"({"charging": {"strategy": "Boost"}})", false, nullptr, strategy(ChargingStrategyE::Boost),
         nullptr},
        {"wire null reactivation", R"({"charging": {"reactivate_at_utc": null}})", false, nullptr, reactivation(0),
         nullptr},
        {"wire reactivation", R"({"charging": {"reactivate_at_utc": 1800000000}})", false, nullptr,
         reactivation(1800000000), nullptr},
        {"negative flat reactivation", R"({"reactivation_timestamp": -5})", false, nullptr, reactivation(1700000000),
         nullptr},
        {"negative flat reactivation with defaults", R"({"reactivation_timestamp": -5})", true, nullptr,
         reactivation(0), nullptr},
        {"voltage below 0", R"({"nominal_voltage": -1})", false, nullptr, voltage(230.0f), kVoltage},
        {"voltage 0 in the group", R"({"electrical_parameters": {"nominal_voltage": 0}})", false, nullptr,
         voltage(230.0f), kVoltage},
        {"voltage 240", R"({"nominal_voltage": 240})", false, [](DeviceConfig& c) { c.nominal_voltage.set(230.0f); },
         voltage(240.0f), nullptr},
        {"voltage fraction", R"({"nominal_voltage": 229.5})", false, nullptr, voltage(229.5f), nullptr},
        {"voltage text not accepted", R"({"nominal_voltage": "240"})", false,
         [](DeviceConfig& c) { c.nominal_voltage.set(110.0f); }, voltage(110.0f), nullptr},
        {"voltage text with defaults", R"({"nominal_voltage": "240"})", true, nullptr, voltage(230.0f), nullptr},
        {"voltage beyond a float not accepted", R"({"nominal_voltage": 1e300})", false, nullptr, voltage(240.0f),
         nullptr},
        {"action in capitals pauses", R"({"ocpp_connection_loss_action": "Deauthorize"})", false, nullptr,
         action("pause"), nullptr},
        {"action any text pauses", R"({"restrictions": {"ocpp_connection_loss_action": "stop"}})", false, nullptr,
         action("pause"), nullptr},
        {"action deauthorize", R"({"ocpp_connection_loss_action": "deauthorize"})", false,
         [](DeviceConfig& c) { c.ocpp_connection_loss_action.set(stl::String("pause")); }, action("deauthorize"),
         nullptr},
        {"timezone fraction not accepted", R"({"location": {"timezone_gmt": 1.5}})", false, nullptr, timezone(2),
         nullptr},
        {"timezone fraction with defaults", R"({"location": {"timezone_gmt": 1.5}})", true, nullptr, timezone(0),
         nullptr},
        {"timezone negative", R"({"location": {"timezone_gmt": -5}})", false, nullptr, timezone(-5), nullptr},
        {"address group of the wrong type takes all defaults", R"({"location": "Quay 1", "service_provider": 3})",
         true, nullptr,
         [](DeviceConfig const& c) {
             EXPECT_EQ(c.location.city.get(), "");
             EXPECT_EQ(c.location.latitude.get(), 0.0);
             EXPECT_EQ(c.service_provider.company_name.get(), qelt::device::kBuiltInServiceProviderName);
             EXPECT_EQ(c.service_provider.website.get(), qelt::device::kBuiltInServiceProviderWebsite);
         },
         nullptr},
        {"address group defaults key by key", R"({"station_operator": {"phone": "+1", "email": 7}})", true, nullptr,
         [](DeviceConfig const& c) {
             EXPECT_EQ(c.station_operator.phone.get(), "+1");
             EXPECT_EQ(c.station_operator.email.get(), "");
             EXPECT_EQ(c.station_operator.company_name.get(), "");
         },
         nullptr},
        {"operator name defaults to the vendor", R"({"operator_name": false})", true, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.operator_name.get(), qelt::device::kBuiltInVendorName); }, nullptr},
        {"custom name has no default", R"({"custom_name": 1})", true, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.custom_name.get(), "Depot 4"); }, nullptr},
        {"log level of a wire form changes nothing", R"({"log_level_max": "debug"})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_TRUE(differingFields(c, offDefaults()).empty()); }, nullptr},
    });
}

// The wire writer's "deactivate_reason" is read back, so the reason survives a round trip through
// the cloud; the older "disabled_reason" inside "charging" still counts.
TEST(DeviceConfigReader, DeactivationReasonFromTheWireGroup)
{
    runCases({
        {"writer's key", R"({"charging": {"deactivate_reason": "service"}})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.disabled_reason.get(), "service"); }, nullptr},
        {"older key", R"({"charging": {"disabled_reason": "storm"}})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.disabled_reason.get(), "storm"); }, nullptr},
        {"writer's key wins over the older one",
         R"({"charging": {"disabled_reason": "storm", "deactivate_reason": "service"}})", false, nullptr,
         [](DeviceConfig const& c) { EXPECT_EQ(c.disabled_reason.get(), "service"); }, nullptr},
        {"flat key after the group", R"({"charging": {"deactivate_reason": "service"}, "disabled_reason": "flat"})",
         false, nullptr, [](DeviceConfig const& c) { EXPECT_EQ(c.disabled_reason.get(), "flat"); }, nullptr},
    });
}

// A document built in code holds non-negative numbers as signed integers; they count as unsigned.
TEST(DeviceConfigReader, SignedNonNegativeIntegersCountAsUnsigned)
{
    DeviceConfig c = offDefaults();
    json doc = json::object();
    doc["charging_power_user_max_w"] = 7000;  // signed in the document
    doc["ocpp_connection_loss_deauth_delay_sec"] = -1;
    ASSERT_TRUE(doc["charging_power_user_max_w"].is_number_integer() &&
                !doc["charging_power_user_max_w"].is_number_unsigned());
    ASSERT_EQ(c.deserialize(doc, false), stl::ErrorE::Ok);
    EXPECT_EQ(c.charging_power_user_max_w.get(), 7000u);
    EXPECT_EQ(c.ocpp_connection_loss_deauth_delay_sec.get(), 120u);
}

// Texts that are not UTF-8 (a document built from binary data) are repaired on reading, with a
// warning, so the record can always be written again.
TEST(DeviceConfigReader, InvalidUtf8TextsAreRepaired)
{
    DeviceConfig c = offDefaults();
    json doc = json::object();
    doc["custom_name"] = std::string("Bay\xff");
    doc["location"] = json{{"city", std::string("\xed\xa0\x80")}}; // an encoded surrogate
    qelt::test::LogCapture log(spdlog::level::trace);
    ASSERT_EQ(c.deserialize(doc, false), stl::ErrorE::Ok);
    EXPECT_EQ(c.custom_name.get(), "Bay\xEF\xBF\xBD");
    EXPECT_EQ(c.location.city.get(), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(log.has("\"custom_name\" is not valid UTF-8")) << log.text();
    EXPECT_NO_THROW((void)c.serialize().dump());
}

// Flat form out and back in gives the same values over seeded random records: into a fresh record
// with and without defaults, and into a copy of the source with no flag raised.
TEST(DeviceConfigRoundTrip, FlatFormKeepsEveryValue)
{
    qelt::test::RandomSettings random(20240522u);
    for (int i = 0; i < 200; ++i) {
        DeviceConfig const source = random.next();
        json const doc = json::parse(source.serialize().dump());
        for (bool defaults : {true, false}) {
            DeviceConfig fresh;
            ASSERT_EQ(fresh.deserialize(doc, defaults), stl::ErrorE::Ok);
            EXPECT_TRUE(differingFields(fresh, source).empty()) << "record " << i << " " << doc.dump();
        }
        DeviceConfig same = source;
        qelt::test::clearFlags(same);
        ASSERT_EQ(same.deserialize(doc, true), stl::ErrorE::Ok);
        EXPECT_TRUE(raisedFlags(same).empty()) << "record " << i;
    }
}

// What the flat form cannot carry: Cooperation reads back unknown, a phase count of 0 as 1, a
// voltage at or below 0 as 230, any loss action but "deauthorize" as "pause", zone 4294967295 and
// meter id 0 as none, negative times not at all.
TEST(DeviceConfigRoundTrip, FlatFormLosses)
{
    DeviceConfig source;
    source.charging_strategy.set(ChargingStrategyE::Cooperation);
    source.input_phase_count.set(0u);
    source.nominal_voltage.set(-2.0f);
    source.ocpp_connection_loss_action.set(stl::String("halt"));
    source.led_zone_index.set(stl::Optional<uint32_t>(4294967295u));
    source.main_energymeter_internal_id.set(meterId(0));
    source.reactivation_timestamp.set(-10);
    source.charging_restoration_max_downtime_sec.set(-1);

    DeviceConfig back = offDefaults();
    ASSERT_EQ(back.deserialize(json::parse(source.serialize().dump()), false), stl::ErrorE::Ok);
    EXPECT_EQ(back.charging_strategy.get(), ChargingStrategyE::Unknown);
    EXPECT_EQ(back.input_phase_count.get(), 1u);
    EXPECT_EQ(back.nominal_voltage.get(), 230.0f);
    EXPECT_EQ(back.ocpp_connection_loss_action.get(), "pause");
    EXPECT_FALSE(back.led_zone_index.get().hasValue());
    EXPECT_FALSE(back.main_energymeter_internal_id.get().hasValue());
    EXPECT_EQ(back.reactivation_timestamp.get(), 1700000000);
    EXPECT_EQ(back.charging_restoration_max_downtime_sec.get(), 900);
}

// Wire form out and back in (without defaults, as the cloud's edits are read): the settings it
// carries come back, except a reactivation time while not deactivated (null: 0), an unnamed phase
// count (1) and Cooperation (unknown); the settings it leaves out keep the receiver's values.
TEST(DeviceConfigRoundTrip, WireFormLosesExactlyWhatItLeavesOut)
{
    std::vector<std::string> const carried = {
        "custom_name",
        "deactivate",
        "reactivation_timestamp",
        "disabled_reason",
        "auto_authorize",
        "metrics_dense_sampling",
        "charging_strategy",
        "charging_restoration",
        "charging_restoration_max_downtime_sec",
        "charging_power_user_max_w",
        "main_circuit_breaker_current_max",
        "charger_circuit_breaker_current_max",
        "input_phase_count",
        "restrict_charging_on_energymeter_connection_loss",
        "restrict_charging_on_electrical_network_anomaly_detection",
        "restrict_charging_on_ocpp_connection_loss",
        "ocpp_connection_loss_deauth_delay_sec",
        "ocpp_connection_loss_action",
        "nominal_voltage",
    };
    qelt::test::RandomSettings random(7u);
    for (int i = 0; i < 200; ++i) {
        DeviceConfig source = random.next();
        if (i % 3 == 0) {
            source.input_phase_count.set(i % 2 == 0 ? 1u : 3u);
        }
        DeviceConfig const receiver = random.next();
        DeviceConfig back = receiver;
        ASSERT_EQ(back.deserialize(json::parse(source.toWireJSON().dump()), false), stl::ErrorE::Ok);

        DeviceConfig expected = receiver;
        qelt::test::forEachField(expected, source, [&carried](char const* name, auto& to, auto const& from) {
            for (std::string const& c : carried) {
                if (c == name) {
                    to.set(from.get());
                }
            }
        });
        if (!source.deactivate.get()) {
            expected.reactivation_timestamp.set(0);
        }
        uint32_t const phases = source.input_phase_count.get();
        expected.input_phase_count.set(phases == 1 || phases == 3 ? phases : 1u);
        EXPECT_TRUE(differingFields(back, expected).empty()) << "record " << i;
    }

    DeviceConfig cooperation;
    cooperation.charging_strategy.set(ChargingStrategyE::Cooperation);
    DeviceConfig back;
    ASSERT_EQ(back.deserialize(cooperation.toWireJSON(), false), stl::ErrorE::Ok);
    EXPECT_EQ(back.charging_strategy.get(), ChargingStrategyE::Unknown);
}

} // namespace
