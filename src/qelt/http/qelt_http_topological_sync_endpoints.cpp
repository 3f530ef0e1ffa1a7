// Topological group sync and display sync over the API: the sync status, broadcasts of the own
// data sets, requests to the group, the enable flags, session pushes to every station of the
// group, and the display state shared with the group.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/coordination/display/display_sync_manager.h"
#include "qelt/coordination/messages/display_sync_messages.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/coordination/topological/topological_sync_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/http/topological_sync_request.h"
#include "stl/time.h"

namespace qelt::http {

using coordination::DisplaySyncManager;
using coordination::StationCoordinationService;
using coordination::SyncDataTypeE;
using coordination::SyncSessionManager;
using coordination::TopologicalGroupSyncManager;
using nlohmann::json;

namespace {

constexpr int64_t kDefaultTimeoutPerStationSec = 60;

std::string text(stl::String const& value) { return std::string(value.c_str(), value.length()); }

// A boolean member, or `fallback` when absent or of another kind.
bool flagOr(json const& body, char const* key, bool fallback)
{
    if (!body.is_object()) {
        return fallback;
    }
    auto const found = body.find(key);
    return found != body.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

json const* member(json const& body, char const* key)
{
    if (!body.is_object()) {
        return nullptr;
    }
    auto const found = body.find(key);
    return found == body.end() ? nullptr : &*found;
}

} // namespace

std::vector<SyncDataTypeE> readSyncDataTypes(json const& list)
{
    std::vector<SyncDataTypeE> types;
    if (!list.is_array()) {
        return types;
    }
    for (json const& element : list) {
        if (!element.is_string()) {
            continue;
        }
        std::string const& name = element.get_ref<std::string const&>();
        SyncDataTypeE const type = coordination::stringToSyncDataType(stl::String(name.c_str(), name.size()));
        if (type != SyncDataTypeE::NONE) {
            types.push_back(type);
        }
    }
    return types;
}

uint32_t syncTimeoutPerStationMs(json const& body)
{
    int64_t seconds = kDefaultTimeoutPerStationSec;
    json const* const given = member(body, "timeout_per_station_sec");
    if (given != nullptr && given->is_number()) {
        constexpr int64_t low = std::numeric_limits<int32_t>::min();
        constexpr int64_t high = std::numeric_limits<int32_t>::max();
        if (given->is_number_unsigned()) {
            uint64_t const value = given->get<uint64_t>();
            seconds = value > static_cast<uint64_t>(high) ? high : static_cast<int64_t>(value);
        } else if (given->is_number_integer()) {
            seconds = std::clamp<int64_t>(given->get<int64_t>(), low, high);
        } else {
            double const value = std::trunc(given->get<double>());
            seconds = value <= static_cast<double>(low)    ? low
                      : value >= static_cast<double>(high) ? high
                                                           : static_cast<int64_t>(value);
        }
    }
    // At most 2^31 s times 1000: well inside 64 bits.
    int64_t const ms = seconds * 1000;
    return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, std::numeric_limits<uint32_t>::max()));
}

void QELTHTTPService::QELTHTTPServiceImpl::handleTopologicalSyncStatus(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    printRequest(req);
    try {
        json body = TopologicalGroupSyncManager::instance().getStatus();
        // "active_session" joins the body only where coordination start made a sync session
        // manager.
        SyncSessionManager* const sessions = StationCoordinationService::instance().syncSessionManager();
        if (sessions != nullptr) {
            SyncSessionManager::SessionStatus const status = sessions->getStatus();
            body["active_session"] = json{{"active", status.active},
                                          {"is_initiator", status.is_initiator},
                                          {"peer_ip", text(status.peer)},
                                          {"progress", status.progress},
                                          {"current_item", text(status.current_item)},
                                          {"items_completed", status.items_completed},
                                          {"items_total", status.items_total},
                                          {"files_completed", status.files_completed},
                                          {"files_total", status.files_total},
                                          {"bytes_transferred", status.bytes_transferred},
                                          {"bytes_total", status.bytes_total}};
        }
        writeJson(res, 200, body);
    } catch (std::exception const& e) {
        LOG_WARN("Topological sync status error: {}", e.what());
        writeJson(res, 500, json{{"error", e.what()}});
    } catch (...) {
        LOG_WARN("Topological sync status error [{}]", __LINE__);
        writeJson(res, 500, json{{"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleTopologicalSyncBroadcast(httplib::Request const& req,
                                                                           httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        json const* const list = member(body, "data_types");
        if (list == nullptr || !list->is_array()) {
            writeJson(res, 400,
                      json{{"success", false},
                           {"error", "Missing 'data_types' field (must be a non-empty array of strings)"}});
        } else if (readSyncDataTypes(*list).empty()) {
            writeJson(res, 400, json{{"success", false}, {"error", "No valid data types specified"}});
        } else {
            // The sync session manager exists once coordination start made it.
            SyncSessionManager* const sessions = StationCoordinationService::instance().syncSessionManager();
            if (sessions == nullptr) {
                writeJson(res, 503,
                          json{{"success", false},
                               {"error", "Sync session manager not available \xE2\x80\x94 start coordination service first"}});
            } else {
                // Blocks this request until every station of the group was tried.
                coordination::SyncBroadcastResult const result = sessions->broadcastToGroup(
                    readSyncDataTypes(*list), flagOr(body, "include_files", true), syncTimeoutPerStationMs(body));
                json results = json::array();
                for (coordination::StationSyncResult const& one : result.results) {
                    json entry{{"station_ip", text(one.station)},     {"success", one.success},
                               {"items_synced", one.items_synced},   {"files_synced", one.files_synced},
                               {"bytes_sent", one.bytes_sent}};
                    if (one.error.length() != 0) {
                        entry["error"] = text(one.error);
                    }
                    results.push_back(std::move(entry));
                }
                json out{{"success", result.success},
                         {"stations_synced", result.stations_succeeded},
                         {"stations_failed", result.stations_failed},
                         {"station_results", std::move(results)}};
                if (result.error.length() != 0) {
                    out["error"] = text(result.error);
                }
                writeJson(res, 200, out);
            }
        }
    } catch (std::exception const& e) {
        LOG_WARN("Topological sync broadcast parse error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"error", e.what()}});
    } catch (...) {
        LOG_WARN("Topological sync broadcast error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleTopologicalSyncBroadcastAll(httplib::Request const& req,
                                                                              httplib::Response& res)
{
    printRequest(req);
    try {
        TopologicalGroupSyncManager::instance().broadcastAllData();
        writeJson(res, 200, json{{"success", true}, {"message", "Broadcast all data initiated"}});
    } catch (std::exception const& e) {
        LOG_WARN("Topological sync broadcast all error: {}", e.what());
        writeJson(res, 500, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Topological sync broadcast all error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleTopologicalSyncRequest(httplib::Request const& req,
                                                                         httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        json const* const list = member(body, "data_types");
        std::vector<SyncDataTypeE> const types = list != nullptr ? readSyncDataTypes(*list)
                                                                 : std::vector<SyncDataTypeE>();
        TopologicalGroupSyncManager& manager = TopologicalGroupSyncManager::instance();
        if (types.empty()) {
            manager.requestFullSync();
            writeJson(res, 200, json{{"success", true}, {"message", "Full sync request sent"}});
        } else {
            manager.requestSync(types, flagOr(body, "full_sync", true));
            writeJson(res, 200, json{{"success", true}, {"message", "Sync request sent"}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Topological sync request parse error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Topological sync request error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleTopologicalSyncEnable(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        json const* const name = member(body, "data_type");
        json const* const enabled = member(body, "enabled");
        if (name == nullptr || !name->is_string() || enabled == nullptr || !enabled->is_boolean()) {
            writeJson(res, 400, json{{"success", false}, {"message", "Missing 'data_type' or 'enabled' field"}});
        } else {
            std::string const& text = name->get_ref<std::string const&>();
            SyncDataTypeE const type = coordination::stringToSyncDataType(stl::String(text.c_str(), text.size()));
            if (type == SyncDataTypeE::NONE) {
                writeJson(res, 400, json{{"success", false}, {"message", "Invalid data type"}});
            } else {
                bool const on = enabled->get<bool>();
                TopologicalGroupSyncManager::instance().setSyncEnabled(type, on);
                writeJson(res, 200,
                          json{{"success", true}, {"data_type", coordination::syncDataTypeToString(type)}, {"enabled", on}});
            }
        }
    } catch (std::exception const& e) {
        LOG_WARN("Topological sync enable parse error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Topological sync enable error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDisplaySyncStatus(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        writeJson(res, 200, DisplaySyncManager::instance().getStatus());
    } catch (std::exception const& e) {
        LOG_WARN("Display sync status error: {}", e.what());
        writeJson(res, 500, json{{"error", e.what()}});
    } catch (...) {
        LOG_WARN("Display sync status error [{}]", __LINE__);
        writeJson(res, 500, json{{"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDisplaySyncTrigger(httplib::Request const& req,
                                                                     httplib::Response& res)
{
    printRequest(req);
    try {
        StationCoordinationService& coordination = StationCoordinationService::instance();
        if (!coordination.running()) {
            writeJson(res, 400, json{{"success", false}, {"message", "Coordination service not running"}});
        } else {
            DisplaySyncManager& display = DisplaySyncManager::instance();
            DisplaySyncManager::Snapshot const snapshot = display.snapshot();
            int64_t const now = stl::time::getUTCTimestamp().value();
            uint64_t const nowMs = now > 0 ? static_cast<uint64_t>(now) : 0;
            coordination::DisplayStateUpdateMessage update;
            update.station_id = snapshot.stationId;
            update.topological_group_id = snapshot.topologicalGroupId;
            update.energy_group_id = 0;
            update.timestamp = nowMs;
            update.display_state = snapshot.localState;
            coordination.broadcastDisplayStateUpdate(update);
            display.markSynced(nowMs);
            writeJson(res, 200, json{{"success", true}, {"message", "Display sync triggered"}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Display sync error: {}", e.what());
        writeJson(res, 200, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Display sync error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDisplaySyncEnable(httplib::Request const& req,
                                                                    httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        json const* const enabled = member(body, "enabled");
        if (enabled == nullptr || !enabled->is_boolean()) {
            writeJson(res, 400, json{{"success", false}, {"message", "Missing 'enabled' field"}});
        } else {
            DisplaySyncManager& display = DisplaySyncManager::instance();
            display.setSyncEnabled(enabled->get<bool>());
            writeJson(res, 200, json{{"success", true}, {"enabled", display.isSyncEnabled()}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Display sync enable parse error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Display sync enable error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
