// Station discovery over the API: the table of heard stations, the listener's and sender's
// counters, starting and stopping both, and clearing or editing the table.

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/coordination/discovery/qelt_discovery_client.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "stl/time.h"
#include "stl/timer.h"

namespace qelt::http {

using nlohmann::json;

namespace {

// The sender's interval when the API starts it [s].
constexpr int64_t kClientIntervalSec = 5;

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    json results = json::array();
    try {
        results = QELTDiscoveryServer::instance().getSerializedResult();
    } catch (...) {
        LOG_WARN("Discovery server error [{}]", __LINE__);
        results = json::array();
    }
    writeJson(res, 200, json{{"results", results}});
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryStatusGet(httplib::Request const& req,
                                                                     httplib::Response& res)
{
    printRequest(req);
    try {
        QELTDiscoveryServer& server = QELTDiscoveryServer::instance();
        QELTDiscoveryClient& client = QELTDiscoveryClient::instance();
        json const answer{
            {"server",
             {{"running", server.running()},
              {"messages_received", server.messagesReceived()},
              {"devices_online", server.onlineDeviceCount()},
              {"devices_total", server.deviceCount()}}},
            {"client", {{"running", client.running()}, {"messages_sent", client.messagesSent()}}},
        };
        writeJson(res, 200, answer);
    } catch (...) {
        LOG_WARN("Discovery status error [{}]", __LINE__);
        writeJson(res, 200, json{{"error", "Failed to get discovery status"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryServerStart(httplib::Request const& req,
                                                                       httplib::Response& res)
{
    printRequest(req);
    try {
        QELTDiscoveryServer& server = QELTDiscoveryServer::instance();
        if (server.running()) {
            writeJson(res, 200, json{{"success", true}, {"message", "Discovery server already running"}, {"running", true}});
        } else {
            bool const started = server.start();
            writeJson(res, 200,
                      json{{"success", started},
                           {"message", started ? "Discovery server started" : "Failed to start discovery server"},
                           {"running", server.running()}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Discovery server start error: {}", e.what());
        writeJson(res, 200, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Discovery server start error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryServerStop(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    printRequest(req);
    try {
        QELTDiscoveryServer& server = QELTDiscoveryServer::instance();
        server.stop();
        writeJson(res, 200, json{{"success", true}, {"message", "Discovery server stopped"}, {"running", server.running()}});
    } catch (...) {
        LOG_WARN("Discovery server stop error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Failed to stop discovery server"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryClientStart(httplib::Request const& req,
                                                                       httplib::Response& res)
{
    printRequest(req);
    try {
        QELTDiscoveryClient& client = QELTDiscoveryClient::instance();
        if (client.running()) {
            writeJson(res, 200, json{{"success", true}, {"message", "Discovery client already running"}, {"running", true}});
        } else {
            bool const started = client.start(stl::timer::Countdown(stl::time::Sec(kClientIntervalSec)));
            writeJson(res, 200,
                      json{{"success", started},
                           {"message", started ? "Discovery client started" : "Failed to start discovery client"},
                           {"running", client.running()}});
        }
    } catch (std::exception const& e) {
        LOG_WARN("Discovery client start error: {}", e.what());
        writeJson(res, 200, json{{"success", false}, {"message", e.what()}});
    } catch (...) {
        LOG_WARN("Discovery client start error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryClientStop(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    printRequest(req);
    try {
        QELTDiscoveryClient& client = QELTDiscoveryClient::instance();
        client.stop();
        writeJson(res, 200, json{{"success", true}, {"message", "Discovery client stopped"}, {"running", client.running()}});
    } catch (...) {
        LOG_WARN("Discovery client stop error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Failed to stop discovery client"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryClear(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        QELTDiscoveryServer::instance().clear();
        writeJson(res, 200, json{{"success", true}, {"message", "Discovery results cleared"}});
    } catch (...) {
        LOG_WARN("Discovery clear error [{}]", __LINE__);
        writeJson(res, 200, json{{"success", false}, {"message", "Failed to clear discovery results"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDiscoveryRemoveDevice(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        if (!body.is_object() || !body.contains("serial_number")) {
            writeJson(res, 400, json{{"success", false}, {"message", "Missing serial_number parameter"}});
        } else {
            std::string const serial = body.at("serial_number").get<std::string>();
            if (QELTDiscoveryServer::instance().remove(stl::String(serial.c_str(), serial.size()))) {
                writeJson(res, 200, json{{"success", true}, {"message", "Device removed"}});
            } else {
                writeJson(res, 404, json{{"success", false}, {"message", "Device not found"}});
            }
        }
    } catch (json::exception const& e) {
        LOG_WARN("Discovery remove device JSON error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"message", "Invalid JSON"}});
    } catch (BodyTooDeep const& e) {
        LOG_WARN("Discovery remove device JSON error: {}", e.what());
        writeJson(res, 400, json{{"success", false}, {"message", "Invalid JSON"}});
    } catch (...) {
        LOG_WARN("Discovery remove device error [{}]", __LINE__);
        writeJson(res, 500, json{{"success", false}, {"message", "Unknown error"}});
    }
    printRequestEnd(req);
}

} // namespace qelt::http
