#include "qelt/device/device_config.h"

#include "log/logger.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/qelt_device_helpers.h"
#include "record_json.h"

namespace qelt {

using device::record_json::text;
using nlohmann::json;

namespace {

json number(stl::Parameter<float> const& field) { return json(static_cast<double>(field.get())); }
json number(stl::Parameter<double> const& field) { return json(field.get()); }
json number(stl::Parameter<uint32_t> const& field) { return json(static_cast<uint64_t>(field.get())); }
json number(stl::Parameter<uint64_t> const& field) { return json(field.get()); }
json number(stl::Parameter<int32_t> const& field) { return json(static_cast<int64_t>(field.get())); }
json number(stl::Parameter<int64_t> const& field) { return json(field.get()); }

json strategyName(stl::Parameter<device::ChargingStrategyE> const& field)
{
    return text(device::chargingStrategyToString(field.get()));
}

} // namespace

json DeviceConfig::serialize() const
{
    json out = json::object();
    out["custom_name"] = text(custom_name);
    out["operator_name"] = text(operator_name);
    out["charging_strategy"] = strategyName(charging_strategy);
    out["charging_restoration"] = charging_restoration.get();
    out["charging_restoration_max_downtime_sec"] = number(charging_restoration_max_downtime_sec);
    out["charging_power_user_max_w"] = number(charging_power_user_max_w);
    out["auto_authorize"] = auto_authorize.get();
    out["metrics_dense_sampling"] = metrics_dense_sampling.get();
    out["main_circuit_breaker_current_max"] = number(main_circuit_breaker_current_max);
    out["charger_circuit_breaker_current_max"] = number(charger_circuit_breaker_current_max);
    out["input_phase_count"] = number(input_phase_count);
    out["deactivate"] = deactivate.get();
    out["disabled_reason"] = text(disabled_reason);
    out["deactivated_temporarily"] = deactivated_temporarily.get();
    out["reactivation_timestamp"] = number(reactivation_timestamp);
    out["restrict_charging_on_energymeter_connection_loss"] = restrict_charging_on_energymeter_connection_loss.get();
    out["restrict_charging_on_electrical_network_anomaly_detection"] =
        restrict_charging_on_electrical_network_anomaly_detection.get();
    out["restrict_charging_on_ocpp_connection_loss"] = restrict_charging_on_ocpp_connection_loss.get();
    out["ocpp_connection_loss_deauth_delay_sec"] = number(ocpp_connection_loss_deauth_delay_sec);
    out["ocpp_connection_loss_action"] = text(ocpp_connection_loss_action);
    out["restrict_charging_on_critical_temperature"] = restrict_charging_on_critical_temperature.get();
    out["nominal_voltage"] = number(nominal_voltage);
    out["main_energymeter_internal_id"] = encodeInternalIdOptional(main_energymeter_internal_id.get());
    out["upstream_meter_id"] = number(upstream_meter_id);
    out["led_zone_index"] = encodeLedZoneIndex(led_zone_index.get());

    out["location"] = json{
        {"timezone_gmt", number(location.timezone_gmt)},
        {"address", text(location.address)},
        {"city", text(location.city)},
        {"postal_code", text(location.postal_code)},
        {"country", text(location.country)},
        {"latitude", number(location.latitude)},
        {"longitude", number(location.longitude)},
    };
    out["station_operator"] = json{
        {"company_name", text(station_operator.company_name)},
        {"address", text(station_operator.address)},
        {"phone", text(station_operator.phone)},
        {"email", text(station_operator.email)},
        {"website", text(station_operator.website)},
        {"registration_id", text(station_operator.registration_id)},
        {"vat_id", text(station_operator.vat_id)},
    };
    out["service_provider"] = json{
        {"company_name", text(service_provider.company_name)},
        {"address", text(service_provider.address)},
        {"phone", text(service_provider.phone)},
        {"email", text(service_provider.email)},
        {"website", text(service_provider.website)},
    };
    return out;
}

json DeviceConfig::toWireJSON() const
{
    json out = json::object();
    out["custom_name"] = text(custom_name);
    out["charging"] = json{
        {"strategy", strategyName(charging_strategy)},
        {"restore", charging_restoration.get()},
        {"max_restoration_downtime_sec", number(charging_restoration_max_downtime_sec)},
        {"deactivate", deactivate.get()},
        {"deactivate_reason", text(disabled_reason)},
        {"reactivate_at_utc", reactivateAtUtcJSON(deactivate.get(), reactivation_timestamp.get())},
        {"charging_power_user_max_w", number(charging_power_user_max_w)},
        {"auto_authorize", auto_authorize.get()},
    };
    out["electrical_parameters"] = json{
        {"nominal_voltage", number(nominal_voltage)},
        {"main_circuit_breaker_current_max_a", number(main_circuit_breaker_current_max)},
        {"charger_circuit_breaker_current_max_a", number(charger_circuit_breaker_current_max)},
        {"input_phase_count", text(device::phaseCountToString(input_phase_count.get()))},
    };
    out["restrictions"] = json{
        {"restrict_charging_on_energymeter_connection_loss", restrict_charging_on_energymeter_connection_loss.get()},
        {"restrict_charging_on_electrical_network_anomaly_detection",
         restrict_charging_on_electrical_network_anomaly_detection.get()},
        {"restrict_charging_on_server_connection_loss", restrict_charging_on_ocpp_connection_loss.get()},
        {"ocpp_connection_loss_deauth_delay_sec", number(ocpp_connection_loss_deauth_delay_sec)},
        {"ocpp_connection_loss_action", text(ocpp_connection_loss_action)},
    };
    out["log_level_max"] = device::logLevelToStr(logging::log.load());
    out["metrics_dense_sampling"] = metrics_dense_sampling.get();
    return out;
}

} // namespace qelt
