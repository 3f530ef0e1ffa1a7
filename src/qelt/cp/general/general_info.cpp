#include "qelt/cp/general/general_info.h"

#include <string>

namespace qelt {
namespace cp {
namespace general {

nlohmann::json GeneralInfo::serialize() const
{
    stl::String const& flow = common::currentFlowToString(current_flow.get());
    return nlohmann::json{
        {"current_flow", std::string(flow.c_str(), flow.length())},
        {"charging_power_min", static_cast<uint64_t>(charging_power_min.get())},
        {"charging_power_max", static_cast<uint64_t>(charging_power_max.get())},
        {"phase_count", static_cast<uint64_t>(phase_count.get())},
    };
}

} // namespace general
} // namespace cp
} // namespace qelt
