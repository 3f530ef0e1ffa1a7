// Creating one simulated charging point in the running station, for tests and demonstrations
// without charging hardware.

#include <exception>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "qelt/cp/general/settings_check.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_config.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_connector_check.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

// A connector number taken from the free ones is claimed until the new charging point holds it,
// so two creations at the same time never get the same number.
class ConnectorClaim {
public:
    explicit ConnectorClaim(uint32_t connectorId) : m_connectorId(connectorId) {}
    ~ConnectorClaim()
    {
        if (m_connectorId != 0) {
            cp::GeneralCPManager::instance().releaseConnectorClaim(m_connectorId);
        }
    }
    ConnectorClaim(ConnectorClaim const&) = delete;
    ConnectorClaim& operator=(ConnectorClaim const&) = delete;

private:
    uint32_t m_connectorId;
};

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleSimulatorAdd(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        nlohmann::json const body = parseBody(req.body);
        // A price or priority the simulated point would hold otherwise than sent (infinite, cut
        // to 32 bits) is refused as a value of the wrong type is.
        std::string const refused =
            cp::general::refusedSettingsKey(body, cp::general::SettingsCheckE::RangeOnly);
        if (!refused.empty()) {
            throw std::invalid_argument(refused);
        }
        auto const changes = lockChargingPointChanges();
        nlohmann::json config = {{"manufacturer", "qelt_tech"}, {"model", "simulator"}};
        auto const flow = body.find("current_flow");
        config["current_flow"] = flow != body.end() ? *flow : nlohmann::json("ac");
        for (char const* key : {"name", "outlet_type", "outlet_standard", "indicator_badge", "charging_mode",
                                "priority", "price_per_kwh", "fee", "occupancy_fee", "occupancy_fee_threshold",
                                "link"}) {
            auto const it = body.find(key);
            if (it != body.end()) {
                config[key] = *it;
            }
        }
        // A value the simulator cannot take (a name that is no text, say) is the client's fault,
        // found before a connector number is claimed for it.
        cp::simulator::SimulatorCPConfig checked;
        stl::String message;
        if (cp::simulator::readSimulatorCPConfig(config, checked, message) != stl::ErrorE::Ok) {
            throw std::invalid_argument(message.c_str());
        }

        cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
        uint32_t connectorId = 0;
        uint32_t claimed = 0;
        auto const given = body.is_object() ? body.find("connector_id") : body.end();
        if (given != body.end() && isNonNegativeInteger(*given)) {
            // Checked and taken in one step: a creation running meanwhile cannot take it too.
            uint32_t const requested = static_cast<uint32_t>(given->get<uint64_t>());
            if (requested != 0) {
                claimed = core.claimConnectorId(requested);
            }
            if (requested != 0 && claimed == 0 &&
                refuseTakenConnector(body, stl::Optional<cp::InternalId>(), "Simulator add rejected", false, res)) {
                printRequestEnd(req);
                return;
            }
            connectorId = requested;
        } else {
            connectorId = core.claimFreeConnectorId();
            claimed = connectorId;
        }
        ConnectorClaim const claim(claimed);
        config["connector_id"] = connectorId;

        ensureFactoriesRegistered();
        cp::CPCreationContext context;
        context.config = config;
        context.restoring = false;
        cp::CPCreationResult const result = cp::simulator::SimulatorFactory::instance().create(context);
        if (result.code == stl::ErrorE::Ok) {
            if (connectorId != 0) {
                // The simulator does not read the number; the core shows it to users.
                (void)core.updateCP(result.id, nlohmann::json{{"connector_id", connectorId}},
                                    cp::PrivilegesE::Developer);
            }
            writeJson(res, 200, {{"success", true}, {"internal_id", result.id.value()}});
        } else {
            writeJson(res, 500, {{"success", false}, {"error", result.message.c_str()}});
        }
    } catch (nlohmann::json::exception const& error) {
        // What the client sent: no fault of the station.
        LOG_WARN("Simulator add error: {}", error.what());
        writeJson(res, 400, {{"success", false}, {"error", error.what()}});
    } catch (std::invalid_argument const& error) {
        LOG_WARN("Simulator add error: {}", error.what());
        writeJson(res, 400, {{"success", false}, {"error", error.what()}});
    } catch (std::exception const& error) {
        LOG_ERROR("Simulator add error: {}", error.what());
        writeJson(res, 400, {{"success", false}, {"error", error.what()}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
