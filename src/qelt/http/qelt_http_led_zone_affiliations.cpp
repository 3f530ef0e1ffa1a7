// Taking an LED zone away from every holder, so that equipment that is given the zone shows its
// state there alone.

#include <vector>

#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"

namespace qelt::http {

void QELTHTTPService::QELTHTTPServiceImpl::clearLedZoneAffiliations(uint32_t zone)
{
    stl::Optional<uint32_t> const taken(zone);
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : core.getIds()) {
        cp::general::DeveloperConfig settings;
        if (core.developerGetConfig(id, settings) == stl::ErrorE::Ok && settings.led_zone_index.get() == taken) {
            settings.led_zone_index.set(stl::Optional<uint32_t>());
            (void)core.developerSetConfig(id, settings, nullptr);
        }
    }

    DeviceManager& device = DeviceManager::instance();
    if (device.deviceGet().config.led_zone_index.get() == taken) {
        (void)device.deviceUpdate(
            [&taken](DeviceConfig& config) {
                if (config.led_zone_index.get() == taken) {
                    config.led_zone_index.set(stl::Optional<uint32_t>());
                }
            },
            true);
    }

    EnergymeterManager& meters = EnergymeterManager::instance();
    std::vector<EnergymeterGet> const current = meters.get();
    std::vector<EnergymeterSet> changed;
    bool any = false;
    for (EnergymeterGet const& meter : current) {
        EnergymeterSet set;
        static_cast<EnergymeterConfig&>(set) = static_cast<EnergymeterConfig const&>(meter);
        stl::Optional<unsigned int> const& held = meter.led_zone_index.get();
        if (held.hasValue() && *held == zone) {
            set.led_zone_index.set(stl::Optional<unsigned int>());
            any = true;
        }
        changed.push_back(set);
    }
    if (any) {
        (void)meters.set(changed);
    }
}

} // namespace qelt::http
