#include "qelt/cp/manufacturer/simulator/simulator_config.h"

#include <limits>
#include <string>

namespace qelt {
namespace cp {
namespace simulator {

namespace {

stl::String toText(std::string const& text)
{
    return stl::String(text.c_str(), text.size());
}

// A text key: its value, or the default when missing; false for another JSON type.
bool readText(nlohmann::json const& entry, char const* key, char const* fallback, stl::String& out,
              stl::String& message)
{
    auto const it = entry.find(key);
    if (it == entry.end()) {
        out = stl::String(fallback);
        return true;
    }
    if (!it->is_string()) {
        message = toText(std::string("\"") + key + "\" must be a text, not " + it->type_name());
        return false;
    }
    out = toText(it->get_ref<std::string const&>());
    return true;
}

// An integer from 0 to 4294967295, when present.
bool readUnsigned32(nlohmann::json const& entry, char const* key, uint32_t& out, stl::String& message)
{
    auto const it = entry.find(key);
    if (it == entry.end()) {
        return true;
    }
    bool const integer = it->is_number_integer();
    bool inRange = false;
    if (integer && it->is_number_unsigned()) {
        inRange = it->get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
    } else if (integer) {
        int64_t const value = it->get<int64_t>();
        inRange = value >= 0 && value <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max());
    }
    if (!inRange) {
        message = toText(std::string("\"") + key + "\" must be an integer from 0 to 4294967295, not " +
                         (integer ? it->dump() : std::string(it->type_name())));
        return false;
    }
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return true;
}

float readNumber(nlohmann::json const& entry, char const* key)
{
    auto const it = entry.find(key);
    return it != entry.end() && it->is_number() ? static_cast<float>(it->get<double>()) : 0.0f;
}

} // namespace

stl::ErrorE readSimulatorCPConfig(nlohmann::json const& entry, SimulatorCPConfig& out, stl::String& message)
{
    if (!entry.is_object()) {
        message = stl::String("a simulated charging point's configuration must be an object");
        return stl::ErrorE::InvalidConfig;
    }
    stl::String flow;
    if (!readText(entry, "current_flow", "ac", flow, message)) {
        return stl::ErrorE::InvalidConfig;
    }
    out.currentFlow = flow.ciCompare("dc") == 0 ? common::CurrentFlowE::DC : common::CurrentFlowE::AC;
    bool const dc = out.currentFlow == common::CurrentFlowE::DC;
    if (!readText(entry, "name", "Simulator", out.name, message) ||
        !readText(entry, "outlet_type", "cable", out.outletType, message) ||
        !readText(entry, "outlet_standard", dc ? "ccs2" : "type2", out.outletStandard, message) ||
        !readText(entry, "charging_mode", dc ? "" : "3-phase", out.chargingMode, message)) {
        return stl::ErrorE::InvalidConfig;
    }
    out.priority = 0;
    if (!readUnsigned32(entry, "priority", out.priority, message)) {
        return stl::ErrorE::InvalidConfig;
    }
    // The core takes these from the same entry; a negative power would wrap round there.
    for (char const* key : {"charging_power_limit", "charging_power_max", "charging_power_default"}) {
        uint32_t power = 0;
        if (!readUnsigned32(entry, key, power, message)) {
            return stl::ErrorE::InvalidConfig;
        }
    }
    out.pricePerKwh = readNumber(entry, "price_per_kwh");
    out.fee = readNumber(entry, "fee");
    auto const autoIt = entry.find("auto_scenario");
    out.autoScenario = autoIt != entry.end() && autoIt->is_boolean() && autoIt->get<bool>();
    return stl::ErrorE::Ok;
}

} // namespace simulator
} // namespace cp
} // namespace qelt
