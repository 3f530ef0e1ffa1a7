#pragma once
// Field-by-field access to the station settings for tests: every field with its flat name, a
// record of seeded random settings, and a record whose every field differs from its default.

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "qelt/device/device_config.h"

namespace qelt::test {

// Calls f(name, fieldOfA, fieldOfB) for every field of two records, in declaration order.
template <typename Config, typename F>
void forEachField(Config& a, Config& b, F&& f)
{
    f("custom_name", a.custom_name, b.custom_name);
    f("operator_name", a.operator_name, b.operator_name);
    f("deactivate", a.deactivate, b.deactivate);
    f("deactivated_temporarily", a.deactivated_temporarily, b.deactivated_temporarily);
    f("reactivation_timestamp", a.reactivation_timestamp, b.reactivation_timestamp);
    f("disabled_reason", a.disabled_reason, b.disabled_reason);
    f("auto_authorize", a.auto_authorize, b.auto_authorize);
    f("metrics_dense_sampling", a.metrics_dense_sampling, b.metrics_dense_sampling);
    f("charging_strategy", a.charging_strategy, b.charging_strategy);
    f("charging_restoration", a.charging_restoration, b.charging_restoration);
    f("charging_restoration_max_downtime_sec", a.charging_restoration_max_downtime_sec,
      b.charging_restoration_max_downtime_sec);
    f("charging_power_user_max_w", a.charging_power_user_max_w, b.charging_power_user_max_w);
    f("main_circuit_breaker_current_max", a.main_circuit_breaker_current_max, b.main_circuit_breaker_current_max);
    f("charger_circuit_breaker_current_max", a.charger_circuit_breaker_current_max,
      b.charger_circuit_breaker_current_max);
    f("input_phase_count", a.input_phase_count, b.input_phase_count);
    f("restrict_charging_on_energymeter_connection_loss", a.restrict_charging_on_energymeter_connection_loss,
      b.restrict_charging_on_energymeter_connection_loss);
    f("restrict_charging_on_electrical_network_anomaly_detection",
      a.restrict_charging_on_electrical_network_anomaly_detection,
      b.restrict_charging_on_electrical_network_anomaly_detection);
    f("restrict_charging_on_ocpp_connection_loss", a.restrict_charging_on_ocpp_connection_loss,
      b.restrict_charging_on_ocpp_connection_loss);
    f("ocpp_connection_loss_deauth_delay_sec", a.ocpp_connection_loss_deauth_delay_sec,
      b.ocpp_connection_loss_deauth_delay_sec);
    f("ocpp_connection_loss_action", a.ocpp_connection_loss_action, b.ocpp_connection_loss_action);
    f("restrict_charging_on_critical_temperature", a.restrict_charging_on_critical_temperature,
      b.restrict_charging_on_critical_temperature);
    f("nominal_voltage", a.nominal_voltage, b.nominal_voltage);
    f("main_energymeter_internal_id", a.main_energymeter_internal_id, b.main_energymeter_internal_id);
    f("upstream_meter_id", a.upstream_meter_id, b.upstream_meter_id);
    f("led_zone_index", a.led_zone_index, b.led_zone_index);
    f("location.timezone_gmt", a.location.timezone_gmt, b.location.timezone_gmt);
    f("location.address", a.location.address, b.location.address);
    f("location.city", a.location.city, b.location.city);
    f("location.postal_code", a.location.postal_code, b.location.postal_code);
    f("location.country", a.location.country, b.location.country);
    f("location.latitude", a.location.latitude, b.location.latitude);
    f("location.longitude", a.location.longitude, b.location.longitude);
    f("station_operator.company_name", a.station_operator.company_name, b.station_operator.company_name);
    f("station_operator.address", a.station_operator.address, b.station_operator.address);
    f("station_operator.phone", a.station_operator.phone, b.station_operator.phone);
    f("station_operator.email", a.station_operator.email, b.station_operator.email);
    f("station_operator.website", a.station_operator.website, b.station_operator.website);
    f("station_operator.registration_id", a.station_operator.registration_id, b.station_operator.registration_id);
    f("station_operator.vat_id", a.station_operator.vat_id, b.station_operator.vat_id);
    f("service_provider.company_name", a.service_provider.company_name, b.service_provider.company_name);
    f("service_provider.address", a.service_provider.address, b.service_provider.address);
    f("service_provider.phone", a.service_provider.phone, b.service_provider.phone);
    f("service_provider.email", a.service_provider.email, b.service_provider.email);
    f("service_provider.website", a.service_provider.website, b.service_provider.website);
}

// Names of the fields whose changed flag is raised.
inline std::vector<std::string> raisedFlags(DeviceConfig const& config)
{
    std::vector<std::string> names;
    forEachField(config, config, [&names](char const* name, auto const& field, auto const&) {
        if (field.isChanged()) {
            names.push_back(name);
        }
    });
    return names;
}

inline void clearFlags(DeviceConfig& config)
{
    DeviceConfig other;
    forEachField(config, other, [](char const*, auto& field, auto&) { field.clearChanged(); });
}

// Names of the fields whose values differ.
inline std::vector<std::string> differingFields(DeviceConfig const& a, DeviceConfig const& b)
{
    std::vector<std::string> names;
    forEachField(a, b, [&names](char const* name, auto const& x, auto const& y) {
        if (!(x.get() == y.get())) {
            names.push_back(name);
        }
    });
    return names;
}

// Every field away from its default and from the zero value, flags lowered.
inline DeviceConfig offDefaults()
{
    DeviceConfig c;
    c.custom_name.set(stl::String("Depot 4"));
    c.operator_name.set(stl::String("Northgrid"));
    c.deactivate.set(true);
    c.deactivated_temporarily.set(true);
    c.reactivation_timestamp.set(1700000000);
    c.disabled_reason.set(stl::String("inspection"));
    c.auto_authorize.set(true);
    c.metrics_dense_sampling.set(true);
    c.charging_strategy.set(device::ChargingStrategyE::Eco);
    c.charging_restoration.set(true);
    c.charging_restoration_max_downtime_sec.set(900);
    c.charging_power_user_max_w.set(11000);
    c.main_circuit_breaker_current_max.set(63);
    c.charger_circuit_breaker_current_max.set(40);
    c.input_phase_count.set(3);
    c.restrict_charging_on_energymeter_connection_loss.set(false);
    c.restrict_charging_on_electrical_network_anomaly_detection.set(false);
    c.restrict_charging_on_ocpp_connection_loss.set(false);
    c.ocpp_connection_loss_deauth_delay_sec.set(120);
    c.ocpp_connection_loss_action.set(stl::String("deauthorize"));
    c.restrict_charging_on_critical_temperature.set(false);
    c.nominal_voltage.set(240.0f);
    c.main_energymeter_internal_id.set(stl::Optional<cp::InternalId>(cp::InternalId(77)));
    c.upstream_meter_id.set(5);
    c.led_zone_index.set(stl::Optional<uint32_t>(2u));
    c.location.timezone_gmt.set(2);
    c.location.address.set(stl::String("Quay 1"));
    c.location.city.set(stl::String("Harbour"));
    c.location.postal_code.set(stl::String("1234"));
    c.location.country.set(stl::String("NL"));
    c.location.latitude.set(52.1);
    c.location.longitude.set(4.3);
    c.station_operator.company_name.set(stl::String("Op BV"));
    c.station_operator.address.set(stl::String("Op street"));
    c.station_operator.phone.set(stl::String("+31 1"));
    c.station_operator.email.set(stl::String("op@op.example"));
    c.station_operator.website.set(stl::String("https://op.example"));
    c.station_operator.registration_id.set(stl::String("KVK1"));
    c.station_operator.vat_id.set(stl::String("VAT1"));
    c.service_provider.company_name.set(stl::String("SP BV"));
    c.service_provider.address.set(stl::String("SP street"));
    c.service_provider.phone.set(stl::String("+31 2"));
    c.service_provider.email.set(stl::String("sp@sp.example"));
    c.service_provider.website.set(stl::String("https://sp.example"));
    clearFlags(c);
    return c;
}

// Seeded random settings drawn from the values the flat form carries unchanged: known strategy
// names, non-negative times, phase counts other than 0, voltages above 0, the two loss actions,
// non-zero meter ids and zones other than 4294967295. Texts mix ASCII, escapes and multibyte UTF-8.
class RandomSettings {
public:
    explicit RandomSettings(uint32_t seed) : m_rng(seed) {}

    DeviceConfig next()
    {
        DeviceConfig c;
        c.custom_name.set(text());
        c.operator_name.set(text());
        c.deactivate.set(flip());
        c.deactivated_temporarily.set(flip());
        c.reactivation_timestamp.set(nonNegative64());
        c.disabled_reason.set(text());
        c.auto_authorize.set(flip());
        c.metrics_dense_sampling.set(flip());
        c.charging_strategy.set(static_cast<device::ChargingStrategyE>(between(0, 3)));
        c.charging_restoration.set(flip());
        c.charging_restoration_max_downtime_sec.set(nonNegative64());
        c.charging_power_user_max_w.set(any32());
        c.main_circuit_breaker_current_max.set(any32());
        c.charger_circuit_breaker_current_max.set(any32());
        c.input_phase_count.set(any32() | 1u);
        c.restrict_charging_on_energymeter_connection_loss.set(flip());
        c.restrict_charging_on_electrical_network_anomaly_detection.set(flip());
        c.restrict_charging_on_ocpp_connection_loss.set(flip());
        c.ocpp_connection_loss_deauth_delay_sec.set(any32());
        c.ocpp_connection_loss_action.set(stl::String(flip() ? "pause" : "deauthorize"));
        c.restrict_charging_on_critical_temperature.set(flip());
        c.nominal_voltage.set(std::uniform_real_distribution<float>(0.5f, 1000.0f)(m_rng));
        c.main_energymeter_internal_id.set(flip() ? stl::Optional<cp::InternalId>(cp::InternalId(any32() | 1u))
                                                  : stl::Optional<cp::InternalId>());
        c.upstream_meter_id.set(std::uniform_int_distribution<uint64_t>()(m_rng));
        c.led_zone_index.set(flip() ? stl::Optional<uint32_t>(any32() % 0xFFFFFFFFu) : stl::Optional<uint32_t>());
        c.location.timezone_gmt.set(std::uniform_int_distribution<int32_t>(INT32_MIN, INT32_MAX)(m_rng));
        c.location.address.set(text());
        c.location.city.set(text());
        c.location.postal_code.set(text());
        c.location.country.set(text());
        c.location.latitude.set(std::uniform_real_distribution<double>(-90.0, 90.0)(m_rng));
        c.location.longitude.set(std::uniform_real_distribution<double>(-180.0, 180.0)(m_rng));
        c.station_operator.company_name.set(text());
        c.station_operator.address.set(text());
        c.station_operator.phone.set(text());
        c.station_operator.email.set(text());
        c.station_operator.website.set(text());
        c.station_operator.registration_id.set(text());
        c.station_operator.vat_id.set(text());
        c.service_provider.company_name.set(text());
        c.service_provider.address.set(text());
        c.service_provider.phone.set(text());
        c.service_provider.email.set(text());
        c.service_provider.website.set(text());
        return c;
    }

private:
    bool flip() { return between(0, 1) == 1; }
    int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }
    uint32_t any32() { return std::uniform_int_distribution<uint32_t>()(m_rng); }
    int64_t nonNegative64() { return std::uniform_int_distribution<int64_t>(0, INT64_MAX)(m_rng); }
    stl::String text()
    {
        static char const* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\xC3\xA9", "\xE2\x82\xAC",
                                             "\xF0\x9F\x94\x8C", "-", "_", "{", "}"};
        std::string out;
        int const length = between(0, 12);
        for (int i = 0; i < length; ++i) {
            out += pieces[between(0, static_cast<int>(sizeof(pieces) / sizeof(pieces[0])) - 1)];
        }
        return stl::String(out.c_str(), out.size());
    }

    std::mt19937 m_rng;
};

} // namespace qelt::test
