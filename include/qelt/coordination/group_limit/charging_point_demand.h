#pragma once
// What the station's own charging points ask of group current limiting: one entry per charging
// point whose status can be read, in ascending internal id.

#include <vector>

#include "qelt/coordination/messages/group_limit_messages.h"

namespace qelt::cp {
class GeneralCPManager;
}

namespace qelt::coordination {

// The point is charging, or it is authorized with a vehicle connected: it wants current.
// current_a is the charging current while charging, else 0 [A].
std::vector<GroupChargingPointStatus> chargingPointGroupStatuses(cp::GeneralCPManager& points);

} // namespace qelt::coordination
