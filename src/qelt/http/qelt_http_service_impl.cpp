#include "qelt/http/qelt_http_service_impl.h"

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/security/rate_limiter.h"
#include "stl/thread.h"

namespace qelt::http {

namespace {

constexpr std::size_t kLoggedBodyBytes = 512;
// The server's stop is awaited 5 s, looked at every 10 ms: its workers leave their wait at once
// (a handler still running is waited for).
constexpr int kStopPolls = 500;
constexpr int64_t kStopPollMs = 10;
constexpr char kGeneralError[] = R"({"status":"general_error"})";
constexpr char kDefaultInternetTarget[] = "9.9.9.9";
constexpr char kDefaultServiceHost[] = "cloud.qelt.tech";

httplib::Headers const& defaultHeaders()
{
    static httplib::Headers const headers = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers",
         "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, X-Requested-With, "
         "Access-Control-Allow-Credentials"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "POST"},
    };
    return headers;
}

// A decimal TCP port 0 .. 65535 from the environment; false when unset or not one.
bool portFromEnvironment(uint16_t& port)
{
    char const* text = std::getenv("QELT_HTTP_PORT");
    if (text == nullptr || *text == '\0') {
        return false;
    }
    unsigned long value = 0;
    for (char const* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > 65535) {
            LOG_WARN("QELT_HTTP_PORT \"{}\" is no TCP port, ignored", text);
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*c - '0');
    }
    if (value > 65535) {
        LOG_WARN("QELT_HTTP_PORT \"{}\" is no TCP port, ignored", text);
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

} // namespace

std::string QELTHTTPService::QELTHTTPServiceImpl::s_execToken;
bool QELTHTTPService::QELTHTTPServiceImpl::s_bindIsLoopback = false;
std::string QELTHTTPService::QELTHTTPServiceImpl::s_internetTarget = kDefaultInternetTarget;
std::string QELTHTTPService::QELTHTTPServiceImpl::s_serviceHost = kDefaultServiceHost;

QELTHTTPService::QELTHTTPServiceImpl::QELTHTTPServiceImpl()
{
    // A client that goes away mid-answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    loadConfig();
    init();
}

QELTHTTPService::QELTHTTPServiceImpl::~QELTHTTPServiceImpl()
{
    stop();
}

void QELTHTTPService::QELTHTTPServiceImpl::loadConfig()
{
    try {
        nlohmann::json const services = ConfigManager::instance().getSection("services");
        if (services.is_object() && services.contains("http") && services["http"].is_object()) {
            nlohmann::json const& http = services["http"];
            if (http.contains("port") && http["port"].is_number_integer()) {
                int64_t const value = http["port"].get<int64_t>();
                if (value >= 0 && value <= 65535) {
                    port = static_cast<uint16_t>(value);
                    LOG_DEBUG("HTTP service port configured: {}", port);
                } else {
                    LOG_WARN("HTTP service port {} is no TCP port, using {}", value, port);
                }
            }
            if (http.contains("ip") && http["ip"].is_string()) {
                ip = http["ip"].get<std::string>();
                LOG_DEBUG("HTTP service IP configured: {}", ip);
            }
            if (http.contains("exec_token") && http["exec_token"].is_string()) {
                s_execToken = http["exec_token"].get<std::string>();
            }
            if (http.contains("diagnostics_internet_target") && http["diagnostics_internet_target"].is_string()) {
                s_internetTarget = http["diagnostics_internet_target"].get<std::string>();
            }
            if (http.contains("diagnostics_service_host") && http["diagnostics_service_host"].is_string()) {
                s_serviceHost = http["diagnostics_service_host"].get<std::string>();
            }
        }
    } catch (std::exception const& e) {
        LOG_WARN("Failed to load HTTP service config: {}, using defaults", e.what());
    } catch (...) {
        LOG_WARN("Failed to load HTTP service config, using defaults");
    }
    uint16_t environmentPort = 0;
    if (portFromEnvironment(environmentPort)) {
        port = environmentPort;
        LOG_DEBUG("HTTP service port from QELT_HTTP_PORT: {}", port);
    }

    s_bindIsLoopback = ip == "::1" || ip == "localhost" || ip.rfind("127.", 0) == 0;
    if (!s_bindIsLoopback) {
        LOG_WARN("HTTP service bound to non-loopback IP {} \u2014 /system/exec will be refused", ip);
    }
    LOG_DEBUG("HTTP service will listen on {}:{}", ip, port);
}

void QELTHTTPService::QELTHTTPServiceImpl::init()
{
    security::RateLimiter& limiter = security::RateLimiter::instance();
    limiter.configure(60, 10);
    limiter.addExemption("127.0.0.1");
    limiter.addExemption("::1");

    server.set_default_headers(defaultHeaders());
    server.setWorkerThreads(kWorkerThreads);
    server.set_tcp_nodelay(true);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_max_count(20);
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(kMaxPayloadBytes);

    server.set_error_handler(httplib::Server::Handler(&QELTHTTPServiceImpl::handleError));
    server.set_exception_handler(&QELTHTTPServiceImpl::handleException);
    server.set_pre_routing_handler(&QELTHTTPServiceImpl::handlePreRouting);
    server.set_post_routing_handler(&QELTHTTPServiceImpl::handlePostRouting);

    registerRoutes();
}

void QELTHTTPService::QELTHTTPServiceImpl::run()
{
    try {
        LOG_INFO("Starting HTTP server on {}:{}", ip, port);
        bool bound = false;
        if (port == 0) {
            int const chosen = server.bind_to_any_port(ip);
            bound = chosen > 0;
            if (bound) {
                m_boundPort.store(static_cast<uint16_t>(chosen));
                LOG_INFO("HTTP server listens on {}:{}", ip, chosen);
            }
        } else {
            bound = server.bind_to_port(ip, port);
            if (bound) {
                m_boundPort.store(port);
            }
        }
        if (bound && !server.raiseBacklog()) {
            LOG_WARN("HTTP server keeps the library's listen backlog");
        }
        if (!bound || !server.listen_after_bind()) {
            LOG_ERROR("HTTP server could not be started on {}:{}", ip, port);
        }
        m_boundPort.store(0);
        LOG_INFO("HTTP server stopped.");
    } catch (...) {
        m_boundPort.store(0);
        LOG_ERROR("HTTP service error [{}] Unknown exception", __LINE__);
    }
}

void QELTHTTPService::QELTHTTPServiceImpl::stop()
{
    // Asked again on every poll: a stop that comes while the thread is still binding finds
    // nothing to stop yet.
    for (int poll = 0; poll < kStopPolls; ++poll) {
        server.stop();
        if (!server.is_running()) {
            return;
        }
        stl::thread::sleepFor(kStopPollMs);
    }
    if (server.is_running()) {
        LOG_WARN("HTTP server did not stop within timeout");
    }
}

httplib::Server::HandlerResponse QELTHTTPService::QELTHTTPServiceImpl::handlePreRouting(httplib::Request const& req,
                                                                                      httplib::Response& res)
{
    // A request without a length reaches this hook with "Content-Length: 0" already: the server
    // hands the library only requests its framer measured.
    uint32_t retryAfterMs = 0;
    if (security::RateLimiter::instance().allow(req.remote_addr.c_str(), retryAfterMs)) {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 429;
    res.set_content(R"({"error":"rate_limit_exceeded","retry_after_ms":)" + std::to_string(retryAfterMs) + "}",
                    "application/json");
    // A refused client's connection ends after this answer, which says "Connection: close".
    StationHttpServer::closeAfterAnswer();
    return httplib::Server::HandlerResponse::Handled;
}

void QELTHTTPService::QELTHTTPServiceImpl::handlePostRouting(httplib::Request const& req, httplib::Response& res)
{
    // These answers carry the pairing code, a secret.
    if (req.path == "/pairing/start" || req.path == "/pairing/status") {
        LOG_DEBUG("HTTP response: {} ({} bytes)", req.path, res.body.size());
        return;
    }
    if (res.body.size() <= kLoggedBodyBytes) {
        LOG_DEBUG("HTTP response: {} ({} bytes) \u2014 {}", req.path, res.body.size(), res.body);
    } else {
        LOG_DEBUG("HTTP response: {} ({} bytes) \u2014 {}...[truncated]", req.path, res.body.size(),
                  res.body.substr(0, kLoggedBodyBytes));
    }
}

void QELTHTTPService::QELTHTTPServiceImpl::handleError(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    if (res.status == 413 && res.body.empty()) {
        // The server skipped a body over its payload limit unread.
        res.set_content(R"({"error":"request body too large","status":"invalid_arguments"})", "application/json");
        LOG_WARN("Request: {} refused: body of {} bytes over {}", req.path, req.get_header_value("Content-Length"),
                 kMaxPayloadBytes);
    } else if (res.body.empty()) {
        LOG_WARN("HTTP service error [{}] {}", __LINE__, "UnknownError");
        res.status = 500;
        res.set_content(kGeneralError, "application/json");
        // A client asking for a path or method the API lacks is no fault of the station.
        LOG_WARN("Request: {} NOT processed", req.path);
    } else {
        LOG_WARN("HTTP service error [{}] handler-set status={} for {} (body preserved)", __LINE__, res.status,
                 req.path);
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleException(httplib::Request const& req, httplib::Response& res,
                                                           std::exception_ptr /*error*/)
{
    printRequest(req);
    LOG_WARN("HTTP service exception [{}] {}", __LINE__, "UnknownError");
    res.status = 500;
    res.set_content(kGeneralError, "application/json");
    LOG_ERROR("Request: {} NOT processed (exception)", req.path);
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleNotBuilt(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    // No body: the error handler answers it as it answers a path without a route.
    res.status = 404;
    printRequestEnd(req);
}

} // namespace qelt::http
