// The live status of one charging point, as the core holds it at the moment of the request.

#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

void serveStatus(httplib::Request const& req, httplib::Response& res, IdCheckE check, char const* handler)
{
    serveCPRequest(req, res, check, handler, [handler](uint32_t id, nlohmann::json const&, nlohmann::json& answer) {
        cp::general::GeneralStatus status;
        if (cp::GeneralCPManager::instance().userGetStatus(cp::InternalId(id), status) != stl::ErrorE::Ok) {
            return answerNotFound(handler, 404, answer);
        }
        answer = status.serialize();
        answer["internal_id"] = id;
        return 200;
    });
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleUserCPStatusGet(httplib::Request const& req, httplib::Response& res)
{
    serveStatus(req, res, IdCheckE::Silent, "handleUserCPStatusGet");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGeneralCPStatusGet(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    serveStatus(req, res, IdCheckE::Logged, "handleGeneralCPStatusGet");
}

} // namespace qelt::http
