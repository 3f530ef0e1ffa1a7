// The OCPP service of one version by hand: a check of connection settings (no traffic), start,
// stop and state. The settings are never changed here; a start of a version other than the
// configured one is refused, so it cannot take the configured service down.

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/http/http_request.h"
#include "qelt/http/protocols_settings.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/ocpp/ocpp_service_manager.h"
#include "qelt/protocol/protocol_proxy_manager.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using protocol::ProtocolConnectionStatusE;
using protocol::ProtocolProxyManager;
using protocol::ProtocolTypeE;

// "version" of an optional JSON body; "1.6" when the body is missing, no JSON, no object or its
// "version" is no text.
std::string requestedVersion(std::string const& body)
{
    json const parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return "1.6";
    }
    auto const it = parsed.find("version");
    return it != parsed.end() && it->is_string() ? it->get<std::string>() : "1.6";
}

std::string configuredVersion()
{
    json const settings = loadProtocolsConfig();
    json const ocpp = settings.value("ocpp", json::object());
    if (!ocpp.is_object()) {
        return "1.6";
    }
    auto const it = ocpp.find("version");
    return it != ocpp.end() && it->is_string() ? it->get<std::string>() : "1.6";
}

char const* statusWord(ProtocolConnectionStatusE status)
{
    switch (status) {
    case ProtocolConnectionStatusE::Connecting: return "Connecting";
    case ProtocolConnectionStatusE::Connected: return "Connected";
    case ProtocolConnectionStatusE::Rejected: return "Rejected";
    case ProtocolConnectionStatusE::Error: return "Error";
    case ProtocolConnectionStatusE::Disconnected: break;
    }
    return "Disconnected";
}

template <typename T>
T valueOr(json const& body, char const* key, T fallback, bool (json::*kind)() const noexcept)
{
    if (!body.is_object()) {
        return fallback;
    }
    auto const it = body.find(key);
    return it != body.end() && ((*it).*kind)() ? it->get<T>() : fallback;
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleOcppTest(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        std::string const url = valueOr<std::string>(body, "server_url", "", &json::is_string);
        std::string const station = valueOr<std::string>(body, "station_id", "", &json::is_string);
        std::string const version = valueOr<std::string>(body, "version", "1.6", &json::is_string);
        // A negative or fractional time-out is no time-out: the default then.
        uint32_t const timeout = valueOr<uint32_t>(body, "timeout", 10000, &json::is_number_unsigned);
        json answer = ProtocolProxyManager::instance().testConnection(
            OcppServiceManager::typeFor(stl::String(version.c_str())), stl::String(url.c_str()),
            stl::String(station.c_str()), timeout);
        answer["version"] = version;
        writeJson(res, 200, answer);
    } catch (json::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 400, {{"success", false}, {"message", "Invalid request format"}});
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, {{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleOcppStart(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    std::string const version = requestedVersion(req.body);
    ProtocolTypeE const type = OcppServiceManager::typeFor(stl::String(version.c_str()));
    std::string const configured = configuredVersion();
    bool started = false;
    if (OcppServiceManager::typeFor(stl::String(configured.c_str())) != type) {
        LOG_WARN("[OCPP] Start of version {} refused: the settings name version {}", version, configured);
    } else {
        started = ProtocolProxyManager::instance().startService(type);
    }
    if (started) {
        writeJson(res, 200, {{"success", true}, {"message", "OCPP service started"}, {"version", version}});
    } else {
        writeJson(res, 500, {{"success", false}, {"message", "Failed to start OCPP service"}, {"version", version}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleOcppStop(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    std::string const version = requestedVersion(req.body);
    ProtocolProxyManager::instance().stopService(OcppServiceManager::typeFor(stl::String(version.c_str())));
    writeJson(res, 200, {{"success", true}, {"message", "OCPP service stopped"}, {"version", version}});
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleOcppStatus(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    std::string const version = req.has_param("version") ? req.get_param_value("version") : "1.6";
    stl::String const selected(version.c_str());
    ProtocolConnectionStatusE const status = OcppServiceManager::connectionStatus(selected);
    writeJson(res, 200,
              {{"running", OcppServiceManager::running(selected)},
               {"connection_status", statusWord(status)},
               {"connected", status == ProtocolConnectionStatusE::Connected},
               {"version", version}});
    printRequestEnd(req);
}

} // namespace qelt::http
