#pragma once
// One endpoint body between the request banners, with the answer an exception gets.

#include <exception>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/http/http_request.h"

namespace qelt::http {

// Runs `body` after printRequest and before printRequestEnd. An exception answers
// {"status":"general_error"}: with `clientErrorStatus` for a body that does not parse, nests too
// deeply or holds a value of the wrong type or shape (the client's mistake, logged as a warning),
// with 500 for any other (logged as an error).
template <typename Body>
void serveGuarded(httplib::Request const& req, httplib::Response& res, int clientErrorStatus, Body&& body)
{
    printRequest(req);
    try {
        body();
    } catch (nlohmann::json::exception const& e) {
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, clientErrorStatus, {{"status", "general_error"}});
    } catch (std::invalid_argument const& e) {
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, clientErrorStatus, {{"status", "general_error"}});
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, {{"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
