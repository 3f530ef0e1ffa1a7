// The protocol settings with the live state of their services, the status of every protocol
// service, the restart of one, and the two routes that change the settings: merged on a copy,
// saved, then applied protocol by protocol on the apply worker.

#include <exception>
#include <future>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/bounded_task_queue.h"
#include "qelt/http/http_request.h"
#include "qelt/http/protocols_settings.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/ocpp/ocpp_service_manager.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/system/station_stop_request.h"

namespace qelt::http {

namespace {

using nlohmann::json;
using protocol::IProtocolService;
using protocol::ProtocolProxyManager;
using protocol::ProtocolTypeE;

std::string text(stl::String const& value) { return std::string(value.c_str(), value.size()); }

// The configured OCPP version text; "1.6" when absent or not a text.
std::string configuredOcppVersion(json const& settings)
{
    auto const ocpp = settings.find("ocpp");
    if (ocpp == settings.end() || !ocpp->is_object()) {
        return "1.6";
    }
    auto const version = ocpp->find("version");
    return version != ocpp->end() && version->is_string() ? version->get<std::string>() : "1.6";
}

// A parse error's text quotes the body it failed on, which may hold a password: only the
// position is logged.
void logBodyError(int line, json::exception const& e)
{
    if (dynamic_cast<json::parse_error const*>(&e) != nullptr) {
        LOG_ERROR("Exception caught on line {}: request body is no JSON (byte {})", line,
                  static_cast<json::parse_error const&>(e).byte);
    } else {
        LOG_ERROR("Exception caught on line {}: {}", line, e.what());
    }
}

// --- the apply worker ------------------------------------------------------------------------

enum class RouteE { User, Developer };

// One worker thread for every accepted change, in order of acceptance: two changes never start
// and stop the same service at the same time. Made after the singletons it uses, so it is
// destroyed (running what is queued) before them.
BoundedTaskQueue& applyQueue()
{
    static BoundedTaskQueue& queue = [] () -> BoundedTaskQueue& {
        (void)ConfigManager::instance();
        (void)cp::GeneralCPManager::instance();
        (void)ProtocolProxyManager::instance();
        static BoundedTaskQueue instance(1, 64);
        return instance;
    }();
    return queue;
}

bool postedNonLiveKey(json const& posted)
{
    if (!posted.is_object()) {
        return false;
    }
    for (auto const& item : posted.items()) {
        if (item.key() != "enabled" && item.key() != "connected") {
            return true;
        }
    }
    return false;
}

void applyProtocol(json const& merged, json const& body, char const* name, ProtocolTypeE type, RouteE route)
{
    if (!body.contains(name)) {
        return;
    }
    try {
        bool enabled = false;
        json const& section = merged.at(name);
        if (section.is_object() && section.contains("enabled")) {
            enabled = section.at("enabled").get<bool>();
        }
        ProtocolProxyManager& registry = ProtocolProxyManager::instance();
        IProtocolService* const service = registry.getService(type);
        bool const running = service != nullptr && service->running();
        if (running && !enabled) {
            LOG_INFO("[Protocols] {} disabled, stopping service", name);
            registry.stopService(type);
        } else if (running && enabled) {
            if (postedNonLiveKey(body.at(name))) {
                LOG_INFO(route == RouteE::User ? "[Protocols] {} config changed, applying"
                                               : "[Protocols] {} config changed, restarting service",
                         name);
                registry.applyConfig(type, section);
            }
        } else if (enabled) {
            LOG_INFO("[Protocols] {} enabled, starting service", name);
            registry.startService(type);
        }
    } catch (std::exception const& e) {
        LOG_ERROR("[Protocols] Failed to apply {} config: {}", name, e.what());
    } catch (...) {
        LOG_ERROR("[Protocols] Failed to apply {} config: unknown error", name);
    }
}

void applyOcpp(json const& merged, json const& body, RouteE route)
{
    if (!body.contains("ocpp") || !merged.contains("ocpp")) {
        return;
    }
    try {
        json const& ocpp = merged.at("ocpp");
        bool enabled = false;
        std::string version = "1.6";
        if (ocpp.is_object()) {
            if (ocpp.contains("enabled")) {
                enabled = ocpp.at("enabled").get<bool>();
            }
            if (ocpp.contains("version")) {
                version = ocpp.at("version").get<std::string>();
            }
        }
        ProtocolTypeE const target = OcppServiceManager::typeFor(stl::String(version.c_str()));
        ProtocolTypeE const other = target == ProtocolTypeE::Ocpp201 ? ProtocolTypeE::Ocpp16 : ProtocolTypeE::Ocpp201;
        ProtocolProxyManager& registry = ProtocolProxyManager::instance();
        if (route == RouteE::Developer) {
            IProtocolService* const running = registry.getService(other);
            if (running != nullptr && running->running()) {
                LOG_WARN("[Protocols] OCPP version switch requires restart (shared LWS context)");
                // The station stops in order, as on a stop signal; the supervisor starts it again
                // on the saved version.
                if (!system::requestStationStop(system::StationStopReasonE::SoftReset)) {
                    LOG_WARN("[Protocols] No station stop available: the OCPP version switch takes effect at the "
                             "next start");
                }
                return;
            }
        }
        IProtocolService* const service = registry.getService(target);
        bool const running = service != nullptr && service->running();
        if (!enabled && running) {
            LOG_INFO("[Protocols] OCPP disabled, stopping service");
            registry.stopService(target);
        } else if (enabled && running) {
            LOG_INFO(route == RouteE::User ? "[Protocols] OCPP config changed, applying"
                                           : "[Protocols] OCPP config changed, restarting service");
            registry.applyConfig(target, ocpp);
        } else if (enabled) {
            LOG_INFO("[Protocols] OCPP enabled, starting service");
            registry.startService(target);
        }
    } catch (std::exception const& e) {
        LOG_ERROR("[Protocols] Failed to apply OCPP config: {}", e.what());
    } catch (...) {
        LOG_ERROR("[Protocols] Failed to apply OCPP config: unknown error");
    }
}

void applyChange(json const& merged, json const& body, RouteE route)
{
    applyProtocol(merged, body, "mqtt", ProtocolTypeE::Mqtt, route);
    applyProtocol(merged, body, "modbus_tcp", ProtocolTypeE::ModbusTcp, route);
    applyOcpp(merged, body, route);
}

// --- the merge -------------------------------------------------------------------------------

void copyKeys(json& target, json const& posted, std::initializer_list<char const*> keys)
{
    if (!target.is_object()) {
        target = json::object();
    }
    for (char const* key : keys) {
        auto const it = posted.find(key);
        if (it != posted.end()) {
            target[key] = *it;
        }
    }
}

bool postedTrue(json const& object, char const* key)
{
    auto const it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Copies the posted connection settings of one OCPP version. Certificate paths are set only by the
// certificate routes, which build them from checked names.
void copyConnection(json& ocpp, json const& posted, char const* name)
{
    auto const it = posted.find(name);
    if (it == posted.end() || !it->is_object()) {
        return;
    }
    json& target = ocpp[name];
    if (!target.is_object()) {
        target = json::object();
    }
    for (auto const& item : it->items()) {
        if (item.key() == "ca_cert" || item.key() == "client_cert" || item.key() == "client_key") {
            continue;
        }
        target[item.key()] = item.value();
    }
    if (postedTrue(*it, "insecure_skip_verify")) {
        LOG_WARN("[Protocols] OCPP {}: insecure_skip_verify is on, the central system's certificate is not verified",
                 name);
    }
}

void mergeBody(json& section, json& body, RouteE route)
{
    if (!body.is_object()) {
        body = json::object();
        return;
    }
    if (route == RouteE::User) {
        // A section the user may not change is dropped before the merge, so the worker never sees it.
        json const access = section.value("user_access", json::object());
        for (char const* name : {"modbus_tcp", "mqtt", "ocpp"}) {
            if (body.contains(name) && !postedTrue(access.is_object() ? access : json::object(), name)) {
                body.erase(name);
            }
        }
        body.erase("user_access");
    } else if (body.contains("user_access") && body["user_access"].is_object()) {
        copyKeys(section["user_access"], body["user_access"], {"modbus_tcp", "mqtt", "ocpp"});
    }
    if (body.contains("modbus_tcp") && body["modbus_tcp"].is_object()) {
        copyKeys(section["modbus_tcp"], body["modbus_tcp"], {"enabled"});
    }
    if (body.contains("mqtt") && body["mqtt"].is_object()) {
        json const& posted = body["mqtt"];
        json& mqtt = section["mqtt"];
        copyKeys(mqtt, posted, {"enabled", "broker_address", "port", "username", "topic", "client_id", "use_tls",
                                "insecure_skip_verify"});
        auto const password = posted.find("password");
        // The mask posted back (as GET shows it) keeps the stored password.
        if (password != posted.end() && !(password->is_string() && password->get<std::string>() == kPasswordMask)) {
            mqtt["password"] = *password;
        }
        if (postedTrue(posted, "insecure_skip_verify")) {
            LOG_WARN("[Protocols] MQTT: insecure_skip_verify is on, the broker's certificate is not verified");
        }
    }
    if (body.contains("ocpp") && body["ocpp"].is_object()) {
        json const& posted = body["ocpp"];
        json& ocpp = section["ocpp"];
        copyKeys(ocpp, posted, {"enabled", "version", "station_id", "heartbeat_interval", "ignore_offline_rfid_db"});
        copyConnection(ocpp, posted, "ocpp16");
        copyConnection(ocpp, posted, "ocpp20");
    }
}

void handleChange(httplib::Request const& req, httplib::Response& res, RouteE route)
{
    // The body may carry the MQTT password: the request is logged without it.
    httplib::Request logged;
    logged.method = req.method;
    logged.path = req.path;
    printRequest(logged);
    try {
        json body = parseBody(req.body);
        json merged;
        bool const saved = saveProtocolsConfig([&](json& section) { mergeBody(section, body, route); }, merged);
        if (!saved) {
            writeJson(res, 500, {{"status", "general_error"}});
        } else {
            writeJson(res, 200, {{"success", true}});
            applyQueue().enqueue([merged, body, route] { applyChange(merged, body, route); });
        }
    } catch (json::exception const& e) {
        logBodyError(__LINE__, e);
        writeJson(res, 500, {{"status", "general_error"}});
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, {{"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(logged);
}

bool restartType(std::string const& name, ProtocolTypeE& type)
{
    static struct {
        char const* name;
        ProtocolTypeE type;
    } const names[] = {
        {"cloud_stream", ProtocolTypeE::CloudStream}, {"ocpp16", ProtocolTypeE::Ocpp16},
        {"ocpp201", ProtocolTypeE::Ocpp201},          {"ocpp20", ProtocolTypeE::Ocpp201},
        {"modbus_tcp", ProtocolTypeE::ModbusTcp},     {"mqtt", ProtocolTypeE::Mqtt},
    };
    for (auto const& entry : names) {
        if (name == entry.name) {
            type = entry.type;
            return true;
        }
    }
    return false;
}

} // namespace

void waitForProtocolApply()
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    applyQueue().enqueue([&done] { done.set_value(); });
    finished.wait();
}

void QELTHTTPService::QELTHTTPServiceImpl::handleProtocolsGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    json answer = json::object();
    try {
        answer = loadProtocolsConfig();
        ProtocolProxyManager& registry = ProtocolProxyManager::instance();

        json& modbus = answer["modbus_tcp"];
        if (!modbus.is_object()) {
            modbus = json::object();
        }
        modbus["running"] = false;
        registry.withServiceConst(ProtocolTypeE::ModbusTcp, [&modbus](IProtocolService const& service) {
            modbus["running"] = service.running();
            stl::String const error = service.lastError();
            if (!error.empty()) {
                modbus["last_error"] = text(error);
            }
        });

        ProtocolTypeE const ocppType = OcppServiceManager::typeFor(stl::String(configuredOcppVersion(answer).c_str()));
        json ocppStatus = json::object();
        registry.withServiceConst(ocppType, [&ocppStatus](IProtocolService const& service) {
            ocppStatus = service.statusJson();
        });
        json& ocpp = answer["ocpp"];
        if (!ocpp.is_object()) {
            ocpp = json::object();
        }
        ocpp["running"] = ocppStatus.value("running", false);
        ocpp["connected"] = ocppStatus.value("connected", false);
        ocpp["connection_status"] = ocppStatus.value("connection_status", std::string("Disconnected"));

        json mqttStatus = json::object();
        registry.withServiceConst(ProtocolTypeE::Mqtt, [&mqttStatus](IProtocolService const& service) {
            mqttStatus = service.statusJson();
        });
        json& mqtt = answer["mqtt"];
        if (!mqtt.is_object()) {
            mqtt = json::object();
        }
        if (mqtt.contains("password")) {
            mqtt["password"] = passwordMaskFor(mqtt["password"]);
        }
        mqtt["running"] = mqttStatus.value("running", false);
        mqtt["connection_status"] = mqttStatus.value("connection_status", std::string("Disconnected"));
        if (mqttStatus.contains("last_error") && mqttStatus["last_error"].is_string()) {
            mqtt["last_error"] = mqttStatus["last_error"];
        }
        writeJson(res, 200, answer);
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        // Never the stored password, also not in a partial answer.
        if (answer.is_object() && answer.contains("mqtt") && answer["mqtt"].is_object() &&
            answer["mqtt"].contains("password")) {
            answer["mqtt"]["password"] = passwordMaskFor(answer["mqtt"]["password"]);
        }
        if (!answer.is_object()) {
            answer = json::object();
        }
        answer["status"] = "general_error";
        writeJson(res, 500, answer);
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"status", "general_error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleProtocolsStatus(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    json answer = json::object();
    try {
        answer = ProtocolProxyManager::instance().getStatus();
        json const settings = loadProtocolsConfig();
        json const ocppSettings = settings.value("ocpp", json::object());
        bool enabled = false;
        if (ocppSettings.is_object()) {
            auto const it = ocppSettings.find("enabled");
            enabled = it != ocppSettings.end() && it->is_boolean() && it->get<bool>();
        }
        std::string const version = configuredOcppVersion(settings);
        json ocpp = {{"enabled", enabled}, {"version", version}, {"running", false}, {"connected", false}};
        try {
            stl::String const selected(version.c_str());
            bool const running = OcppServiceManager::running(selected);
            bool const connected =
                OcppServiceManager::connectionStatus(selected) == protocol::ProtocolConnectionStatusE::Connected;
            ocpp["running"] = running;
            ocpp["connected"] = connected;
        } catch (...) {
            // Both stay false; the answer still goes out.
        }
        answer["ocpp"] = ocpp;
        writeJson(res, 200, answer);
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        answer["status"] = "general_error";
        writeJson(res, 500, answer);
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        answer["status"] = "general_error";
        writeJson(res, 500, answer);
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleProtocolRestart(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        auto const posted = body.is_object() ? body.find("type") : body.end();
        bool const shaped = body.is_object() && (posted == body.end() || posted->is_string());
        std::string const name = shaped && posted != body.end() ? posted->get<std::string>() : "";
        ProtocolTypeE type = ProtocolTypeE::CloudStream;
        if (!shaped) {
            writeJson(res, 400, {{"success", false}, {"message", "Invalid JSON request body"}});
        } else if (name.empty()) {
            writeJson(res, 400, {{"success", false}, {"message", "Missing 'type' field"}});
        } else if (!restartType(name, type)) {
            writeJson(res, 400, {{"success", false}, {"message", "Unknown protocol type: " + name}});
        } else {
            ProtocolProxyManager& registry = ProtocolProxyManager::instance();
            bool started = false;
            std::string refusal;
            bool const ocpp = type == ProtocolTypeE::Ocpp16 || type == ProtocolTypeE::Ocpp201;
            std::string const version = configuredOcppVersion(loadProtocolsConfig());
            if (ocpp && OcppServiceManager::typeFor(stl::String(version.c_str())) != type) {
                // Starting this version would first destroy the configured one, which then stays
                // down: the restart is refused and the running service left alone.
                refusal = "OCPP version in the settings is " + version;
                LOG_WARN("[Protocols] Restart of '{}' refused: {}", name, refusal);
            } else {
                registry.stopService(type);
                started = registry.startService(type);
            }
            if (started) {
                writeJson(res, 200,
                          {{"success", true}, {"message", "Protocol '" + name + "' restarted successfully"}});
            } else {
                json answer = {{"success", false}, {"message", "Failed to start protocol '" + name + "'"}};
                if (refusal.empty()) {
                    IProtocolService* const service = registry.getService(type);
                    if (service != nullptr) {
                        refusal = text(service->lastError());
                    }
                }
                if (!refusal.empty()) {
                    answer["last_error"] = refusal;
                }
                writeJson(res, 500, answer);
            }
        }
    } catch (json::exception const& e) {
        logBodyError(__LINE__, e);
        writeJson(res, 400, {{"success", false}, {"message", "Invalid JSON request body"}});
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, {{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, {{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleProtocolsConfigSet(httplib::Request const& req,
                                                                     httplib::Response& res)
{
    handleChange(req, res, RouteE::User);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleProtocolsDeveloperSet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    handleChange(req, res, RouteE::Developer);
}

} // namespace qelt::http
