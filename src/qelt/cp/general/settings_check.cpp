#include "qelt/cp/general/settings_check.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace qelt {
namespace cp {
namespace general {

namespace {

enum class KindE { Text, Flag, Unsigned32, Number, Zone, OptionalId };

struct Key {
    char const* name;
    KindE kind;
};

// The keys the settings records, the back-ends' factories and the start-up read from an entry.
constexpr Key kKeys[] = {
    {"name", KindE::Text},
    {"disabled_reason", KindE::Text},
    {"fee_currency", KindE::Text},
    {"link", KindE::Text},
    {"model", KindE::Text},
    {"current_flow", KindE::Text},
    {"outlet_type", KindE::Text},
    {"outlet_standard", KindE::Text},
    {"charging_mode", KindE::Text},
    {"charging_mode_default", KindE::Text},
    {"indicator_badge", KindE::Text},
    {"serial_number", KindE::Text},
    {"firmware_version", KindE::Text},
    {"communication_type", KindE::Text},
    {"ip_address", KindE::Text},
    {"enable", KindE::Flag},
    {"stop_active_on_disable", KindE::Flag},
    {"test_mode", KindE::Flag},
    {"auto_scenario", KindE::Flag},
    {"priority", KindE::Unsigned32},
    {"connector_id", KindE::Unsigned32},
    {"charging_power_limit", KindE::Unsigned32},
    {"charging_current_limit", KindE::Unsigned32},
    {"charging_power_max", KindE::Unsigned32},
    {"charging_power_default", KindE::Unsigned32},
    {"charging_current_max", KindE::Unsigned32},
    {"charging_current_default", KindE::Unsigned32},
    {"charging_current_max_custom", KindE::Unsigned32},
    {"charging_current_max_default", KindE::Unsigned32},
    {"phase_count", KindE::Unsigned32},
    {"occupancy_fee_threshold", KindE::Unsigned32},
    {"occupancy_fee_session_start_sec", KindE::Unsigned32},
    {"bus_address", KindE::Unsigned32},
    {"port", KindE::Unsigned32},
    {"rs485_channel_id", KindE::Unsigned32},
    {"id", KindE::Unsigned32},
    {"evse_id", KindE::Unsigned32},
    {"price_per_kwh", KindE::Number},
    {"fee", KindE::Number},
    {"occupancy_fee", KindE::Number},
    {"occupancy_fee_session_start", KindE::Number},
    {"led_zone_index", KindE::Zone},
    {"paired_energymeter_internal_id", KindE::OptionalId},
};

constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

bool isNegativeInteger(nlohmann::json const& value)
{
    return value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0;
}

std::string quoted(char const* key)
{
    return std::string("\"") + key + "\"";
}

// Why `value` cannot stand for the key; empty when it can.
std::string refusal(Key const& key, nlohmann::json const& value, SettingsCheckE check)
{
    bool const strict = check == SettingsCheckE::TypesAndRange;
    switch (key.kind) {
    case KindE::Text:
        return strict && !value.is_string() ? quoted(key.name) + " must be a text" : std::string();
    case KindE::Flag:
        return strict && !value.is_boolean() ? quoted(key.name) + " must be true or false" : std::string();
    case KindE::Unsigned32:
    case KindE::Zone:
    case KindE::OptionalId: {
        bool const nullable = key.kind != KindE::Unsigned32;
        // The zone's largest number is the record's own mark for no zone.
        uint64_t const largest = key.kind == KindE::Zone ? kMax32 - 1 : kMax32;
        std::string const text = quoted(key.name) + " must be an integer from 0 to " + std::to_string(largest) +
                                 (nullable ? " or null" : "");
        if (value.is_number_unsigned()) {
            return value.get<uint64_t>() > largest ? text : std::string();
        }
        if (value.is_null() && nullable) {
            return std::string();
        }
        if (!strict && !(value.is_number_integer() && !isNegativeInteger(value))) {
            // Another type or a negative number: the readers skip it.
            return std::string();
        }
        if (value.is_number_integer() && !isNegativeInteger(value)) {
            return static_cast<uint64_t>(value.get<int64_t>()) > largest ? text : std::string();
        }
        return text;
    }
    case KindE::Number:
        if (!value.is_number()) {
            return strict ? quoted(key.name) + " must be a number" : std::string();
        }
        // Held as a float: a larger magnitude would be stored as infinity.
        if (value.is_number_float()) {
            double const number = value.get<double>();
            if (!std::isfinite(number) || std::fabs(number) > std::numeric_limits<float>::max()) {
                return quoted(key.name) + " is out of range";
            }
        }
        return std::string();
    }
    return std::string();
}

} // namespace

std::string refusedSettingsKey(nlohmann::json const& change, SettingsCheckE check)
{
    if (!change.is_object()) {
        return std::string();
    }
    for (Key const& key : kKeys) {
        auto const it = change.find(key.name);
        if (it == change.end()) {
            continue;
        }
        std::string text = refusal(key, *it, check);
        if (!text.empty()) {
            return text;
        }
    }
    return std::string();
}

} // namespace general
} // namespace cp
} // namespace qelt
