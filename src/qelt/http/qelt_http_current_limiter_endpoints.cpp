// The report of the station's load management: strategy, limits, what is available for
// distribution, the installation's power bounds, and what each charging point asks and is given.

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/device/device_types.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

void QELTHTTPService::QELTHTTPServiceImpl::handleCurrentLimiterStatusGet(httplib::Request const& req,
                                                                          httplib::Response& res)
{
    printRequest(req);
    try {
        CurrentLimitManager& limiter = CurrentLimitManager::instance();
        cp::GeneralCPManager& core = cp::GeneralCPManager::instance();

        // One hold of the limiter's lock: the figures belong to the same distribution.
        CurrentLimitManager::StatusSnapshot const snapshot = limiter.statusSnapshot();
        CurrentLimiterPrivateVars const& limits = snapshot.limits;
        cp::PowerModel const& model = snapshot.powerModel;
        // What the distribution shares out at most: the breakers and the user, external and central
        // system's limits. The connectors' power cap is not among them (each charging point asks
        // for no more than it can take), so it is not counted here either, or the report would
        // show less than a charging point is given.
        float const inForceA = std::min({limits.m_mainCBIMax, limits.m_chrgCBIMax, limits.m_userILimit,
                                         limits.m_externILimit, limits.m_ocppILimit});
        stl::String const& strategy = device::chargingStrategyToString(snapshot.strategy);

        nlohmann::json answer = nlohmann::json::object();
        answer["strategy"] = std::string(strategy.c_str(), strategy.length());
        answer["main_cb_max"] = limits.m_mainCBIMax;
        answer["charging_cb_max"] = limits.m_chrgCBIMax;
        answer["user_limit"] = limits.m_userILimit;
        answer["external_limit"] = limits.m_externILimit;
        answer["nominal_voltage"] = limits.m_voltage;
        answer["available_power"] = model.currentToPower(inForceA);
        answer["allocatable_power"] = model.currentToPower(snapshot.availableCurrentA);
        answer["main_cb_max_power"] = model.currentToPower(limits.m_mainCBIMax);
        answer["charging_cb_max_power"] = model.currentToPower(limits.m_chrgCBIMax);
        answer["user_limit_power"] = std::max(0.0f, snapshot.userPowerLimitW);
        answer["external_limit_power"] = snapshot.externalPowerLimitW;
        answer["phase_count"] = limits.m_phaseCount;
        answer["available_current"] = snapshot.availableCurrentA;

        std::vector<cp::InternalId> const ids = core.getIds(); // ascending
        uint32_t const connectorMaxW = core.getMaxChargingPowerW();
        answer["connector_max_power"] = connectorMaxW;
        answer["charging_power_max_w"] = limiter.getMaxChargingPowerLimit(connectorMaxW);
        answer["charger_power_max_w"] = core.getTotalChargingPowerW();
        answer["charging_power_min_w"] = core.getMinChargingPowerW();

        nlohmann::json consumers = nlohmann::json::array();
        float totalRequestedW = 0.0f;
        float totalAllocatedW = 0.0f;
        uint32_t active = 0;
        for (cp::InternalId const& id : ids) {
            float requestedW = 0.0f;
            float allocatedW = 0.0f;
            {
                cp::GeneralCPManager::MainLock lock(core);
                cp::RegisteredCP const* record = core.findCPNoLock(id);
                if (record != nullptr && record->consumer != nullptr) {
                    requestedW = record->consumer->getRequestedPower();
                    allocatedW = record->consumer->getAvailablePower();
                }
            }
            totalRequestedW += requestedW;
            totalAllocatedW += allocatedW;
            if (allocatedW > 0.0f) {
                ++active;
            }
            cp::general::GeneralStatus status;
            bool const charging = core.userGetStatus(id, status) == stl::ErrorE::Ok && status.charging.get();
            consumers.push_back({{"internal_id", id.value()},
                                 {"requested_power", requestedW},
                                 {"allocated_power", allocatedW},
                                 {"is_charging", charging}});
        }
        answer["consumers"] = consumers;
        answer["total_requested_power"] = totalRequestedW;
        answer["total_allocated_power"] = totalAllocatedW;
        answer["active_consumers"] = active;
        answer["total_consumers"] = ids.size();
        writeJson(res, 200, answer);
    } catch (std::exception const& error) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, error.what());
        writeJson(res, 500, {{"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
