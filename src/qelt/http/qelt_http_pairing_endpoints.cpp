// The pairing window in which the operator's cloud service accepts the station into an account,
// and the remote-support settings ("support" section).
//
// The pairing code is a secret: it is in the answers of "/pairing/start" and "/pairing/status"
// only, never in a log line (the server's response logging leaves those two answers out).

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/device/device_types.h"
#include "qelt/http/endpoint_guard.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"

namespace qelt::http {

namespace {

using nlohmann::json;

json text(stl::String const& value)
{
    return std::string(value.c_str(), value.size());
}

// Read in this order: the status read closes an expired window, which the last response then
// shows.
json pairingAnswer()
{
    DeviceManager& device = DeviceManager::instance();
    json answer = json::object();
    answer["pairing_code"] = text(device.pairingCode());
    answer["status"] = text(device::pairingStatusToString(device.pairingStatus()));
    answer["last_response"] = text(device::pairingResponseToString(device.lastPairingResponse()));
    answer["remaining_time_sec"] = device.pairingRemaining().value();
    return answer;
}

// The "server_address" a station shows before one was set: the generated section's.
std::string defaultSupportServer()
{
    json const defaults = config::defaultSection("support");
    auto const it = defaults.find("server_address");
    return it != defaults.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handlePairingStart(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        DeviceManager::instance().pairingStart();
        writeJson(res, 200, pairingAnswer());
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handlePairingStop(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        DeviceManager::instance().pairingStop();
        writeJson(res, 200, json());
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handlePairingStatus(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] { writeJson(res, 200, pairingAnswer()); });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleSupportConfigGet(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        std::string const server = defaultSupportServer();
        json answer;
        {
            ConfigManager::SectionView const support = ConfigManager::instance().view("support");
            json const& section = *support;
            // A stored value of another kind throws the type error (answered 500).
            auto read = [&section](char const* key, json const& fallback) {
                auto const it = section.is_object() ? section.find(key) : section.end();
                return section.is_object() && it != section.end() ? *it : fallback;
            };
            // Remote support stays off until someone allows it.
            answer["allow_remote_support"] = read("allow_remote_support", false).get<bool>();
            answer["server_address"] = read("server_address", server).get<std::string>();
            answer["server_public_key"] = read("server_public_key", "").get<std::string>();
        }
        writeJson(res, 200, answer);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleSupportConfigSet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        // Every value is checked before any is written: a wrong kind changes nothing.
        json change = json::object();
        if (body.is_object()) {
            if (auto const it = body.find("allow_remote_support"); it != body.end()) {
                change["allow_remote_support"] = it->get<bool>();
            }
            for (char const* key : {"server_address", "server_public_key"}) {
                if (auto const it = body.find(key); it != body.end()) {
                    change[key] = it->get<std::string>();
                }
            }
        }
        stl::ErrorE saved = stl::ErrorE::Ok;
        {
            ConfigManager::SectionEdit support = ConfigManager::instance().edit("support");
            json const before = *support;
            if (!support->is_object()) {
                *support = json::object();
            }
            for (auto const& item : change.items()) {
                (*support)[item.key()] = item.value();
            }
            saved = support.save();
            if (saved != stl::ErrorE::Ok) {
                // Memory stays as the file is, so a later save of another section does not
                // write this change after all.
                *support = before;
            }
        }
        if (saved == stl::ErrorE::Ok) {
            writeJson(res, 200, {{"success", true}, {"message", "Support config saved"}});
        } else {
            LOG_WARN("Support config save error: {}", stlErrorToString(saved));
            writeJson(res, 500, {{"success", false}, {"message", "Support config could not be saved"}});
        }
    } catch (json::parse_error const&) {
        // The parser's text quotes the body, which may hold key material: not logged.
        LOG_WARN("Support config save error: request body is not valid JSON");
        writeJson(res, 500, {{"success", false}, {"message", "Request body is not valid JSON"}});
    } catch (std::exception const& e) {
        LOG_WARN("Support config save error: {}", e.what());
        writeJson(res, 500, {{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
