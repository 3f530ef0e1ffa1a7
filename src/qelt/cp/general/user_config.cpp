#include "qelt/cp/general/user_config.h"

#include "qelt/cp/power_model.h"
#include "settings_json.h"

namespace qelt {
namespace cp {
namespace general {

using namespace settings_json;

namespace {

constexpr uint32_t kLegacyDefaultPhaseCount = 3;

// Older outlet names carried the standard: "cable_t2" is a cable of type 2.
void rewriteLegacyOutlet(stl::Parameter<stl::String>& outletType, stl::Parameter<stl::String>& outletStandard)
{
    struct Legacy {
        char const* name;
        char const* outlet;
        char const* standard;
    };
    static Legacy const legacy[] = {
        {"cable_t1", "cable", "type1"},
        {"cable_t2", "cable", "type2"},
        {"socket_t1", "socket", "type1"},
        {"socket_t2", "socket", "type2"},
    };
    for (Legacy const& entry : legacy) {
        if (outletType.get() == entry.name) {
            outletType.set(stl::String(entry.outlet));
            if (outletStandard.get().empty()) {
                outletStandard.set(stl::String(entry.standard));
            }
            return;
        }
    }
}

} // namespace

nlohmann::json UserConfig::serialize() const
{
    nlohmann::json out = nlohmann::json::object();
    out["name"] = text(name);
    out["enable"] = enable.get();
    out["stop_active_on_disable"] = stop_active_on_disable.get();
    out["disabled_reason"] = text(disabled_reason);
    out["charging_power_limit"] = number(charging_power_limit);
    out["priority"] = number(priority);
    out["price_per_kwh"] = number(price_per_kwh);
    out["fee"] = number(fee);
    out["fee_currency"] = text(fee_currency);
    out["occupancy_fee"] = number(occupancy_fee);
    out["occupancy_fee_threshold"] = number(occupancy_fee_threshold);
    out["occupancy_fee_session_start"] = number(occupancy_fee_session_start);
    out["occupancy_fee_session_start_sec"] = number(occupancy_fee_session_start_sec);
    out["link"] = text(link);
    out["connector_id"] = number(connector_id);
    out["manufacturer"] = text(manufacturer);
    out["model"] = text(model);
    out["current_flow"] = text(current_flow);
    out["outlet_type"] = text(outlet_type);
    out["outlet_standard"] = text(outlet_standard);
    out["charging_mode"] = text(charging_mode);
    out["indicator_badge"] = text(indicator_badge);
    out["sync_version"] = number(sync_version);
    return out;
}

stl::ErrorE UserConfig::deserialize(nlohmann::json const& document)
{
    if (!document.is_object()) {
        return stl::ErrorE::ParserError;
    }
    readText(document, "name", name);
    readBool(document, "enable", enable);
    readBool(document, "stop_active_on_disable", stop_active_on_disable);
    readText(document, "disabled_reason", disabled_reason);

    if (nlohmann::json const* power = findUnsigned(document, "charging_power_limit")) {
        charging_power_limit.set(toUnsigned32(*power));
    } else if (nlohmann::json const* current = findUnsigned(document, "charging_current_limit")) {
        nlohmann::json const* phases = findUnsigned(document, "phase_count");
        uint32_t const phaseCount = phases != nullptr ? toUnsigned32(*phases) : kLegacyDefaultPhaseCount;
        charging_power_limit.set(currentToPowerAC(toUnsigned32(*current), phaseCount));
    }

    readUnsigned(document, "priority", priority);
    readFloat(document, "price_per_kwh", price_per_kwh);
    readFloat(document, "fee", fee);
    readText(document, "fee_currency", fee_currency);
    readFloat(document, "occupancy_fee", occupancy_fee);
    readUnsigned(document, "occupancy_fee_threshold", occupancy_fee_threshold);
    readFloat(document, "occupancy_fee_session_start", occupancy_fee_session_start);
    readUnsigned(document, "occupancy_fee_session_start_sec", occupancy_fee_session_start_sec);
    readText(document, "link", link);
    readUnsigned(document, "connector_id", connector_id);
    readText(document, "manufacturer", manufacturer);
    readText(document, "model", model);
    readText(document, "current_flow", current_flow);
    readText(document, "outlet_type", outlet_type);
    readText(document, "outlet_standard", outlet_standard);
    rewriteLegacyOutlet(outlet_type, outlet_standard);
    readText(document, "charging_mode", charging_mode);
    readText(document, "indicator_badge", indicator_badge);
    readUnsigned(document, "sync_version", sync_version);
    return stl::ErrorE::Ok;
}

} // namespace general
} // namespace cp
} // namespace qelt
