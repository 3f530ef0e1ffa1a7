#include "qelt/coordination/group_limit/charging_point_demand.h"

#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general/user_config.h"
#include "qelt/cp/general_cp_manager.h"

namespace qelt::coordination {

std::vector<GroupChargingPointStatus> chargingPointGroupStatuses(cp::GeneralCPManager& points)
{
    std::vector<GroupChargingPointStatus> out;
    for (cp::InternalId const id : points.getIds()) {
        cp::general::GeneralStatus status;
        if (points.userGetStatus(id, status) != stl::ErrorE::Ok) {
            continue; // removed since the list was taken
        }
        GroupChargingPointStatus entry;
        entry.internal_id = id.value();
        cp::general::UserConfig user;
        if (points.userGetConfig(id, user) == stl::ErrorE::Ok) {
            entry.name = user.name.get();
        }
        entry.charging = status.charging.get();
        entry.current_a = entry.charging ? status.charging_current.get() : 0.0f;
        entry.wantsCurrent =
            entry.charging || (status.authorized.get() && status.vehicle_state.get() != cp::common::VehicleStateE::NotConnected);
        out.push_back(entry);
    }
    return out;
}

} // namespace qelt::coordination
