// Which charging points the station has, and what one of them can deliver.

#include <exception>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/cp_endpoint_support.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

using cp::GeneralCPManager;
using cp::InternalId;

void serveList(httplib::Request const& req, httplib::Response& res, char const* handler)
{
    printRequest(req);
    nlohmann::json answer;
    int status = 200;
    try {
        answer = GeneralCPManager::instance().list().serialize();
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        answer = {{"status", "general_error"}};
        status = 500;
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", handler);
        answer = {{"status", "general_error"}};
        status = 500;
    }
    writeJson(res, status, answer);
    printRequestEnd(req);
}

void serveInfo(httplib::Request const& req, httplib::Response& res, IdCheckE check, char const* handler)
{
    serveCPRequest(req, res, check, handler, [handler](uint32_t id, nlohmann::json const&, nlohmann::json& answer) {
        cp::general::GeneralInfo info;
        if (GeneralCPManager::instance().userGetInfo(InternalId(id), info) != stl::ErrorE::Ok) {
            return answerNotFound(handler, 404, answer);
        }
        answer = info.serialize();
        answer["internal_id"] = id;
        return 200;
    });
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleCPListGet(httplib::Request const& req, httplib::Response& res)
{
    serveList(req, res, "handleCPListGet");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGeneralCPListGet(httplib::Request const& req, httplib::Response& res)
{
    serveList(req, res, "handleGeneralCPListGet");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleUserCPInfoGet(httplib::Request const& req, httplib::Response& res)
{
    serveInfo(req, res, IdCheckE::Silent, "handleUserCPInfoGet");
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGeneralCPInfoGet(httplib::Request const& req, httplib::Response& res)
{
    serveInfo(req, res, IdCheckE::Logged, "handleGeneralCPInfoGet");
}

} // namespace qelt::http
