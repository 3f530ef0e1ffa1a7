// The HTTP server's frame over real loopback sockets, with curl as the client: unrouted paths,
// the answers of the error and exception hooks, the default CORS headers, the per-client rate
// limit, the configuration of address and port, and the id and status-word helpers.

#include "qelt/http/qelt_http_service.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"
#include "support/curl_client.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"

namespace {

using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;
using qelt::test::curl;
using qelt::test::CurlRequest;
using qelt::test::CurlResponse;

constexpr char kGeneralError[] = R"({"status":"general_error"})";

// A scratch station whose configuration holds `http` as "services"."http".
class ConfiguredStation {
public:
    explicit ConfiguredStation(nlohmann::json const& http) : m_station(false)
    {
        nlohmann::json config = {{"version", "1.0"}, {"services", {{"http", http}}}};
        qelt::test::writeFile(m_station.path("config.json"), config.dump());
        m_station.initConfig();
    }

    // The configuration is loaded once per process: later settings replace the section.
    static void set(nlohmann::json const& http)
    {
        qelt::ConfigManager::instance().setSection("services", nlohmann::json{{"http", http}});
    }

private:
    qelt::test::ScratchStation m_station;
};

// The server of one implementation object served on a thread of the test.
class Served {
public:
    explicit Served(Impl& impl) : m_impl(impl), m_thread([&impl] { impl.run(); })
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (impl.boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Served()
    {
        m_impl.stop();
        m_thread.join();
    }
    std::string url(std::string const& path, char const* host = "127.0.0.1") const
    {
        return std::string("http://") + host + ":" + std::to_string(m_impl.boundPort()) + path;
    }

private:
    Impl& m_impl;
    std::thread m_thread;
};

void expectCorsHeaders(CurlResponse const& r)
{
    EXPECT_EQ(r.headers.at("access-control-allow-origin"), "*");
    EXPECT_EQ(r.headers.at("access-control-allow-headers"),
              "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, X-Requested-With, "
              "Access-Control-Allow-Credentials");
    EXPECT_EQ(r.headers.at("access-control-allow-credentials"), "true");
    EXPECT_EQ(r.headers.at("access-control-allow-methods"), "POST");
}

// A path without a route, a method without a route (OPTIONS pre-flight, GET and POST of the
// DELETE-only "/history", GET of the POST-only "/led/identify"), a trailing slash and a path below
// a route all answer 500 {"status":"general_error"} with the four CORS headers. A client's unknown path is no fault of
// the station: no error line (it would become an incident).
TEST(HttpServer, UnroutedRequestsAnswerGeneralErrorWithCors)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    qelt::test::LogCapture log(spdlog::level::debug);
    Impl impl;
    ASSERT_TRUE(impl.boundPort() == 0);
    Served served(impl);
    ASSERT_NE(impl.boundPort(), 0);
    struct Case {
        char const* method;
        char const* path;
    };
    Case const cases[] = {
        {"GET", "/no/such/path"}, {"OPTIONS", "/ping"},        {"GET", "/history"},   {"POST", "/history"},
        {"GET", "/ping/"},        {"GET", "/led/identify"},    {"PUT", "/ping"},      {"GET", "/cp/support-list/x"},
    };
    for (Case const& c : cases) {
        CurlRequest request;
        request.method = c.method;
        request.url = served.url(c.path);
        request.sendBody = std::string(c.method) == "POST" || std::string(c.method) == "PUT";
        CurlResponse const r = curl(request);
        EXPECT_EQ(r.status, 500) << c.method << " " << c.path << " " << r.error;
        EXPECT_EQ(r.body, kGeneralError) << c.method << " " << c.path;
        EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json");
        expectCorsHeaders(r);
    }
    EXPECT_TRUE(log.has("Request: /no/such/path NOT processed")) << log.text();
    for (qelt::test::LogCapture::Entry const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
    }
}

// The query string is not part of the path: "/ping?x=1" is served by "/ping".
TEST(HttpServer, QueryStringDoesNotChangeTheRoute)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    Served served(impl);
    CurlResponse const r = curl("GET", served.url("/ping?x=1&internal_id=5"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"pong","status":"ok"})");
    expectCorsHeaders(r);
}

// The error hook keeps what a handler answered with a body, turns a body-less error into 500
// general_error, and leaves the exception hook's 500 as it is; any exception out of a handler is
// 500 general_error.
TEST(HttpServer, HandlerAnswersAndExceptionsThroughTheHooks)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    qelt::test::LogCapture log(spdlog::level::debug);
    Impl impl;
    impl.server.Get("/t/not-found-body", [](httplib::Request const&, httplib::Response& res) {
        qelt::http::writeJson(res, 404, {{"status", "resource_not_found"}});
    });
    impl.server.Get("/t/not-found-bare", [](httplib::Request const&, httplib::Response& res) { res.status = 404; });
    impl.server.Get("/t/conflict", [](httplib::Request const&, httplib::Response& res) {
        qelt::http::writeJson(res, 409, {{"status", "invalid_state"}});
    });
    impl.server.Get("/t/throw", [](httplib::Request const&, httplib::Response&) {
        throw std::runtime_error("handler failed");
    });
    impl.server.Get("/t/throw-int", [](httplib::Request const&, httplib::Response&) { throw 7; });
    Served served(impl);

    struct Case {
        char const* path;
        int status;
        char const* body;
    };
    Case const cases[] = {
        {"/t/not-found-body", 404, R"({"status":"resource_not_found"})"},
        {"/t/not-found-bare", 500, kGeneralError},
        {"/t/conflict", 409, R"({"status":"invalid_state"})"},
        {"/t/throw", 500, kGeneralError},
        {"/t/throw-int", 500, kGeneralError},
    };
    for (Case const& c : cases) {
        CurlResponse const r = curl("GET", served.url(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
        expectCorsHeaders(r);
    }
    EXPECT_TRUE(log.has("handler-set status=404 for /t/not-found-body (body preserved)")) << log.text();
    EXPECT_TRUE(log.has("Request: /t/throw NOT processed (exception)")) << log.text();
}

// Eleven requests at once from one non-exempt client: the eleventh is refused with 429 and the
// delay until its next token, with the CORS headers; the loopback client 127.0.0.1 is never
// limited. The limiter's clock stands still, so a slow machine cannot refill a token between them.
TEST(HttpServer, RateLimitRefusesTheEleventhRequestOfAClient)
{
    qelt::test::TestClock clock;
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    Served served(impl);
    CurlRequest request;
    request.url = served.url("/ping");
    request.sourceAddress = "127.0.0.2";
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(curl(request).status, 200) << i;
    }
    CurlResponse const refused = curl(request);
    ASSERT_EQ(refused.status, 429) << refused.error;
    nlohmann::json const body = nlohmann::json::parse(refused.body);
    EXPECT_EQ(body.at("error"), "rate_limit_exceeded");
    // One token per second: the next one is at most 1000 ms away.
    EXPECT_GE(body.at("retry_after_ms").get<int64_t>(), 1);
    EXPECT_LE(body.at("retry_after_ms").get<int64_t>(), 1000);
    EXPECT_EQ(refused.body, R"({"error":"rate_limit_exceeded","retry_after_ms":)" +
                                std::to_string(body.at("retry_after_ms").get<int64_t>()) + "}");
    expectCorsHeaders(refused);

    for (int i = 0; i < 25; ++i) {
        ASSERT_EQ(curl("GET", served.url("/ping")).status, 200) << i;
    }
}

// The IPv6 loopback client is exempt as well, and so is an IPv4 loopback client reaching a
// dual-stack server (remote address "::ffff:127.0.0.1").
TEST(HttpServer, Ipv6AndMappedLoopbackClientsAreNeverLimited)
{
    ConfiguredStation station({{"ip", "::1"}, {"port", 0}});
    for (char const* ip : {"::1", "::"}) {
        ConfiguredStation::set({{"ip", ip}, {"port", 0}});
        Impl impl;
        Served served(impl);
        ASSERT_NE(impl.boundPort(), 0) << ip;
        char const* host = std::string(ip) == "::1" ? "[::1]" : "127.0.0.1";
        for (int i = 0; i < 15; ++i) {
            CurlResponse const r = curl("GET", served.url("/ping", host));
            ASSERT_EQ(r.status, 200) << ip << " " << i << " " << r.error;
        }
    }
}

// Settings of a JSON type other than the one accepted keep their defaults; a port beyond 65535
// is no port. 127.x and "::1" and "localhost" are loopback binds, "0.0.0.0" is not and is warned
// about.
TEST(HttpServer, ConfigurationOfAddressAndPort)
{
    struct Case {
        nlohmann::json http;
        uint16_t port;
        char const* ip;
        bool loopback;
    };
    Case const cases[] = {
        {{{"port", "8080"}}, 25430, "0.0.0.0", false},
        {{{"port", 70000}}, 25430, "0.0.0.0", false},
        {{{"port", -1}}, 25430, "0.0.0.0", false},
        {{{"port", 8080}, {"ip", "127.0.0.2"}}, 8080, "127.0.0.2", true},
        {{{"ip", "::1"}}, 25430, "::1", true},
        {{{"ip", "localhost"}}, 25430, "localhost", true},
        {{{"ip", 127}}, 25430, "0.0.0.0", false},
        {{{"ip", "10.0.0.1"}}, 25430, "10.0.0.1", false},
    };
    ConfiguredStation station(nlohmann::json::object());
    for (Case const& c : cases) {
        ConfiguredStation::set(c.http);
        qelt::test::LogCapture log(spdlog::level::debug);
        Impl impl;
        EXPECT_EQ(impl.port, c.port) << c.http;
        EXPECT_EQ(impl.ip, c.ip) << c.http;
        EXPECT_EQ(Impl::s_bindIsLoopback, c.loopback) << c.http;
        EXPECT_EQ(log.has("/system/exec will be refused"), !c.loopback) << c.http;
    }
}

// A 600-byte answer is logged by its first 512 bytes and a mark; a 512-byte one whole.
TEST(HttpServer, LongResponseBodiesAreLoggedTruncated)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    qelt::test::LogCapture log(spdlog::level::debug);
    Impl impl;
    impl.server.Get("/t/600", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(std::string(600, 'x'), "text/plain");
    });
    impl.server.Get("/t/512", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(std::string(512, 'y'), "text/plain");
    });
    Served served(impl);
    ASSERT_EQ(curl("GET", served.url("/t/600")).body.size(), 600u);
    ASSERT_EQ(curl("GET", served.url("/t/512")).body.size(), 512u);
    EXPECT_TRUE(log.hasMessage("HTTP response: /t/600 (600 bytes) \u2014 " + std::string(512, 'x') + "...[truncated]"))
        << log.text();
    EXPECT_TRUE(log.hasMessage("HTTP response: /t/512 (512 bytes) \u2014 " + std::string(512, 'y'))) << log.text();
}

// The service as the station runs it: started with the device manager, serving on its thread,
// and stopped; running() follows the thread.
TEST(HttpServer, ServiceStartsServesAndStops)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    qelt::http::QELTHTTPService& service = qelt::http::QELTHTTPService::instance();
    ASSERT_TRUE(service.start(qelt::DeviceManager::instance()));
    EXPECT_EQ(&service.deviceManager(), &qelt::DeviceManager::instance());
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service.boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(service.boundPort(), 0);
    EXPECT_TRUE(service.running());
    CurlResponse const r = curl("GET", "http://127.0.0.1:" + std::to_string(service.boundPort()) + "/ping");
    EXPECT_EQ(r.status, 200);
    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.boundPort(), 0);
}

// A port another socket holds: the thread logs the failure and ends; start() itself succeeded.
TEST(HttpServer, BindFailureEndsTheThread)
{
    int const holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int const taken = ntohs(address.sin_port);
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", taken}});
    qelt::test::LogCapture log;
    qelt::http::QELTHTTPService& service = qelt::http::QELTHTTPService::instance();
    ASSERT_TRUE(service.start(qelt::DeviceManager::instance()));
    EXPECT_TRUE(service.waitForStop(20000));
    EXPECT_TRUE(log.has("HTTP server could not be started on 127.0.0.1:" + std::to_string(taken))) << log.text();
    service.stop();
    ::close(holder);
}

// Ids are JSON integers within 0 .. 2^32 - 1; other types and values outside are no id.
TEST(HttpRequest, ParseInternalId)
{
    EXPECT_EQ(qelt::http::parseInternalId(nlohmann::json(42)).value(), 42u);
    EXPECT_EQ(qelt::http::parseInternalId(nlohmann::json(0)).value(), 0u);
    EXPECT_EQ(qelt::http::parseInternalId(nlohmann::json(4294967295ull)).value(), 4294967295u);
    for (nlohmann::json const& none :
         {nlohmann::json("42"), nlohmann::json(42.0), nlohmann::json(true), nlohmann::json(nullptr),
          nlohmann::json::object(), nlohmann::json::array(), nlohmann::json(-1), nlohmann::json(4294967301ull)}) {
        EXPECT_FALSE(qelt::http::parseInternalId(none).hasValue()) << none;
    }
}

// Platform results map onto the API's status words; unlisted values are "general_error".
TEST(HttpRequest, ErrorToStatusString)
{
    struct Case {
        int value;
        char const* word;
    };
    Case const cases[] = {
        {1, "ok"},           {6, "unauthorized"},      {49, "unauthorized"},   {7, "invalid_arguments"},
        {66, "invalid_arguments"}, {13, "resource_limit_reached"}, {15, "resource_not_found"},
        {35, "resource_not_found"}, {25, "operation_not_in_progress"}, {26, "timeout"}, {84, "timeout"},
        {28, "device_offline"}, {72, "device_offline"}, {36, "invalid_request"}, {44, "invalid_request"},
        {40, "invalid_state"}, {45, "request_denied"}, {53, "unknown_command"}, {29, "general_error"},
        {0, "general_error"}, {100000, "general_error"},
    };
    for (Case const& c : cases) {
        EXPECT_STREQ(errorToStatusString(static_cast<stl::ErrorE>(c.value)), c.word) << c.value;
    }
}

// The logged body never shows the values of secret keys, at any depth; a body that is no JSON
// is shown by its size only.
TEST(HttpRequest, LoggedBodyMasksSecrets)
{
    std::string const shown = qelt::http::maskedBody(
        R"({"command":"curl -u admin:hunter22 x","nested":[{"password":"correcthorse"}],"exec_token":"s3cr3t-t0ken","name":"plain"})");
    for (char const* secret : {"hunter22", "correcthorse", "s3cr3t-t0ken"}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    }
    EXPECT_NE(shown.find("plain"), std::string::npos) << shown;
    EXPECT_EQ(qelt::http::maskedBody("token=abc"), "<9 bytes, not JSON>");
    EXPECT_EQ(qelt::http::maskedBody(""), "");
}

} // namespace
