#include "qelt/cp/general/service_config.h"

#include "qelt/cp/power_model.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/led/led_zone_index.h"
#include "settings_json.h"

namespace qelt {
namespace cp {
namespace general {

using namespace settings_json;

namespace {

void normaliseChargingMode(ServiceConfig& config)
{
    stl::String const& mode = config.charging_mode.get();
    if (!mode.empty()) {
        if (mode == "1f" || mode == "1phase" || mode == "1_phase") {
            config.charging_mode.set(stl::String("1-phase"));
        } else if (mode == "3f" || mode == "3phase" || mode == "3_phase") {
            config.charging_mode.set(stl::String("3-phase"));
        }
        if (config.charging_mode.get() == "1-phase") {
            config.phase_count.set(1u);
        } else if (config.charging_mode.get() == "3-phase") {
            config.phase_count.set(3u);
        }
        return;
    }
    if (config.current_flow.get() == "dc") {
        config.charging_mode.set(stl::String("dc"));
    } else if (config.phase_count.get() == 1) {
        config.charging_mode.set(stl::String("1-phase"));
    } else if (config.phase_count.get() == 3) {
        config.charging_mode.set(stl::String("3-phase"));
    } else {
        config.charging_mode.set(stl::String("none"));
    }
}

// The power key as it is, else the older current key converted at `phaseCount`.
void readPowerOrLegacyCurrent(nlohmann::json const& document, char const* powerKey, char const* currentKey,
                              uint32_t phaseCount, stl::Parameter<uint32_t>& field)
{
    if (nlohmann::json const* power = findUnsigned(document, powerKey)) {
        field.set(toUnsigned32(*power));
    } else if (nlohmann::json const* current = findUnsigned(document, currentKey)) {
        field.set(currentToPowerAC(toUnsigned32(*current), phaseCount));
    }
}

} // namespace

ServiceConfig::ServiceConfig()
{
    led_zone_index.set(stl::Optional<uint32_t>(0u));
}

nlohmann::json ServiceConfig::serialize() const
{
    nlohmann::json out = UserConfig::serialize();
    out["charging_power_max"] = number(charging_power_max);
    out["charging_power_default"] = number(charging_power_default);
    out["phase_count"] = number(phase_count);
    out["led_zone_index"] = encodeLedZoneIndex(led_zone_index.get());
    out["paired_energymeter_internal_id"] = encodeInternalIdOptional(paired_energymeter_internal_id.get());
    return out;
}

stl::ErrorE ServiceConfig::deserialize(nlohmann::json const& document)
{
    stl::ErrorE const result = UserConfig::deserialize(document);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // The phase count of this document applies before the older current keys are converted: a
    // document that switches to one phase and gives its maximum in amperes means amperes on one phase.
    readUnsigned(document, "phase_count", phase_count);
    readPowerOrLegacyCurrent(document, "charging_power_max", "charging_current_max", phase_count.get(),
                             charging_power_max);
    readPowerOrLegacyCurrent(document, "charging_power_default", "charging_current_default", phase_count.get(),
                             charging_power_default);
    normaliseChargingMode(*this);
    if (nlohmann::json const* zone = find(document, "led_zone_index")) {
        led_zone_index.set(parseLedZoneIndex(*zone));
    }
    if (nlohmann::json const* meter = find(document, "paired_energymeter_internal_id")) {
        paired_energymeter_internal_id.set(parseInternalIdOptional(*meter));
    }
    return result;
}

} // namespace general
} // namespace cp
} // namespace qelt
