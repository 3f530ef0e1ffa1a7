// Group current limiting over the API: switching it on and off, its status, the election and the
// group telemetry.

#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/coordination/group_limit/group_current_limit_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"

namespace qelt::http {

using nlohmann::json;
using qelt::coordination::GroupCurrentLimitManager;

namespace {

constexpr uint32_t kDefaultPriority = GroupCurrentLimitManager::kDefaultPriority;

// The priority of an enable request: a non-negative integer that fits 32 bits, else the default.
uint32_t priorityOf(json const& body)
{
    if (!body.is_object()) {
        return kDefaultPriority;
    }
    auto const found = body.find("priority");
    if (found == body.end() || !found->is_number_integer()) {
        return kDefaultPriority;
    }
    if (found->is_number_unsigned()) {
        uint64_t const value = found->get<uint64_t>();
        return value <= std::numeric_limits<uint32_t>::max() ? static_cast<uint32_t>(value) : kDefaultPriority;
    }
    int64_t const value = found->get<int64_t>();
    return (value >= 0 && value <= int64_t{std::numeric_limits<uint32_t>::max()}) ? static_cast<uint32_t>(value)
                                                                                   : kDefaultPriority;
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleGroupLimitStatusGet(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    printRequest(req);
    try {
        writeJson(res, 200, GroupCurrentLimitManager::instance().getStatus());
    } catch (std::exception const& e) {
        LOG_WARN("Group limit status error: {}", e.what());
        writeJson(res, 500, json{{"error", e.what()}});
    } catch (...) {
        LOG_WARN("Group limit status error [{}]", __LINE__);
        writeJson(res, 500, json{{"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGroupLimitEnable(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        uint32_t const priority = priorityOf(body);
        if (GroupCurrentLimitManager::instance().enable(priority)) {
            writeJson(res, 200,
                      json{{"success", true}, {"message", "Group current limit enabled"}, {"priority", priority}});
        } else {
            writeJson(res, 500, json{{"success", false}, {"message", "Failed to enable group current limit"}});
        }
    } catch (json::exception const& e) {
        LOG_WARN("Group limit enable error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"error", e.what()}});
    } catch (std::exception const& e) {
        LOG_WARN("Group limit enable error: {}", e.what());
        writeJson(res, 500, json{{"success", false}, {"error", e.what()}});
    } catch (...) {
        LOG_WARN("Group limit enable error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGroupLimitDisable(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        GroupCurrentLimitManager::instance().disable();
        writeJson(res, 200, json{{"success", true}, {"message", "Group current limit disabled"}});
    } catch (std::exception const& e) {
        LOG_WARN("Group limit disable error: {}", e.what());
        writeJson(res, 500, json{{"success", false}, {"error", e.what()}});
    } catch (...) {
        LOG_WARN("Group limit disable error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGroupLimitElectionGet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    printRequest(req);
    try {
        writeJson(res, 200, GroupCurrentLimitManager::instance().getElectionStatus());
    } catch (std::exception const& e) {
        LOG_WARN("Group limit election status error: {}", e.what());
        writeJson(res, 500, json{{"error", e.what()}});
    } catch (...) {
        LOG_WARN("Group limit election status error [{}]", __LINE__);
        writeJson(res, 500, json{{"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleGroupTelemetryGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        writeJson(res, 200, GroupCurrentLimitManager::instance().getGroupTelemetry());
    } catch (std::exception const& e) {
        LOG_WARN("Group telemetry error: {}", e.what());
        writeJson(res, 500, json{{"error", e.what()}});
    } catch (...) {
        LOG_WARN("Group telemetry error [{}]", __LINE__);
        writeJson(res, 500, json{{"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
