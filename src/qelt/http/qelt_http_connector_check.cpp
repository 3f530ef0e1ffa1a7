#include "qelt/http/qelt_http_connector_check.h"

#include <string>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/http_request.h"

namespace qelt::http {

bool isNonNegativeInteger(nlohmann::json const& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

std::string connectorTakenText(uint32_t connectorId, cp::InternalId holder)
{
    return "connector_id " + std::to_string(connectorId) + " is already used by CP " + holder.toString().c_str();
}

bool refuseTakenConnector(nlohmann::json const& body, stl::Optional<cp::InternalId> const& self, char const* what,
                          bool withStatus, httplib::Response& res)
{
    if (!body.is_object()) {
        return false;
    }
    auto const it = body.find("connector_id");
    if (it == body.end() || !isNonNegativeInteger(*it)) {
        return false;
    }
    // The low 32 bits, as every other reader of the number takes it.
    uint32_t const connectorId = static_cast<uint32_t>(it->get<uint64_t>());
    if (connectorId == 0) {
        return false;
    }
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    stl::Optional<cp::InternalId> const holder = core.findByConnectorId(connectorId);
    if (!holder.hasValue() || (self.hasValue() && *holder == *self)) {
        return false;
    }
    std::string const text = connectorTakenText(connectorId, *holder);
    LOG_WARN("{}: {}", what, text);
    nlohmann::json answer = {{"success", false}, {"error", text}, {"proposed_connector_id", core.firstFreeConnectorId()}};
    if (withStatus) {
        answer["status"] = "invalid_arguments";
    }
    writeJson(res, 409, answer);
    return true;
}

} // namespace qelt::http
