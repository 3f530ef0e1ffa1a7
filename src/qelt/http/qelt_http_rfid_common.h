#pragma once
// What the RFID handlers share: the request banners around a handler body whose exceptions end in
// 500 {"status":"general_error"}, and the logged refusal.

#include <exception>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/http/http_request.h"

namespace qelt::http::rfid_endpoints {

// A refused request: logged as a warning with its place in the handler and the reason.
template <typename Reason>
void refuse(httplib::Response& res, int line, Reason const& reason, int status, nlohmann::json const& body)
{
    LOG_WARN("HTTP service error [{}] {}", line, reason);
    writeJson(res, status, body);
}

// Runs `body` between the request banners. A body that is not JSON (or nested too deeply) is the
// client's fault, answered `jsonStatus` and logged as a warning; any other exception is a fault of
// the station, answered 500 and logged as an error. Both answers are {"status":"general_error"}.
template <typename Body>
void guarded(httplib::Request const& req, httplib::Response& res, Body&& body, int jsonStatus = 500,
             char const* what = "Exception caught")
{
    printRequest(req);
    try {
        body();
    } catch (nlohmann::json::exception const& e) {
        LOG_WARN("{} on line {}: {}", what, __LINE__, e.what());
        writeJson(res, jsonStatus, {{"status", "general_error"}});
    } catch (BodyTooDeep const& e) {
        LOG_WARN("{} on line {}: {}", what, __LINE__, e.what());
        writeJson(res, jsonStatus, {{"status", "general_error"}});
    } catch (std::exception const& e) {
        LOG_ERROR("{} on line {}: {}", what, __LINE__, e.what());
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http::rfid_endpoints
