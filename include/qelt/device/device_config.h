#pragma once
// The station-wide settings that an operator can change.
//
// Every field is an stl::Parameter named by its key in the flat JSON form (the configuration file
// section "device", the HTTP API, station discovery). A fresh record holds the built-in defaults; a
// field whose default is not the zero value of its type starts with its changed flag raised. The
// record is a plain value: copies carry every value and every changed flag.
//
// Two JSON shapes:
//   serialize()   flat form, every key always written;
//   toWireJSON()  nested form carried by the cloud documents ("charging", "electrical_parameters",
//                 "restrictions"); it leaves out the operator name, the temporary-deactivation flag,
//                 the critical-temperature switch, the meter ids, the LED zone and the three
//                 address groups.
// deserialize() reads either shape or a mixture (see there).

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "qelt/device/device_types.h"
#include "stl/error.h"
#include "stl/optional.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {

namespace device {
// The vendor named by a station that was never configured otherwise: default of the setting
// operator_name and of the identity's "vendor" (also in the generated configuration file).
inline constexpr char kBuiltInVendorName[] = "QELT tech";
// Built-in contact of the service provider.
inline constexpr char kBuiltInServiceProviderName[] = "QELT tech";
inline constexpr char kBuiltInServiceProviderWebsite[] = "https://www.qelt.example";
} // namespace device

class DeviceConfig {
public:
    struct Location {
        stl::Parameter<int32_t> timezone_gmt{0}; // offset from GMT
        stl::Parameter<stl::String> address;
        stl::Parameter<stl::String> city;
        stl::Parameter<stl::String> postal_code;
        stl::Parameter<stl::String> country;
        stl::Parameter<double> latitude{0.0};  // [deg]
        stl::Parameter<double> longitude{0.0}; // [deg]
    };

    struct StationOperator {
        stl::Parameter<stl::String> company_name;
        stl::Parameter<stl::String> address;
        stl::Parameter<stl::String> phone;
        stl::Parameter<stl::String> email;
        stl::Parameter<stl::String> website;
        stl::Parameter<stl::String> registration_id;
        stl::Parameter<stl::String> vat_id;
    };

    struct ServiceProvider {
        stl::Parameter<stl::String> company_name{stl::String(device::kBuiltInServiceProviderName)};
        stl::Parameter<stl::String> address;
        stl::Parameter<stl::String> phone;
        stl::Parameter<stl::String> email;
        stl::Parameter<stl::String> website{stl::String(device::kBuiltInServiceProviderWebsite)};
    };

    DeviceConfig() = default;
    DeviceConfig(DeviceConfig const&) = default;
    DeviceConfig(DeviceConfig&&) = default;
    DeviceConfig& operator=(DeviceConfig const&) = default;
    DeviceConfig& operator=(DeviceConfig&&) = default;
    ~DeviceConfig() = default;

    // The flat form: 28 top-level keys, whatever the values or flags.
    nlohmann::json serialize() const;
    // The nested form of the cloud documents; its "log_level_max" is the process's current level.
    nlohmann::json toWireJSON() const;

    // Reads the flat form, the wire form or a mixture onto this record through set(), so a flag
    // rises exactly where a value really changed. A key of the wrong JSON type counts as missing. A
    // missing key keeps the field, or, with `applyDefaults`, gives it the built-in default, except
    // that a present wire group ("charging", "electrical_parameters", "restrictions") keeps the
    // defaults off the settings it carries. A flat key is read after its wire group, so it wins.
    // A value that is not an object holds no keys. Ok after a complete read; ParserError or
    // UnknownError when an exception ended it, the fields read until then keeping their values.
    stl::ErrorE deserialize(nlohmann::json const& document, bool applyDefaults);

    stl::Parameter<stl::String> custom_name{stl::String("QELT charger")}; // display name
    stl::Parameter<stl::String> operator_name{stl::String(device::kBuiltInVendorName)};
    // the operator has deactivated charging at this station
    stl::Parameter<bool> deactivate{false};
    // the deactivation ends by itself at reactivation_timestamp
    stl::Parameter<bool> deactivated_temporarily{false};
    stl::Parameter<int64_t> reactivation_timestamp{0}; // [UTC s]; 0: no end time
    stl::Parameter<stl::String> disabled_reason;        // why the station is deactivated
    stl::Parameter<bool> auto_authorize{false};
    stl::Parameter<bool> metrics_dense_sampling{false};
    stl::Parameter<device::ChargingStrategyE> charging_strategy{device::ChargingStrategyE::Boost};
    // at start, sessions a restart interrupted are resumed; otherwise finalised with "reboot"
    stl::Parameter<bool> charging_restoration{false};
    // [s]; a session interrupted for longer is finalised instead; 0: no limit
    stl::Parameter<int64_t> charging_restoration_max_downtime_sec{0};
    stl::Parameter<uint32_t> charging_power_user_max_w{22000};          // the user's power cap [W]
    stl::Parameter<uint32_t> main_circuit_breaker_current_max{32};      // [A]
    stl::Parameter<uint32_t> charger_circuit_breaker_current_max{32};   // the station's own breaker [A]
    stl::Parameter<uint32_t> input_phase_count{1};                      // phases of the supply: 1 or 3
    stl::Parameter<bool> restrict_charging_on_energymeter_connection_loss{true};
    stl::Parameter<bool> restrict_charging_on_electrical_network_anomaly_detection{true};
    // stored and reported; the connection-loss policy is switched off by a delay of 0 instead
    stl::Parameter<bool> restrict_charging_on_ocpp_connection_loss{true};
    stl::Parameter<uint32_t> ocpp_connection_loss_deauth_delay_sec{60}; // [s] of outage before acting
    stl::Parameter<stl::String> ocpp_connection_loss_action{stl::String("pause")}; // or "deauthorize"
    stl::Parameter<bool> restrict_charging_on_critical_temperature{true};
    stl::Parameter<float> nominal_voltage{230.0f}; // [V], above 0
    stl::Parameter<stl::Optional<cp::InternalId>> main_energymeter_internal_id; // the grid meter
    // the meter above this station in the site's meter tree
    stl::Parameter<uint64_t> upstream_meter_id{0};
    stl::Parameter<stl::Optional<uint32_t>> led_zone_index;
    Location location;
    StationOperator station_operator;
    ServiceProvider service_provider;
};

} // namespace qelt
