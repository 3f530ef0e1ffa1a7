#include "qelt/cp/registered_cp.h"

#include <string>

namespace qelt {
namespace cp {

void RegisteredCP::SessionPricing::clear()
{
    price_per_kwh.reset();
    fee_per_session.reset();
    currency.reset();
    fee_occupancy_after_charging_done.reset();
    fee_occupancy_after_charging_done_sec.reset();
    fee_occupancy_after_session_start.reset();
    fee_occupancy_after_session_start_sec.reset();
}

nlohmann::json CPList::serialize() const
{
    nlohmann::json array = nlohmann::json::array();
    for (CPListItem const& item : items) {
        stl::String const& flow = common::currentFlowToString(item.currentFlow);
        array.push_back(nlohmann::json{
            {"internal_id", item.id.value()},
            {"current_flow", std::string(flow.c_str(), flow.length())},
            {"manufacturer", std::string(item.manufacturer.c_str(), item.manufacturer.length())},
        });
    }
    return array;
}

} // namespace cp
} // namespace qelt
