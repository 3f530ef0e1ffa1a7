#include "qelt/http/cp_endpoint_support.h"

#include <exception>

#include "log/logger.h"
#include "qelt/http/http_request.h"

namespace qelt::http {

stl::Optional<uint32_t> selectCP(nlohmann::json const& body, IdCheckE check, char const* handler,
                                 nlohmann::json& answer, int& status)
{
    auto const it = body.is_object() ? body.find("internal_id") : body.end();
    bool const missing = !body.is_object() || it == body.end();
    stl::Optional<uint32_t> id;
    if (!missing) {
        id = parseInternalId(*it);
    }
    if (id.hasValue()) {
        return id;
    }
    if (check == IdCheckE::Logged) {
        if (missing || it->is_null()) {
            LOG_WARN("HTTP service error [{}] Missing or null internal_id", handler);
        } else {
            LOG_WARN("HTTP service error [{}] Invalid internal_id format", handler);
        }
    }
    answer = {{"status", "invalid_arguments"}};
    status = 400;
    return id;
}

int answerNotFound(char const* handler, int status, nlohmann::json& answer)
{
    LOG_WARN("HTTP service error [{}] {}", handler, "NotFound");
    answer = {{"status", "resource_not_found"}};
    return status;
}

std::unique_lock<stl::Mutex> lockChargingPointChanges()
{
    // Never destroyed: a request thread may still end after static objects are gone.
    static stl::Mutex* const changes = new stl::Mutex(stl::String("HTTP.chargingPointChanges"));
    return std::unique_lock<stl::Mutex>(*changes);
}

void serveCPRequest(httplib::Request const& req, httplib::Response& res, IdCheckE check, char const* handler,
                    CPStep const& step)
{
    printRequest(req);
    nlohmann::json answer; // null until a step fills it
    int status = 200;
    try {
        nlohmann::json const body = parseBody(req.body);
        stl::Optional<uint32_t> const id = selectCP(body, check, handler, answer, status);
        if (id.hasValue()) {
            status = step(*id, body, answer);
        }
    } catch (nlohmann::json::exception const& e) {
        // A body the client got wrong (not JSON, a value of the wrong type) is no fault of the
        // station: a warning, not an error line that would reach the operator.
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        answer["status"] = "general_error";
        status = 500;
    } catch (BodyTooDeep const& e) {
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        answer["status"] = "general_error";
        status = 500;
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        answer["status"] = "general_error";
        status = 500;
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", handler);
        answer["status"] = "general_error";
        status = 500;
    }
    writeJson(res, status, answer);
    printRequestEnd(req);
}

} // namespace qelt::http
