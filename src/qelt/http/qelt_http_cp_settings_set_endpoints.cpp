// Writing one charging point's settings at the user, service and developer levels. The user and
// service writes set every field of their level, from the body or from a fresh record's default;
// the developer write changes only what the body names.

#include <string>

#include "log/logger.h"
#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general/settings_check.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

using cp::GeneralCPManager;
using cp::InternalId;

// The answer of a write: the JSON literal null, or the core's refusal of an unknown id (500).
int writeResult(char const* handler, stl::ErrorE result, nlohmann::json& answer)
{
    if (result != stl::ErrorE::Ok) {
        return answerNotFound(handler, 500, answer);
    }
    answer = nullptr;
    return 200;
}

// A number of the right type that the record would hold otherwise than sent (cut to 32 bits, a
// price that becomes infinite): refused with 400 before anything changes.
bool refuseUnreadable(char const* handler, nlohmann::json const& body, nlohmann::json& answer)
{
    std::string const refused = cp::general::refusedSettingsKey(body, cp::general::SettingsCheckE::RangeOnly);
    if (refused.empty()) {
        return false;
    }
    LOG_WARN("HTTP service error [{}] {}", handler, refused);
    answer = {{"status", "invalid_arguments"}};
    return true;
}

// Runs one level's write as one step among the routes that change charging points.
template <typename Write>
int serialisedWrite(char const* handler, nlohmann::json const& body, nlohmann::json& answer, Write const& write)
{
    if (refuseUnreadable(handler, body, answer)) {
        return 400;
    }
    auto const changes = lockChargingPointChanges();
    return write();
}

int userWrite(char const* handler, uint32_t id, nlohmann::json const& body, nlohmann::json& answer)
{
    cp::general::UserConfig settings;
    settings.deserialize(body);
    return writeResult(handler, GeneralCPManager::instance().userSetConfig(InternalId(id), settings), answer);
}

// A board runs with, and saves, its own maximum and default power, phases and zone: the
// technician's new ones reach it as an update of them does, or the board's next save would bring
// its old maximum back into the entry the next start reads.
void passBoardKeys(char const* handler, uint32_t id, cp::general::ServiceConfig const& settings)
{
    cp::ICPFactory* const boards = cp::CPFactoryRegistry::instance().getFactory(cp::VendorE::Morvalex);
    if (boards == nullptr || !boards->exists(InternalId(id))) {
        return;
    }
    stl::String const& mode = settings.charging_mode.get();
    nlohmann::json const keys = {
        {"charging_power_max", settings.charging_power_max.get()},
        {"charging_power_default", settings.charging_power_default.get()},
        {"phase_count", settings.phase_count.get()},
        {"charging_mode", std::string(mode.c_str(), mode.length())},
        {"led_zone_index", encodeLedZoneIndex(settings.led_zone_index.get())},
    };
    stl::ErrorE const result = boards->update(InternalId(id), keys, cp::PrivilegesE::Service);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("HTTP service error [{}] The board of CP {} did not take the new limits: {}", handler, id,
                 stlErrorToString(result));
    }
}

// A connector number that another charging point already uses: 409 with the smallest free one.
// Only a non-zero unsigned "connector_id" is looked at.
bool connectorTaken(uint32_t id, nlohmann::json const& body, nlohmann::json& answer)
{
    auto const it = body.find("connector_id");
    if (it == body.end() || !it->is_number_unsigned()) {
        return false;
    }
    uint32_t const connector = static_cast<uint32_t>(it->get<uint64_t>());
    if (connector == 0) {
        return false;
    }
    GeneralCPManager& core = GeneralCPManager::instance();
    stl::Optional<InternalId> const holder = core.findByConnectorId(connector);
    if (!holder.hasValue() || holder->value() == id) {
        return false;
    }
    std::string const text = "connector_id " + std::to_string(connector) + " is already used by CP " +
                             std::string(holder->toString().c_str());
    LOG_WARN("Developer config-set rejected: {}", text);
    answer = {{"status", "invalid_arguments"},
              {"error", text},
              {"proposed_connector_id", core.firstFreeConnectorId()}};
    return true;
}

int developerWrite(char const* handler, uint32_t id, nlohmann::json const& body, nlohmann::json& answer)
{
    if (connectorTaken(id, body, answer)) {
        return 409;
    }

    GeneralCPManager& core = GeneralCPManager::instance();
    cp::general::DeveloperConfig settings;
    if (core.developerGetConfig(InternalId(id), settings) != stl::ErrorE::Ok) {
        LOG_WARN("HTTP service error [{}] CP not found: {}", handler, "NotFound");
        answer = {{"status", "resource_not_found"}};
        return 404;
    }
    settings.deserialize(body);
    int const status =
        writeResult(handler, core.developerSetConfig(InternalId(id), settings, &body), answer);
    cp::simulator::SimulatorManager& simulator = cp::simulator::SimulatorManager::instance();
    if (status == 200 && simulator.exists(InternalId(id))) {
        simulator.syncConfig(InternalId(id));
    }
    return status;
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleUserCPConfigSet(httplib::Request const& req, httplib::Response& res)
{
    static char const kHandler[] = "handleUserCPConfigSet";
    serveCPRequest(req, res, IdCheckE::Silent, kHandler,
                   [](uint32_t id, nlohmann::json const& body, nlohmann::json& answer) {
                       return serialisedWrite(kHandler, body, answer,
                                              [&] { return userWrite(kHandler, id, body, answer); });
                   });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGeneralUserCPConfigSet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    static char const kHandler[] = "handleGeneralUserCPConfigSet";
    serveCPRequest(req, res, IdCheckE::Logged, kHandler,
                   [](uint32_t id, nlohmann::json const& body, nlohmann::json& answer) {
                       return serialisedWrite(kHandler, body, answer,
                                              [&] { return userWrite(kHandler, id, body, answer); });
                   });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleServiceCPConfigSet(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    static char const kHandler[] = "handleServiceCPConfigSet";
    serveCPRequest(req, res, IdCheckE::Logged, kHandler,
                   [](uint32_t id, nlohmann::json const& body, nlohmann::json& answer) {
                       return serialisedWrite(kHandler, body, answer, [&] {
                           cp::general::ServiceConfig settings;
                           settings.deserialize(body);
                           int const status = writeResult(
                               kHandler, GeneralCPManager::instance().serviceSetConfig(InternalId(id), settings),
                               answer);
                           if (status == 200) {
                               passBoardKeys(kHandler, id, settings);
                           }
                           return status;
                       });
                   });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeveloperCPConfigSet(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    static char const kHandler[] = "handleDeveloperCPConfigSet";
    serveCPRequest(req, res, IdCheckE::Logged, kHandler,
                   [](uint32_t id, nlohmann::json const& body, nlohmann::json& answer) {
                       return serialisedWrite(kHandler, body, answer,
                                              [&] { return developerWrite(kHandler, id, body, answer); });
                   });
}

} // namespace qelt::http
