#pragma once
// One charging point as the equipment list shows it.

#include <nlohmann/json.hpp>

#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/registered_cp.h"

namespace qelt::http {

// {"internal_id", "current_flow", "manufacturer"}, with "connector_id" when the point's settings
// could be read (`settings` not null) and, for a board-family point ("morvalex", any case) whose
// vendor settings hold a numeric "id", that number as "evse_id".
nlohmann::json equipmentCpEntry(cp::CPListItem const& item, cp::general::DeveloperConfig const* settings,
                                nlohmann::json const& vendorConfig);

} // namespace qelt::http
