// The service level of a charging point's settings: what a technician reads and writes, between
// the user's few fields and the developer's whole record.

#include "qelt/cp/general_cp_manager.h"

namespace qelt {
namespace cp {

namespace {

// The five fields the service level adds to the user's, each with its changed flag.
void copyServiceFields(general::ServiceConfig const& from, general::ServiceConfig& to)
{
    to.charging_power_max = from.charging_power_max;
    to.charging_power_default = from.charging_power_default;
    to.phase_count = from.phase_count;
    to.led_zone_index = from.led_zone_index;
    to.paired_energymeter_internal_id = from.paired_energymeter_internal_id;
}

} // namespace

stl::ErrorE GeneralCPManager::serviceGetConfig(InternalId id, general::ServiceConfig& out)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    static_cast<general::UserConfig&>(out) = static_cast<general::UserConfig const&>(record->config);
    copyServiceFields(record->config, out);
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::serviceSetConfig(InternalId id, general::ServiceConfig const& settings)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    // What the charging point is (its back-end, model and flow) is no setting a fresh record can
    // reset: without it the next start would hand the entry to another back-end.
    general::UserConfig const identity = record->config;
    static_cast<general::UserConfig&>(record->config) = static_cast<general::UserConfig const&>(settings);
    for (auto field : {&general::UserConfig::manufacturer, &general::UserConfig::model,
                       &general::UserConfig::current_flow}) {
        if (!(settings.*field).isChanged() || (settings.*field).get().empty()) {
            record->config.*field = identity.*field;
        }
    }
    copyServiceFields(settings, record->config);
    // The capability summary answers what the charging point can deliver; the technician's
    // maximum and phase count are that.
    record->info.charging_power_max = settings.charging_power_max;
    record->info.phase_count = settings.phase_count;
    propagatePowerLimitToConsumer(*record);
    syncDeveloperFieldsToVendorJson(*record);
    configSave();
    return stl::ErrorE::Ok;
}

} // namespace cp
} // namespace qelt
