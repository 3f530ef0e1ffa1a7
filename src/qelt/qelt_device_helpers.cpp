#include "qelt/qelt_device_helpers.h"

#include "log/logger.h"

namespace qelt {

char const* clampChargingState(stl::String const& state)
{
    static char const* const wireNames[] = {"unknown",     "not_charging", "charging_1f",  "charging_3f",
                                            "charging_dc", "paused",       "charging_done"};
    // Compared with the length, so a text with a NUL inside never matches a shorter name.
    for (char const* name : wireNames) {
        if (state.length() == std::char_traits<char>::length(name) && state.ciCompare(name) == 0) {
            return name;
        }
    }
    LOG_WARN("[DeviceManager] Non-wire charging_state \"{}\" clamped to unknown", state.c_str());
    return "unknown";
}

nlohmann::json reactivateAtUtcJSON(bool deactivate, int64_t reactivationTimestamp)
{
    if (deactivate && reactivationTimestamp > 0) {
        return nlohmann::json(reactivationTimestamp);
    }
    return nlohmann::json(nullptr);
}

} // namespace qelt
