// The station's link to the operator's cloud: its state, a start and stop by hand, and the switch
// "cloud_stream"."enabled" (shown as "qelt_info_communication"; missing counts as on). The service
// itself starts with the station whatever the switch says, so an off switch holds until the next
// start of the process.

#include <exception>
#include <stdexcept>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/network/qelt_service.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using network::QELTService;

constexpr char kSwitchKey[] = "qelt_info_communication";

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleCloudConnectionStatus(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    writeJson(res, 200,
              {{"status", QELTService::cloudConnectionStatusString()}, {"running", QELTService::isCloudServiceRunning()}});
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleCloudServiceStart(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    if (QELTService::startCloudService()) {
        writeJson(res, 200, {{"success", true}, {"message", "Cloud service started"}});
    } else {
        writeJson(res, 500, {{"success", false}, {"message", "Failed to start cloud service"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleCloudServiceStop(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    QELTService::stopCloudService();
    writeJson(res, 200, {{"success", true}, {"message", "Cloud service stopped"}});
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleCloudConfigGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    bool enabled = true;
    try {
        json const section = ConfigManager::instance().getSection("cloud_stream");
        if (section.is_object()) {
            auto const it = section.find("enabled");
            if (it != section.end() && it->is_boolean()) {
                enabled = it->get<bool>();
            }
        }
    } catch (std::exception const&) {
        enabled = true;
    }
    writeJson(res, 200, {{kSwitchKey, enabled}});
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleCloudConfigSet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    bool enabled = true;
    try {
        json const body = parseBody(req.body);
        if (!body.is_object()) {
            throw std::invalid_argument("request body must be a JSON object");
        }
        auto const it = body.find(kSwitchKey);
        if (it != body.end()) {
            if (!it->is_boolean()) {
                throw std::invalid_argument(std::string("\"") + kSwitchKey + "\" must be a boolean");
            }
            enabled = it->get<bool>();
        }
    } catch (nlohmann::json::parse_error const&) {
        // The parser's text quotes the body, and answers reach the debug log: a fixed text instead.
        LOG_WARN("Cloud config: request refused, the switch is unchanged");
        writeJson(res, 500, {{"success", false}, {"error", "request body is not valid JSON"}});
        printRequestEnd(req);
        return;
    } catch (std::exception const& e) {
        LOG_WARN("Cloud config: request refused, the switch is unchanged");
        writeJson(res, 500, {{"success", false}, {"error", e.what()}});
        printRequestEnd(req);
        return;
    }

    bool saved = false;
    {
        auto section = ConfigManager::instance().edit("cloud_stream");
        json const previous = *section;
        if (!section->is_object()) {
            *section = json::object();
        }
        (*section)["enabled"] = enabled;
        saved = section.save() == stl::ErrorE::Ok;
        if (!saved) {
            // Memory goes back to what the file still holds.
            *section = previous;
        }
    }
    if (!saved) {
        LOG_ERROR("Cloud config: failed to save the cloud communication switch");
        writeJson(res, 500, {{"success", false}, {"error", "Failed to save configuration"}});
        printRequestEnd(req);
        return;
    }
    LOG_INFO("Cloud communication switched {}", enabled ? "on" : "off");
    QELTService::stopCloudService();
    if (enabled) {
        // A failed start shows in GET /cloud/status, not here.
        QELTService::startCloudService();
    }
    writeJson(res, 200, {{"success", true}, {kSwitchKey, enabled}});
    printRequestEnd(req);
}

} // namespace qelt::http
