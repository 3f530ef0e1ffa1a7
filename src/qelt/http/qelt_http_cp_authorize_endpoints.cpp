// Starting and stopping charging on a named charging point. A session started here is the
// station's "remote" one; a stop asked here may end any session, whoever started it.

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

namespace {

using cp::GeneralCPManager;
using cp::InternalId;
namespace common = cp::common;

constexpr char kDefaultToken[] = "api_auth";

// The body's "internal_id". A value that is not a number throws the JSON library's type error,
// answered as every other exception; a number outside 0 .. 2^32 - 1, or one with a fraction, is
// refused rather than cut to its low 32 bits, which would name another charging point.
stl::Optional<uint32_t> readId(nlohmann::json const& value)
{
    if (!value.is_number() && !value.is_boolean()) {
        (void)value.get<uint64_t>();
    }
    return parseInternalId(value);
}

stl::String toText(std::string const& text)
{
    return stl::String(text.c_str(), text.size());
}

nlohmann::json refusedId()
{
    return {{"success", false}, {"error", "Invalid internal_id"}, {"status", "invalid_arguments"}};
}

// The answer of a request that threw. Built apart from the catch handler: clang 14 loses the
// object an initializer-list assignment replaces inside a handler, g++ does not.
nlohmann::json failedAnswer(char const* what)
{
    nlohmann::json failed = {{"success", false}, {"error", what}, {"status", "general_error"}};
    return failed;
}

// The frame of both endpoints: banners, exceptions answered 500 with their text.
template <typename Step>
void serve(httplib::Request const& req, httplib::Response& res, Step const& step)
{
    printRequest(req);
    nlohmann::json answer = nlohmann::json::object();
    int status = 200;
    try {
        status = step(answer);
    } catch (nlohmann::json::exception const& e) {
        // The client's body (not JSON, a key of the wrong type): no fault of the station.
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        answer = failedAnswer(e.what());
        status = 500;
    } catch (BodyTooDeep const& e) {
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        answer = failedAnswer(e.what());
        status = 500;
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        answer = failedAnswer(e.what());
        status = 500;
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        answer = failedAnswer("Unknown error");
        status = 500;
    }
    writeJson(res, status, answer);
    printRequestEnd(req);
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleCPAuthorize(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&req](nlohmann::json& answer) {
        nlohmann::json const body = parseBody(req.body);
        LOG_DEBUG("CP authorize POST received: {}", maskedBody(req.body));
        if (!body.contains("internal_id")) {
            answer = {{"success", false}, {"error", "Missing internal_id"}, {"status", "invalid_arguments"}};
            return 400;
        }
        stl::Optional<uint32_t> const id = readId(body.at("internal_id"));
        std::string const token = body.contains("token") ? body.at("token").get<std::string>() : kDefaultToken;
        if (!id.hasValue()) {
            answer = refusedId();
            return 400;
        }
        stl::ErrorE const result =
            GeneralCPManager::instance().authorize(InternalId(*id), toText(token), common::AuthorizedByE::Remote);
        if (result != stl::ErrorE::Ok) {
            LOG_WARN("Failed to authorize CP {}: {}", *id, stlErrorToString(result));
            answer = {{"success", false},
                      {"error", "Failed to authorize charging point"},
                      {"status", errorToStatusString(result)}};
            return 500;
        }
        LOG_INFO("Charging point authorized - internal_id: {}", *id);
        answer = {{"success", true}, {"message", "Charging point authorized successfully."}, {"internal_id", *id}};
        return 200;
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleCPDeauthorize(httplib::Request const& req, httplib::Response& res)
{
    serve(req, res, [&req](nlohmann::json& answer) {
        nlohmann::json const body = parseBody(req.body);
        LOG_DEBUG("CP deauthorize POST received: {}", maskedBody(req.body));
        GeneralCPManager& core = GeneralCPManager::instance();
        stl::ErrorE result = stl::ErrorE::Ok;
        if (body.contains("internal_id")) {
            stl::Optional<uint32_t> const id = readId(body.at("internal_id"));
            if (!id.hasValue()) {
                answer = refusedId();
                return 400;
            }
            result = core.deauthorize(InternalId(*id), common::AuthorizedByE::Unknown, common::AuthorizedByE::Unknown);
            answer["internal_id"] = *id;
        } else if (body.contains("token")) {
            std::string const token = body.at("token").get<std::string>();
            result = core.deauthorize(toText(token), common::AuthorizedByE::Unknown);
            answer["token"] = token;
        } else {
            answer = {{"success", false}, {"error", "Missing internal_id or token"}, {"status", "invalid_arguments"}};
            return 400;
        }
        if (result != stl::ErrorE::Ok) {
            LOG_WARN("Failed to deauthorize CP: {}", stlErrorToString(result));
            answer["success"] = false;
            answer["error"] = "Failed to deauthorize charging point";
            answer["status"] = errorToStatusString(result);
            return 500;
        }
        LOG_INFO("Charging point deauthorized");
        answer["success"] = true;
        answer["message"] = "Charging point deauthorized successfully.";
        return 200;
    });
}

} // namespace qelt::http
