// Multi-station coordination over the API: its status, the master and discovery switches,
// starting and stopping it, and the whole group settings section (the group key accepted, never
// shown).

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/coordination/display/display_sync_manager.h"
#include "qelt/coordination/group_limit/group_current_limit_manager.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/sync/sync_file_manager.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/device/device_group_config.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_device_info.h"

namespace qelt::http {

using nlohmann::json;

void QELTHTTPService::QELTHTTPServiceImpl::handleCoordinationStatusGet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    printRequest(req);
    json body = json::object();
    try {
        body["coordination"] = coordination::StationCoordinationService::instance().getStatus();
        body["display_sync"] = coordination::DisplaySyncManager::instance().getStatus();
        writeJson(res, 200, body);
    } catch (std::exception const& e) {
        LOG_WARN("Coordination status error: {}", e.what());
        body["error"] = e.what();
        writeJson(res, 500, body);
    } catch (...) {
        LOG_WARN("Coordination status error [{}]", __LINE__);
        body["error"] = "Unknown error";
        writeJson(res, 500, body);
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleCoordinationConfigSet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    printRequest(req);
    try {
        json const request = parseBody(req.body);
        DeviceManager& device = DeviceManager::instance();
        DeviceGroupConfig config = device.groupConfig();
        for (auto [key, field] : {std::pair<char const*, stl::Parameter<bool>*>{"is_master", &config.is_master},
                                  std::pair<char const*, stl::Parameter<bool>*>{"discovery_enabled",
                                                                                &config.discovery_enabled}}) {
            if (request.is_object() && request.contains(key) && request.at(key).is_boolean()) {
                field->set(request.at(key).get<bool>());
            }
        }
        stl::ErrorE const saved = device.groupConfigure(config);
        if (saved != stl::ErrorE::Ok) {
            LOG_WARN("Coordination config error [{}] {}", __LINE__, stlErrorToString(saved));
            writeJson(res, 500, json{{"success", false}, {"error", "Failed to save configuration"}});
        } else {
            DeviceGroupConfig const stored = device.groupConfig();
            coordination::StationCoordinationService::instance().updateConfig(stored);
            writeJson(res, 200, json{{"success", true}, {"config", stored.serialize(false)}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Coordination config parse error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"error", e.what()}});
    } catch (...) {
        LOG_WARN("Coordination config error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

namespace {

// The process's one sync session manager (made on first use), configured for this station and
// handed to the coordination service.
void attachSyncSessionManager(coordination::StationCoordinationService& service, DeviceGroupConfig const& group,
                              stl::String const& serial)
{
    coordination::SyncSessionManager& sessions = QELTHTTPService::instance().syncSessionManager();
    sessions.setTopologicalGroupId(group.topological_group_id.get());
    sessions.setStationId(serial);
    sessions.setCoordinationService(&service);
    sessions.setMediaDirectory(coordination::SYNC_MEDIA_DIRECTORY);
    service.setSyncSessionManager(&sessions);
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleCoordinationStart(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        coordination::StationCoordinationService& service = coordination::StationCoordinationService::instance();
        if (service.running()) {
            // The service the root service started has no session manager yet: a start asked for
            // over the API still makes it, or sessions could never be opened without a stop first.
            if (QELTHTTPService::instance().findSyncSessionManager() == nullptr) {
                DeviceManager& device = DeviceManager::instance();
                attachSyncSessionManager(service, device.groupConfig(), device.deviceGet().info.serial_number.get());
            }
            writeJson(res, 200,
                      json{{"success", true}, {"message", "Coordination service already running"}, {"running", true}});
        } else {
            DeviceManager& device = DeviceManager::instance();
            DeviceGroupConfig const group = device.groupConfig();
            stl::String const serial = device.deviceGet().info.serial_number.get();
            service.initialize(group);
            service.setStationId(serial);
            attachSyncSessionManager(service, group, serial);
            bool const started = service.start();
            writeJson(res, 200,
                      json{{"success", started},
                           {"message", started ? "Coordination service started" : "Failed to start coordination service"},
                           {"running", service.running()}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Coordination start error: {}", e.what());
        writeJson(res, 200, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Coordination start error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleCoordinationStop(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        coordination::StationCoordinationService& service = coordination::StationCoordinationService::instance();
        service.stop();
        writeJson(res, 200,
                  json{{"success", true}, {"message", "Coordination service stopped"}, {"running", service.running()}});
    } catch (...) {
        LOG_WARN("Coordination stop error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Failed to stop coordination service"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceGroupConfigGet(httplib::Request const& req,
                                                                       httplib::Response& res)
{
    printRequest(req);
    try {
        writeJson(res, 200, DeviceManager::instance().groupConfig().serialize(false));
    } catch (std::exception const& e) {
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, e.what());
        writeJson(res, 500, json{{"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, json{{"status", "general_error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceGroupConfigSet(httplib::Request const& req,
                                                                       httplib::Response& res)
{
    printRequest(req);
    try {
        json const request = parseBody(req.body);
        DeviceManager& device = DeviceManager::instance();
        DeviceGroupConfig config = device.groupConfig();
        stl::ErrorE const merged = config.deserialize(request);
        if (merged != stl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", __LINE__, stlErrorToString(merged));
            writeJson(res, 400, json{{"status", "general_error"}});
        } else {
            stl::ErrorE const saved = device.groupConfigure(config);
            if (saved != stl::ErrorE::Ok) {
                LOG_WARN("HTTP service error [{}] {}", __LINE__, stlErrorToString(saved));
                writeJson(res, 500, json{{"status", "general_error"}});
            } else {
                // Group current limiting keeps the new reserve below its meters from now on.
                coordination::GroupCurrentLimitManager::instance().setTransientReserve(
                    config.transient_reserve_unit.get(), static_cast<float>(config.transient_reserve_value.get()));
                writeJson(res, 200, json());
            }
        }
    } catch (std::exception const&) {
        // The body may carry the group key: the parser's text, which can quote it, is not logged.
        LOG_ERROR("Exception caught on line {}: {}", __LINE__, "the group settings body is not a JSON document");
        writeJson(res, 500, json{{"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
        writeJson(res, 500, json{{"status", "general_error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
