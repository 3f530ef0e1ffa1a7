#include "qelt/http/charging_point_entries.h"

#include "qelt/config_manager.h"
#include "qelt/http/http_request.h"

namespace qelt::http {

stl::ErrorE eraseChargingPointEntry(uint32_t id)
{
    auto section = ConfigManager::instance().editArray("charging_points");
    for (auto it = section->begin(); it != section->end(); ++it) {
        if (it->is_object() && it->contains("internal_id")) {
            stl::Optional<uint32_t> const entryId = parseInternalId((*it)["internal_id"]);
            if (entryId && *entryId == id) {
                section->erase(it);
                break;
            }
        }
    }
    return section.save();
}

} // namespace qelt::http
