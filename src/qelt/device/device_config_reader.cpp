// The lenient reader of the station settings: flat form, wire form or a mixture of both.

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/device/device_config.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/led/led_zone_index.h"
#include "record_json.h"

namespace qelt {

using nlohmann::json;
using namespace device::record_json;

namespace {

constexpr float kDefaultNominalVoltage = 230.0f; // [V]

json const& noKeys()
{
    static json const empty = json::object();
    return empty;
}

// Each take* stores a value of the accepted JSON type through set() and tells whether it did; a
// missing key (nullptr) or another type is not accepted.

bool takeBool(json const* value, stl::Parameter<bool>& field)
{
    if (value == nullptr || !value->is_boolean()) {
        return false;
    }
    field.set(value->get<bool>());
    return true;
}

bool takeText(json const* value, stl::Parameter<stl::String>& field, char const* key)
{
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    bool repaired = false;
    field.set(toText(*value, repaired));
    if (repaired) {
        LOG_WARN("[DeviceConfig] \"{}\" is not valid UTF-8; invalid bytes replaced", key);
    }
    return true;
}

bool takeUnsigned(json const* value, stl::Parameter<uint32_t>& field)
{
    if (value == nullptr || !isUnsigned(*value)) {
        return false;
    }
    field.set(static_cast<uint32_t>(integerBits(*value)));
    return true;
}

bool takeUnsigned(json const* value, stl::Parameter<uint64_t>& field)
{
    if (value == nullptr || !isUnsigned(*value)) {
        return false;
    }
    field.set(integerBits(*value));
    return true;
}

// An unsigned JSON value into a signed 64-bit field.
bool takeUnsigned(json const* value, stl::Parameter<int64_t>& field)
{
    if (value == nullptr || !isUnsigned(*value)) {
        return false;
    }
    field.set(static_cast<int64_t>(integerBits(*value)));
    return true;
}

bool takeInteger(json const* value, stl::Parameter<int32_t>& field)
{
    if (value == nullptr || !value->is_number_integer()) {
        return false;
    }
    field.set(static_cast<int32_t>(integerBits(*value)));
    return true;
}

bool takeNumber(json const* value, stl::Parameter<double>& field)
{
    if (value == nullptr || !value->is_number()) {
        return false;
    }
    field.set(value->get<double>());
    return true;
}

bool takeStrategy(json const* value, stl::Parameter<device::ChargingStrategyE>& field)
{
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    std::string const& name = value->get_ref<std::string const&>();
    field.set(device::stringToChargingStrategy(stl::String(name.c_str(), name.size())));
    return true;
}

// Only "deauthorize", exactly, ends sessions; every other text pauses them.
bool takeLossAction(json const* value, stl::Parameter<stl::String>& field)
{
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    field.set(stl::String(value->get_ref<std::string const&>() == "deauthorize" ? "deauthorize" : "pause"));
    return true;
}

// A number of the float range; a stored value of 0 or less is repaired.
bool takeNominalVoltage(json const* value, stl::Parameter<float>& field)
{
    float voltage = 0.0f;
    if (value == nullptr || !value->is_number() || !toFloat(*value, voltage)) {
        return false;
    }
    field.set(voltage);
    if (!(field.get() > 0.0f)) {
        LOG_WARN("nominal_voltage<=0 invalid; coercing to 230 V");
        field.set(kDefaultNominalVoltage);
    }
    return true;
}

// The count as a number or a name. Whenever the key is present a resulting 0 becomes 1.
void readPhaseCount(json const* value, stl::Parameter<uint32_t>& field, bool applyDefault)
{
    if (value == nullptr) {
        if (applyDefault) {
            field.set(1u);
        }
        return;
    }
    if (isUnsigned(*value)) {
        field.set(static_cast<uint32_t>(integerBits(*value)));
    } else if (value->is_string()) {
        std::string const& name = value->get_ref<std::string const&>();
        field.set(device::stringToPhaseCount(stl::String(name.c_str(), name.size())));
    } else if (applyDefault) {
        field.set(1u);
    }
    if (field.get() == 0) {
        LOG_WARN("input_phase_count=0 is invalid; coercing to 1");
        field.set(1u);
    }
}

// The breaker key that ends in "_a" wins over the plain one whenever it is present.
json const* breakerValue(json const& document, char const* plainKey)
{
    std::string const withUnit = std::string(plainKey) + "_a";
    json const* value = find(document, withUnit.c_str());
    return value != nullptr ? value : find(document, plainKey);
}

template <typename T, typename U>
void orDefault(bool accepted, bool applyDefault, stl::Parameter<T>& field, U const& fallback)
{
    if (!accepted && applyDefault) {
        field.set(T(fallback));
    }
}

} // namespace

stl::ErrorE DeviceConfig::deserialize(json const& document, bool applyDefaults)
{
    try {
        json const& doc = document;
        // Flat keys of the settings that a wire group carries take no default while that group's
        // key is present, whatever its value.
        bool const chargingDefaults = applyDefaults && !has(doc, "charging");
        bool const electricalDefaults = applyDefaults && !has(doc, "electrical_parameters");
        bool const restrictionDefaults = applyDefaults && !has(doc, "restrictions");

        // 1. Names.
        takeText(find(doc, "custom_name"), custom_name, "custom_name");
        orDefault(takeText(find(doc, "operator_name"), operator_name, "operator_name"), applyDefaults, operator_name,
                  device::kBuiltInVendorName);

        // 2. Wire group "charging".
        json const* charging = find(doc, "charging");
        if (charging != nullptr && charging->is_object()) {
            takeStrategy(find(*charging, "strategy"), charging_strategy);
            takeBool(find(*charging, "restore"), charging_restoration);
            takeUnsigned(find(*charging, "max_restoration_downtime_sec"), charging_restoration_max_downtime_sec);
            takeUnsigned(find(*charging, "charging_power_user_max_w"), charging_power_user_max_w);
            takeBool(find(*charging, "auto_authorize"), auto_authorize);
            takeBool(find(*charging, "deactivate"), deactivate);
            takeText(find(*charging, "disabled_reason"), disabled_reason, "charging.disabled_reason");
            // The wire form writes the reason under this key; read it back so that a round trip
            // through the cloud keeps it.
            takeText(find(*charging, "deactivate_reason"), disabled_reason, "charging.deactivate_reason");
            json const* reactivateAt = find(*charging, "reactivate_at_utc");
            if (reactivateAt != nullptr && reactivateAt->is_null()) {
                reactivation_timestamp.set(0);
            } else {
                takeUnsigned(reactivateAt, reactivation_timestamp);
            }
        }

        // 3. Flat charging keys.
        orDefault(takeStrategy(find(doc, "charging_strategy"), charging_strategy), chargingDefaults, charging_strategy,
                  device::ChargingStrategyE::Boost);
        orDefault(takeBool(find(doc, "charging_restoration"), charging_restoration), chargingDefaults,
                  charging_restoration, false);
        orDefault(takeUnsigned(find(doc, "charging_restoration_max_downtime_sec"),
                               charging_restoration_max_downtime_sec),
                  chargingDefaults, charging_restoration_max_downtime_sec, 0);
        orDefault(takeUnsigned(find(doc, "charging_power_user_max_w"), charging_power_user_max_w), chargingDefaults,
                  charging_power_user_max_w, 22000u);
        orDefault(takeBool(find(doc, "auto_authorize"), auto_authorize), chargingDefaults, auto_authorize, false);
        orDefault(takeBool(find(doc, "deactivate"), deactivate), chargingDefaults, deactivate, false);
        orDefault(takeText(find(doc, "disabled_reason"), disabled_reason, "disabled_reason"), chargingDefaults,
                  disabled_reason, "");
        orDefault(takeUnsigned(find(doc, "reactivation_timestamp"), reactivation_timestamp), chargingDefaults,
                  reactivation_timestamp, 0);
        orDefault(takeBool(find(doc, "metrics_dense_sampling"), metrics_dense_sampling), applyDefaults,
                  metrics_dense_sampling, false);
        orDefault(takeBool(find(doc, "deactivated_temporarily"), deactivated_temporarily), applyDefaults,
                  deactivated_temporarily, false);

        // 4. Wire group "electrical_parameters", then the flat breakers and phase count.
        json const* electrical = find(doc, "electrical_parameters");
        if (electrical != nullptr && electrical->is_object()) {
            takeNominalVoltage(find(*electrical, "nominal_voltage"), nominal_voltage);
            takeUnsigned(breakerValue(*electrical, "main_circuit_breaker_current_max"),
                         main_circuit_breaker_current_max);
            takeUnsigned(breakerValue(*electrical, "charger_circuit_breaker_current_max"),
                         charger_circuit_breaker_current_max);
            readPhaseCount(find(*electrical, "input_phase_count"), input_phase_count, false);
        }
        orDefault(takeUnsigned(breakerValue(doc, "main_circuit_breaker_current_max"), main_circuit_breaker_current_max),
                  electricalDefaults, main_circuit_breaker_current_max, 32u);
        orDefault(takeUnsigned(breakerValue(doc, "charger_circuit_breaker_current_max"),
                               charger_circuit_breaker_current_max),
                  electricalDefaults, charger_circuit_breaker_current_max, 32u);
        readPhaseCount(find(doc, "input_phase_count"), input_phase_count, electricalDefaults);

        // 5. Wire group "restrictions", then the flat switches.
        json const* restrictions = find(doc, "restrictions");
        if (restrictions != nullptr && restrictions->is_object()) {
            takeBool(find(*restrictions, "restrict_charging_on_energymeter_connection_loss"),
                     restrict_charging_on_energymeter_connection_loss);
            takeBool(find(*restrictions, "restrict_charging_on_electrical_network_anomaly_detection"),
                     restrict_charging_on_electrical_network_anomaly_detection);
            takeBool(find(*restrictions, "restrict_charging_on_server_connection_loss"),
                     restrict_charging_on_ocpp_connection_loss);
            takeUnsigned(find(*restrictions, "ocpp_connection_loss_deauth_delay_sec"),
                         ocpp_connection_loss_deauth_delay_sec);
            takeLossAction(find(*restrictions, "ocpp_connection_loss_action"), ocpp_connection_loss_action);
        }
        orDefault(takeBool(find(doc, "restrict_charging_on_energymeter_connection_loss"),
                           restrict_charging_on_energymeter_connection_loss),
                  restrictionDefaults, restrict_charging_on_energymeter_connection_loss, true);
        orDefault(takeBool(find(doc, "restrict_charging_on_electrical_network_anomaly_detection"),
                           restrict_charging_on_electrical_network_anomaly_detection),
                  restrictionDefaults, restrict_charging_on_electrical_network_anomaly_detection, true);
        orDefault(takeBool(find(doc, "restrict_charging_on_ocpp_connection_loss"),
                           restrict_charging_on_ocpp_connection_loss),
                  restrictionDefaults, restrict_charging_on_ocpp_connection_loss, true);
        orDefault(takeUnsigned(find(doc, "ocpp_connection_loss_deauth_delay_sec"),
                               ocpp_connection_loss_deauth_delay_sec),
                  restrictionDefaults, ocpp_connection_loss_deauth_delay_sec, 60u);
        orDefault(takeLossAction(find(doc, "ocpp_connection_loss_action"), ocpp_connection_loss_action),
                  restrictionDefaults, ocpp_connection_loss_action, "pause");
        orDefault(takeBool(find(doc, "restrict_charging_on_critical_temperature"),
                           restrict_charging_on_critical_temperature),
                  applyDefaults, restrict_charging_on_critical_temperature, true);

        // 6. The remaining flat keys; the meter ids and the zone have no default.
        orDefault(takeNominalVoltage(find(doc, "nominal_voltage"), nominal_voltage), electricalDefaults,
                  nominal_voltage, kDefaultNominalVoltage);
        if (json const* meter = find(doc, "main_energymeter_internal_id")) {
            if (meter->is_string()) {
                std::string const& digits = meter->get_ref<std::string const&>();
                stl::Optional<cp::InternalId> id = cp::InternalId::fromString(stl::String(digits.c_str(), digits.size()));
                if (id.hasValue() && !id->isValid()) {
                    id.reset();
                }
                main_energymeter_internal_id.set(id);
            } else {
                main_energymeter_internal_id.set(parseInternalIdOptional(*meter));
            }
        }
        takeUnsigned(find(doc, "upstream_meter_id"), upstream_meter_id);
        if (json const* zone = find(doc, "led_zone_index")) {
            led_zone_index.set(parseLedZoneIndex(*zone));
        }

        // 7. The address groups. A group that is missing or no object holds no keys, so with
        // defaults all of its fields take theirs.
        json const* loc = find(doc, "location");
        json const& locDoc = loc != nullptr ? *loc : noKeys();
        orDefault(takeInteger(find(locDoc, "timezone_gmt"), location.timezone_gmt), applyDefaults,
                  location.timezone_gmt, 0);
        orDefault(takeText(find(locDoc, "address"), location.address, "location.address"), applyDefaults,
                  location.address, "");
        orDefault(takeText(find(locDoc, "city"), location.city, "location.city"), applyDefaults, location.city, "");
        orDefault(takeText(find(locDoc, "postal_code"), location.postal_code, "location.postal_code"), applyDefaults,
                  location.postal_code, "");
        orDefault(takeText(find(locDoc, "country"), location.country, "location.country"), applyDefaults,
                  location.country, "");
        orDefault(takeNumber(find(locDoc, "latitude"), location.latitude), applyDefaults, location.latitude, 0.0);
        orDefault(takeNumber(find(locDoc, "longitude"), location.longitude), applyDefaults, location.longitude, 0.0);

        json const* op = find(doc, "station_operator");
        json const& opDoc = op != nullptr ? *op : noKeys();
        struct TextKey {
            char const* key;
            char const* label;
            stl::Parameter<stl::String>* field;
            char const* fallback;
        };
        TextKey const operatorKeys[] = {
            {"company_name", "station_operator.company_name", &station_operator.company_name, ""},
            {"address", "station_operator.address", &station_operator.address, ""},
            {"phone", "station_operator.phone", &station_operator.phone, ""},
            {"email", "station_operator.email", &station_operator.email, ""},
            {"website", "station_operator.website", &station_operator.website, ""},
            {"registration_id", "station_operator.registration_id", &station_operator.registration_id, ""},
            {"vat_id", "station_operator.vat_id", &station_operator.vat_id, ""},
        };
        for (TextKey const& k : operatorKeys) {
            orDefault(takeText(find(opDoc, k.key), *k.field, k.label), applyDefaults, *k.field, k.fallback);
        }

        json const* sp = find(doc, "service_provider");
        json const& spDoc = sp != nullptr ? *sp : noKeys();
        TextKey const providerKeys[] = {
            {"company_name", "service_provider.company_name", &service_provider.company_name,
             device::kBuiltInServiceProviderName},
            {"address", "service_provider.address", &service_provider.address, ""},
            {"phone", "service_provider.phone", &service_provider.phone, ""},
            {"email", "service_provider.email", &service_provider.email, ""},
            {"website", "service_provider.website", &service_provider.website,
             device::kBuiltInServiceProviderWebsite},
        };
        for (TextKey const& k : providerKeys) {
            orDefault(takeText(find(spDoc, k.key), *k.field, k.label), applyDefaults, *k.field, k.fallback);
        }
        return stl::ErrorE::Ok;
    } catch (json::exception const& e) {
        LOG_ERROR("[DeviceConfig] Deserialize JSON error: {}", e.what());
        return stl::ErrorE::ParserError;
    } catch (std::exception const& e) {
        LOG_ERROR("[DeviceConfig] Deserialize exception: {}", e.what());
        return stl::ErrorE::UnknownError;
    } catch (...) {
        LOG_ERROR("[DeviceConfig] Deserialize unknown exception");
        return stl::ErrorE::UnknownError;
    }
}

} // namespace qelt
