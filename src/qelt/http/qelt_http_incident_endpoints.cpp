// The incidents the station holds for its operator, and incidents that a local client (the web
// interface, a service tool) reports by name.

#include <cstddef>
#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/http/endpoint_guard.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/incident/incident_reporter.h"

namespace qelt::http {

namespace {

using nlohmann::json;

// Longest texts a client may report [bytes]: every incident travels to the operator and is
// kept in the spool, so one request must not grow them without bound.
constexpr std::size_t kMaxKeyLength = 128;
constexpr std::size_t kMaxTypeLength = 64;
constexpr std::size_t kMaxMessageLength = 4096;

// The string under `key`, empty when absent; a value of another kind throws the type error.
std::string textOrEmpty(json const& body, char const* key)
{
    auto const it = body.find(key);
    return it == body.end() ? std::string() : it->get<std::string>();
}

void answerInvalid(httplib::Response& res, char const* error)
{
    writeJson(res, 400, {{"success", false}, {"error", error}, {"status", "invalid_arguments"}});
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleIncidentsGet(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        json list = json::array();
        if (incident::IncidentReporter const* reporter = incident::instanceSlot()) {
            for (incident::Incident const& held : reporter->snapshot()) {
                list.push_back({
                    {"key", held.key},
                    {"type", held.type},
                    {"last_message", held.message},
                    {"count", held.count_delta},
                    {"first_ts_utc", held.first_ts_utc},
                    {"last_ts_utc", held.last_ts_utc},
                });
            }
        }
        writeJson(res, 200, list);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleIncidentReport(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        if (!body.is_object()) {
            // Read as the library reads a key of a non-object, so the answer names the same fault.
            (void)body.at("key");
        }
        std::string const key = textOrEmpty(body, "key");
        std::string const type = textOrEmpty(body, "type");
        std::string const message = textOrEmpty(body, "message");
        if (key.empty()) {
            answerInvalid(res, "Missing key");
        } else if (key.size() > kMaxKeyLength) {
            answerInvalid(res, "Key too long");
        } else if (type.size() > kMaxTypeLength) {
            answerInvalid(res, "Type too long");
        } else if (message.size() > kMaxMessageLength) {
            answerInvalid(res, "Message too long");
        } else {
            if (incident::IncidentReporter* reporter = incident::instanceSlot()) {
                reporter->report(key, type, message);
            }
            writeJson(res, 200, {{"status", "ok"}});
        }
    } catch (std::exception const& e) {
        // A body the client got wrong: answered, and no fault of the station to report onwards.
        LOG_WARN("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, {{"success", false}, {"error", e.what()}, {"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"success", false}, {"error", "Unknown error"}, {"status", "general_error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
