// Reading one charging point's settings at the user, service and developer levels.

#include <string>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/evse_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

using cp::GeneralCPManager;
using cp::InternalId;

// The user view: a fresh record filled by the core, so the fields it does not copy answer their
// defaults.
int readUserView(char const* handler, uint32_t id, nlohmann::json& answer)
{
    cp::general::UserConfig settings;
    if (GeneralCPManager::instance().userGetConfig(InternalId(id), settings) != stl::ErrorE::Ok) {
        return answerNotFound(handler, 404, answer);
    }
    answer = settings.serialize();
    answer["internal_id"] = id;
    return 200;
}

// The back-end's own identity of the hardware: "id" as "evse_id", and its "connector_id" over the
// record's.
void addVendorFacts(uint32_t id, nlohmann::json& answer)
{
    nlohmann::json const vendor = GeneralCPManager::instance().vendorConfigJsonGet(InternalId(id));
    if (!vendor.is_object()) {
        return;
    }
    auto const evse = vendor.find("id");
    if (evse != vendor.end() && !evse->is_null()) {
        answer["evse_id"] = *evse;
    }
    auto const connector = vendor.find("connector_id");
    if (connector != vendor.end() && !connector->is_null()) {
        answer["connector_id"] = *connector;
    }
}

// What a three-phase charging point can really use on this installation, and what its board
// reports of itself. Each comes from its own owner, one after another.
void addDerivedFacts(uint32_t id, nlohmann::json& answer)
{
    std::string mode = answer.value("charging_mode", std::string());
    if (mode == "3-phase" && CurrentLimitManager::instance().powerModel().phaseCount <= 2) {
        mode = "1-phase";
    }
    answer["effective_charging_mode"] = mode;

    EVSEManager& boards = EVSEManager::instance();
    uint32_t const phases = boards.getSupportedPhases(InternalId(id));
    if (phases != 0) {
        answer["supported_phases"] = phases;
    }
    stl::String const info = boards.getEvseInfoJson(InternalId(id));
    if (!info.empty()) {
        // A board's info text that does not parse is left out, not an error of the read.
        try {
            answer["evse_info"] = nlohmann::json::parse(std::string(info.c_str(), info.length()));
        } catch (...) {
        }
    }
    addVendorFacts(id, answer);
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleUserCPConfigGet(httplib::Request const& req, httplib::Response& res)
{
    static char const kHandler[] = "handleUserCPConfigGet";
    serveCPRequest(req, res, IdCheckE::Silent, kHandler,
                   [](uint32_t id, nlohmann::json const&, nlohmann::json& answer) {
                       return readUserView(kHandler, id, answer);
                   });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGeneralUserCPConfigGet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    static char const kHandler[] = "handleGeneralUserCPConfigGet";
    serveCPRequest(req, res, IdCheckE::Logged, kHandler,
                   [](uint32_t id, nlohmann::json const&, nlohmann::json& answer) {
                       int const status = readUserView(kHandler, id, answer);
                       if (status == 200) {
                           addDerivedFacts(id, answer);
                       }
                       return status;
                   });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleServiceCPConfigGet(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    static char const kHandler[] = "handleServiceCPConfigGet";
    serveCPRequest(req, res, IdCheckE::Logged, kHandler,
                   [](uint32_t id, nlohmann::json const&, nlohmann::json& answer) {
                       cp::general::ServiceConfig settings;
                       if (GeneralCPManager::instance().serviceGetConfig(InternalId(id), settings) !=
                           stl::ErrorE::Ok) {
                           return answerNotFound(kHandler, 404, answer);
                       }
                       answer = settings.serialize();
                       answer["internal_id"] = id;
                       return 200;
                   });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeveloperCPConfigGet(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    static char const kHandler[] = "handleDeveloperCPConfigGet";
    serveCPRequest(req, res, IdCheckE::Logged, kHandler,
                   [](uint32_t id, nlohmann::json const&, nlohmann::json& answer) {
                       cp::general::DeveloperConfig settings;
                       if (GeneralCPManager::instance().developerGetConfig(InternalId(id), settings) !=
                           stl::ErrorE::Ok) {
                           return answerNotFound(kHandler, 404, answer);
                       }
                       answer = settings.serialize();
                       answer["internal_id"] = id;
                       addVendorFacts(id, answer);
                       return 200;
                   });
}

} // namespace qelt::http
