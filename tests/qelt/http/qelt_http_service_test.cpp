// The HTTP server's frame over real loopback sockets, with curl as the client: unrouted paths,
// the answers of the error and exception hooks, the default CORS headers, the per-client rate
// limit, the configuration of address and port, and the id and status-word helpers.

#include "qelt/http/qelt_http_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
#include "support/parse_cost.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"
#include "support/thread_wakeups.h"
#include "support/wait_until.h"
#include "stl/system.h"
#include "plain_allocator.h"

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

// A client on a plain socket, for what curl does not send: a request without Content-Length, a
// body after a pause, pipelined requests, or one byte at a time.
class RawClient {
public:
    RawClient(uint16_t port, char const* source = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(RawClient const&) = delete;
    RawClient& operator=(RawClient const&) = delete;

    bool connected() const { return m_connected; }
    bool send(std::string const& bytes) { return ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }
    // Each byte in a segment of its own; with `untilAnswer`, none once the server has sent
    // something (or ended the connection), which the drain of a last answer's connection takes.
    void sendByteByByte(std::string const& bytes, bool untilAnswer)
    {
        int const yes = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        for (char const byte : bytes) {
            pollfd in{m_fd, POLLIN, 0};
            if ((untilAnswer && ::poll(&in, 1, 0) > 0) || ::send(m_fd, &byte, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
        }
    }
    // Everything received until the server ended the connection or `limit` passed; `ended` tells which.
    std::string receive(std::chrono::milliseconds limit, bool& ended)
    {
        std::string received;
        ended = false;
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            ended = !receiveSome(deadline, received);
        }
        return received;
    }
    // One whole answer (head and its Content-Length of body) within `limit`; empty when none.
    std::string answer(std::chrono::milliseconds limit)
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t const headEnd = m_pending.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t const at = m_pending.find("Content-Length: ");
                std::size_t const length = at < headEnd ? std::stoul(m_pending.substr(at + 16)) : 0;
                if (m_pending.size() >= headEnd + 4 + length) {
                    std::string whole = m_pending.substr(0, headEnd + 4 + length);
                    m_pending.erase(0, whole.size());
                    return whole;
                }
            }
            if (!receiveSome(deadline, m_pending)) {
                break;
            }
        }
        return std::string();
    }
    // True once the server closed or reset the connection (nothing is read otherwise).
    bool endedByServer()
    {
        pollfd in{m_fd, POLLIN, 0};
        if (::poll(&in, 1, 0) <= 0) {
            return false;
        }
        char buffer[256];
        return ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
    }

private:
    // Appends what arrives before `deadline`; false once the server ended the connection.
    bool receiveSome(std::chrono::steady_clock::time_point deadline, std::string& into)
    {
        pollfd in{m_fd, POLLIN, 0};
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&in, 1, static_cast<int>(std::max<int64_t>(left.count(), 1))) <= 0) {
            return true;
        }
        char buffer[4096];
        ssize_t const n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return false;
        }
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    std::string m_pending; // received beyond the answers taken
};

// How often these threads went to sleep so far, all together (a thread that ended adds nothing).
long long sleepsOf(std::set<pid_t> const& threads)
{
    long long total = 0;
    for (pid_t tid : threads) {
        total += std::max(qelt::test::voluntarySwitches(tid), 0LL);
    }
    return total;
}

std::size_t answersIn(std::string const& received)
{
    std::size_t count = 0;
    for (std::size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1)) {
        ++count;
    }
    return count;
}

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

// The port is held exclusively: a second server on the port of a running one fails its bind and
// its thread ends, rather than sharing the requests with it.
TEST(HttpServer, PortOfARunningServerFailsTheBind)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    qelt::test::LogCapture log;
    Impl first;
    Served served(first);
    uint16_t const port = first.boundPort();
    ASSERT_NE(port, 0);
    ConfiguredStation::set({{"ip", "127.0.0.1"}, {"port", port}});
    Impl second;
    std::atomic<bool> ended{false};
    std::thread thread([&] {
        second.run();
        ended.store(true);
    });
    bool const failed = qelt::test::waitUntil([&] { return ended.load(); });
    if (!failed) {
        second.stop();
    }
    thread.join();
    EXPECT_TRUE(failed) << "a second server listens on the port";
    EXPECT_TRUE(log.has("HTTP server could not be started on 127.0.0.1:" + std::to_string(port))) << log.text();
    EXPECT_EQ(curl("GET", served.url("/ping")).status, 200);
}

// The listening socket keeps as many pending connections as the pool and its queue can take up.
TEST(HttpServer, ListenBacklogFitsThePool)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    Served served(impl);
    std::string out;
    std::string err;
    int32_t code = -1;
    stl::system::executeWithOutput("ss -ltnH 'sport = :" + std::to_string(impl.boundPort()) + "'", 10000, out, err, code);
    if (code != 0 || out.empty()) {
        GTEST_SKIP() << "ss cannot list the listening socket here: " << err;
    }
    // "LISTEN 0 BACKLOG 127.0.0.1:PORT ...": the third column is the backlog.
    std::istringstream fields(out);
    std::string state;
    long queued = -1;
    long backlog = -1;
    fields >> state >> queued >> backlog;
    EXPECT_EQ(state, "LISTEN") << out;
    EXPECT_GE(backlog, static_cast<long>(std::min<int>(qelt::http::StationHttpServer::kListenBacklog, 128))) << out;
    EXPECT_GE(backlog, static_cast<long>(Impl::kWorkerThreads)) << out;
}

// A request refused by the rate limit is answered with "Connection: close" and its connection
// ends: its body, never read, is not taken for a request of its own (here a hidden GET).
TEST(HttpServer, RefusedRequestEndsItsConnection)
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
    std::string const hidden = "GET /ping HTTP/1.1\r\nHost: station\r\n\r\n";
    RawClient client(impl.boundPort(), "127.0.0.2");
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /cp/authorize HTTP/1.1\r\nHost: station\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the body comes in a segment of its own
    client.send(hidden);
    bool ended = false;
    std::string const received = client.receive(std::chrono::seconds(20), ended);
    EXPECT_TRUE(ended) << received;
    EXPECT_EQ(answersIn(received), 1u) << received;
    EXPECT_EQ(received.rfind("HTTP/1.1 429 ", 0), 0u) << received;
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    EXPECT_NE(received.find(R"({"error":"rate_limit_exceeded","retry_after_ms":)"), std::string::npos) << received;
}

// HTTP/1.1: a request with neither Content-Length nor a transfer coding has an empty body; it is
// answered at once, and the next request on the connection (sent with it) is answered too.
TEST(HttpServer, RequestWithoutLengthHasAnEmptyBody)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    impl.server.Post("/t/length", [](httplib::Request const& req, httplib::Response& res) {
        qelt::http::writeJson(res, 200, {{"length", req.body.size()}});
    });
    Served served(impl);
    RawClient client(impl.boundPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /t/length HTTP/1.1\r\nHost: station\r\n\r\n"
                            "GET /ping HTTP/1.1\r\nHost: station\r\nConnection: close\r\n\r\n"));
    bool ended = false;
    std::string const received = client.receive(std::chrono::seconds(20), ended);
    EXPECT_TRUE(ended) << received;
    EXPECT_EQ(answersIn(received), 2u) << received;
    EXPECT_EQ(received.rfind("HTTP/1.1 200 ", 0), 0u) << received;
    EXPECT_NE(received.find(R"({"length":0})"), std::string::npos) << received;
    EXPECT_NE(received.find(R"({"message":"pong","status":"ok"})"), std::string::npos) << received;
}

// A body over the payload limit is skipped unread and answered 413 with a JSON status; the
// connection goes on with the next request.
TEST(HttpServer, BodyOverThePayloadLimitIsRefused)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    impl.server.Post("/t/length", [](httplib::Request const& req, httplib::Response& res) {
        qelt::http::writeJson(res, 200, {{"length", req.body.size()}});
    });
    Served served(impl);
    auto const post = [&](std::size_t bytes) {
        CurlRequest request;
        request.method = "POST";
        request.url = served.url("/t/length");
        request.headers = {"Content-Type: application/json"};
        request.body = std::string(bytes, ' ');
        return curl(request);
    };
    CurlResponse const within = post(Impl::kMaxPayloadBytes);
    EXPECT_EQ(within.status, 200);
    EXPECT_EQ(within.body, R"({"length":)" + std::to_string(Impl::kMaxPayloadBytes) + "}");
    CurlResponse const over = post(Impl::kMaxPayloadBytes + 1);
    EXPECT_EQ(over.status, 413) << over.error;
    EXPECT_EQ(over.body, R"({"error":"request body too large","status":"invalid_arguments"})");

    RawClient client(impl.boundPort());
    ASSERT_TRUE(client.send("POST /t/length HTTP/1.1\r\nHost: station\r\nContent-Length: " +
                            std::to_string(Impl::kMaxPayloadBytes + 1) + "\r\n\r\n" +
                            std::string(Impl::kMaxPayloadBytes + 1, ' ') +
                            "GET /ping HTTP/1.1\r\nHost: station\r\nConnection: close\r\n\r\n"));
    bool ended = false;
    std::string const received = client.receive(std::chrono::seconds(30), ended);
    EXPECT_EQ(answersIn(received), 2u) << received.substr(0, 512);
    EXPECT_NE(received.find(R"({"message":"pong","status":"ok"})"), std::string::npos) << received.substr(0, 512);
}

// A body of empty objects side by side up to the value bound (196 KB) is answered for the CPU of a
// few plain parses of it (the server's threads, beside a request with a body of one string of the
// same size), not for one walk of the array per object; one past the bound is refused as cheaply.
TEST(HttpServer, BodyOfSiblingObjectsIsAnsweredInLinearTime)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    impl.server.Post("/t/values", [](httplib::Request const& req, httplib::Response& res) {
        try {
            qelt::http::writeJson(res, 200, {{"values", qelt::http::parseBody(req.body).size()}});
        } catch (qelt::http::BodyTooDeep const& e) {
            qelt::http::writeJson(res, 400, {{"error", e.what()}});
        }
    });
    Served served(impl);
    auto const post = [&](std::string const& body, double& cpu) {
        CurlRequest request;
        request.method = "POST";
        request.url = served.url("/t/values");
        request.headers = {"Content-Type: application/json"};
        request.body = body;
        double const start = qelt::test::processCpuSeconds();
        CurlResponse const r = curl(request);
        cpu = qelt::test::processCpuSeconds() - start;
        return r;
    };
    struct Case {
        std::size_t objects;
        int status;
        std::string answer;
    };
    for (Case const& c : {Case{qelt::http::kMaxBodyValues - 1, 200, R"({"values":)" + std::to_string(qelt::http::kMaxBodyValues - 1) + "}"},
                          Case{qelt::http::kMaxBodyValues, 400, R"({"error":"JSON body holds too many values"})"}}) {
        SCOPED_TRACE(c.objects);
        std::string const objects = qelt::test::siblingObjects(c.objects);
        std::string const oneString = "[\"" + std::string(objects.size() - 4, 'x') + "\"]";
        double baseline = 0;
        ASSERT_EQ(post(oneString, baseline).status, 200);
        double cpu = 0;
        CurlResponse const r = post(objects, cpu);
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.body, c.answer);
        EXPECT_LT(cpu - baseline, 10 * qelt::test::plainParseSeconds(objects));
    }
}

// Clients that send their request a byte at a time hold at most a few pool threads per address,
// and none beyond the request deadline: /ping stays answered while 40 of them trickle (more than
// the pool has threads), and the server ends every one of them.
TEST(HttpServer, SlowClientsDoNotTakeThePool)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    Served served(impl);
    constexpr int kSlow = 40;
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < kSlow; ++i) {
        slow.push_back(std::make_unique<RawClient>(impl.boundPort()));
        ASSERT_TRUE(slow.back()->connected());
        slow.back()->send("GET /ping HTTP/1.1\r\n"); // half a request; the rest trickles
    }
    std::vector<bool> ended(kSlow, false);
    std::atomic<bool> stop{false};
    // One header byte per client every 500 ms, for as long as the server keeps the connection.
    std::thread trickle([&] {
        auto const until = std::chrono::steady_clock::now() +
            std::chrono::milliseconds(qelt::http::StationHttpServer::kRequestDeadlineMs) + std::chrono::seconds(30);
        while (!stop.load() && std::chrono::steady_clock::now() < until) {
            bool all = true;
            for (int i = 0; i < kSlow; ++i) {
                if (!ended[i]) {
                    ended[i] = slow[i]->endedByServer() || !slow[i]->send("X");
                }
                all = all && ended[i];
            }
            if (all) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    for (int probe = 0; probe < 10; ++probe) {
        auto const started = std::chrono::steady_clock::now();
        CurlResponse const r = curl("GET", served.url("/ping"));
        EXPECT_EQ(r.status, 200) << probe << " " << r.error;
        // A free thread answers at once; without one the probe waits for a slow client's end.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << probe;
        EXPECT_LE(impl.server.stalledConnections("127.0.0.1"), qelt::http::StationHttpServer::kMaxStalledPerAddress);
    }
    trickle.join();
    stop.store(true);
    for (int i = 0; i < kSlow; ++i) {
        EXPECT_TRUE(ended[i]) << "slow client " << i << " still held";
    }
}

// Slow clients of several addresses, more connections than the pool has threads, each within its
// address's bound: they hold no pool thread while their requests trickle, so /ping from a fresh
// client is answered at once and every slow connection is still kept (none dropped to make room).
TEST(HttpServer, SlowClientsOfManyAddressesDoNotStallPing)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    Served served(impl);
    constexpr int kAddresses = 5;
    constexpr std::size_t kPerAddress = qelt::http::StationHttpServer::kMaxStalledPerAddress;
    static_assert(kAddresses * kPerAddress > Impl::kWorkerThreads, "more slow connections than workers");
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int a = 0; a < kAddresses; ++a) {
        std::string const source = "127.0.0." + std::to_string(11 + a);
        for (std::size_t i = 0; i < kPerAddress; ++i) {
            slow.push_back(std::make_unique<RawClient>(impl.boundPort(), source.c_str()));
            ASSERT_TRUE(slow.back()->connected());
            ASSERT_TRUE(slow.back()->send("POST /ping HTTP/1.1\r\nHost: station\r\nContent-Length: 100\r\n\r\n{"));
        }
    }
    ASSERT_TRUE(qelt::test::waitUntil([&] {
        return impl.server.stalledConnections("127.0.0." + std::to_string(10 + kAddresses)) == kPerAddress;
    }, std::chrono::seconds(3)));
    for (int probe = 0; probe < 5; ++probe) {
        auto const started = std::chrono::steady_clock::now();
        CurlResponse const r = curl("GET", served.url("/ping"));
        EXPECT_EQ(r.status, 200) << probe << " " << r.error;
        // Far below the read time-out (5 s) for which a slow request would hold a thread.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << probe;
    }
    for (int a = 0; a < kAddresses; ++a) {
        EXPECT_EQ(impl.server.stalledConnections("127.0.0." + std::to_string(11 + a)), kPerAddress) << a;
    }
    for (std::unique_ptr<RawClient> const& client : slow) {
        EXPECT_FALSE(client->endedByServer());
    }
}

// Opens `count` connections from `source`, each in the middle of its request head.
void openWaiting(std::vector<std::unique_ptr<RawClient>>& into, uint16_t port, std::string const& source,
                 std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        into.push_back(std::make_unique<RawClient>(port, source.c_str()));
        ASSERT_TRUE(into.back()->connected()) << source;
        ASSERT_TRUE(into.back()->send("GET /ping HTTP/1.1\r\n")) << source;
    }
}

std::size_t endedOf(std::vector<std::unique_ptr<RawClient>> const& clients, std::size_t from)
{
    std::size_t ended = 0;
    for (std::size_t i = from; i < clients.size(); ++i) {
        ended += clients[i]->endedByServer() ? 1 : 0;
    }
    return ended;
}

// Connections over an address's bound of waiting ones are dropped with one line for the address
// (not one each), which names that bound and what the address holds.
TEST(HttpServer, ConnectionsOverTheAddressBoundAreLoggedOnce)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    qelt::test::LogCapture log(spdlog::level::warn);
    Impl impl;
    impl.server.set_read_timeout(30, 0); // the connections wait for the test, not for their time-out
    Served served(impl);
    constexpr std::size_t kBound = qelt::http::StationHttpServer::kMaxStalledPerAddress;
    std::vector<std::unique_ptr<RawClient>> clients;
    openWaiting(clients, impl.boundPort(), "127.0.0.31", kBound + 4);
    ASSERT_TRUE(qelt::test::waitUntil([&] {
        return impl.server.stalledConnections("127.0.0.31") == kBound && endedOf(clients, 0) == 4;
    }, std::chrono::seconds(5))) << impl.server.stalledConnections("127.0.0.31") << " waiting";
    EXPECT_EQ(log.count("HTTP client 127.0.0.31 holds " + std::to_string(kBound) +
                        " waiting connections, the most one client may: one more dropped"), 1u)
        << log.text();
    EXPECT_EQ(log.count("one more dropped"), 1u) << log.text();
}

// Once all addresses together hold the total bound of waiting connections, one more from an
// address below its own bound is dropped with a line that names the total bound and what that
// address holds.
TEST(HttpServer, ConnectionsOverTheTotalBoundAreLoggedOnce)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    qelt::test::LogCapture log(spdlog::level::warn);
    Impl impl;
    impl.server.set_read_timeout(30, 0);
    Served served(impl);
    constexpr std::size_t kBound = qelt::http::StationHttpServer::kMaxStalledPerAddress;
    constexpr std::size_t kTotal = qelt::http::StationHttpServer::kMaxStalledTotal;
    constexpr std::size_t kHeld = 5; // by the address whose next one the total bound drops
    constexpr std::size_t kFull = (kTotal - kHeld) / kBound;
    constexpr std::size_t kRest = kTotal - kHeld - kFull * kBound;
    static_assert(kRest < kBound, "the last address stays within its own bound");
    std::vector<std::string> sources;
    for (std::size_t a = 0; a < kFull + 1; ++a) {
        sources.push_back("127.0.1." + std::to_string(1 + a));
    }
    std::string const held = "127.0.2.1";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t a = 0; a < kFull; ++a) {
        openWaiting(clients, impl.boundPort(), sources[a], kBound);
    }
    openWaiting(clients, impl.boundPort(), sources[kFull], kRest);
    openWaiting(clients, impl.boundPort(), held, kHeld);
    auto const total = [&] {
        std::size_t sum = impl.server.stalledConnections(held);
        for (std::string const& source : sources) {
            sum += impl.server.stalledConnections(source);
        }
        return sum;
    };
    ASSERT_TRUE(qelt::test::waitUntil([&] { return total() == kTotal; }, std::chrono::seconds(10))) << total();
    std::size_t const extra = clients.size();
    openWaiting(clients, impl.boundPort(), held, 2);
    ASSERT_TRUE(qelt::test::waitUntil([&] { return endedOf(clients, extra) == 2; }, std::chrono::seconds(5)));
    EXPECT_EQ(endedOf(clients, 0), 2u);
    EXPECT_EQ(log.count("HTTP clients hold " + std::to_string(kTotal) +
                        " waiting connections, the most all clients may (" + std::to_string(kHeld) +
                        " of them from " + held + "): one more dropped"), 1u)
        << log.text();
    EXPECT_EQ(log.count("one more dropped"), 1u) << log.text();
}

// Keep-alive connections waiting for their next request hold no pool thread: more of them than
// the pool has threads are each answered at once, without waiting for the keep-alive time-out
// (2 s) of the ones before, and each takes a second request afterwards.
TEST(HttpServer, IdleKeepAliveConnectionsHoldNoWorker)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    Served served(impl);
    std::string const ping = "GET /ping HTTP/1.1\r\nHost: station\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> idle;
    for (std::size_t i = 0; i < Impl::kWorkerThreads + 8; ++i) {
        idle.push_back(std::make_unique<RawClient>(impl.boundPort()));
        ASSERT_TRUE(idle.back()->connected());
        ASSERT_TRUE(idle.back()->send(ping));
        std::string const answer = idle.back()->answer(std::chrono::seconds(1));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << i << ": " << answer;
    }
    for (std::size_t i = 0; i < idle.size(); ++i) {
        ASSERT_TRUE(idle[i]->send(ping)) << i;
        EXPECT_NE(idle[i]->answer(std::chrono::seconds(1)).find(R"({"message":"pong","status":"ok"})"),
                  std::string::npos) << i;
    }
}

// A chunked body is counted against the payload limit while it arrives: once past it the answer
// is 413 with "Connection: close" and the connection ends, before the body's end was ever sent;
// the route never sees the request.
TEST(HttpServer, ChunkedBodyOverThePayloadLimitIsRefusedAtOnce)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    std::atomic<int> handled{0};
    impl.server.Post("/t/length", [&handled](httplib::Request const& req, httplib::Response& res) {
        ++handled;
        qelt::http::writeJson(res, 200, {{"length", req.body.size()}});
    });
    Served served(impl);
    auto const post = [&](std::size_t chunks, bool end) {
        RawClient client(impl.boundPort());
        EXPECT_TRUE(client.send("POST /t/length HTTP/1.1\r\nHost: station\r\nContent-Type: application/json\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"));
        std::string const chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        for (std::size_t i = 0; i < chunks; ++i) {
            client.send(chunk);
        }
        if (end) {
            client.send("0\r\n\r\n");
            return std::make_pair(client.answer(std::chrono::seconds(4)), false);
        }
        bool ended = false;
        std::string received = client.receive(std::chrono::seconds(4), ended);
        return std::make_pair(received, ended);
    };
    // 16 chunks of 64 KiB are the limit itself: taken.
    auto const within = post(Impl::kMaxPayloadBytes / 0x10000, true);
    EXPECT_EQ(within.first.rfind("HTTP/1.1 200 ", 0), 0u) << within.first.substr(0, 256);
    EXPECT_NE(within.first.find(R"({"length":)" + std::to_string(Impl::kMaxPayloadBytes) + "}"), std::string::npos);
    EXPECT_EQ(handled.load(), 1);

    auto const over = post(Impl::kMaxPayloadBytes / 0x10000 + 1, false);
    EXPECT_TRUE(over.second) << "connection kept";
    EXPECT_EQ(answersIn(over.first), 1u) << over.first;
    EXPECT_EQ(over.first.rfind("HTTP/1.1 413 ", 0), 0u) << over.first;
    EXPECT_NE(over.first.find("Connection: close\r\n"), std::string::npos) << over.first;
    EXPECT_NE(over.first.find(R"({"error":"request body too large","status":"invalid_arguments"})"), std::string::npos)
        << over.first;
    EXPECT_EQ(handled.load(), 1);
}

// How a request reaches the server.
enum class Arrival {
    Whole,       // in one segment, with the next request right behind it
    ByteByByte,  // a byte a segment, the next request too
    AfterAnswer, // whole; the next request once its answer was read
};

char const* nameOf(Arrival arrival)
{
    switch (arrival) {
    case Arrival::Whole:
        return "whole";
    case Arrival::ByteByByte:
        return "byte by byte";
    case Arrival::AfterAnswer:
        return "after the answer";
    }
    return "";
}

// The server's framing table, each request in every arrival: it is answered with the status that
// says what is wrong with it, and either its connection goes on (the next request on it is
// answered, and no answer says "Connection: close") or the one answer says "Connection: close"
// and the connection ends. RFC 9112 6.3 and 7.1: a request whose length cannot be told for sure
// is answered 400 (501 for a transfer coding other than chunked) before any route runs, and no
// byte of it is ever run as a request of its own; a body the route does not read (a GET's) is
// skipped by its framing. RFC 9110 2.5: a later HTTP/1 minor version is read as HTTP/1.1, another
// major version is answered 505. The library's own bounds of a line (8192 bytes with the CRLF)
// are answered 414 and 431, as the head bound is.
TEST(HttpServer, FramingTableInEveryArrival)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    std::atomic<int> handled{0};
    std::atomic<int> smuggled{0};
    impl.server.Post("/t/length", [&handled](httplib::Request const& req, httplib::Response& res) {
        ++handled;
        qelt::http::writeJson(res, 200, {{"length", req.body.size()}});
    });
    impl.server.Get("/t/smuggled", [&smuggled](httplib::Request const&, httplib::Response& res) {
        ++smuggled;
        qelt::http::writeJson(res, 200, {{"smuggled", true}});
    });
    Served served(impl);
    std::string const post = "POST /t/length HTTP/1.1\r\nHost: station\r\nContent-Type: application/json\r\n";
    std::string const ping = "GET /ping HTTP/1.1\r\nHost: station\r\n";
    std::string const hidden = "GET /t/smuggled HTTP/1.1\r\nHost: station\r\n\r\n";
    std::string const hiddenLength = std::to_string(hidden.size());
    std::string const lastChunk = "0\r\n\r\n";
    std::string const next = "GET /ping HTTP/1.1\r\nHost: station\r\n\r\n";
    std::string const pong = R"({"message":"pong","status":"ok"})";
    constexpr std::size_t kLine = 8192; // the library's bound of one line, with its CRLF [bytes]
    // "X-Pad: " and the CRLF around a value of `valueBytes`; "GET /ping?" and " HTTP/1.1\r\n" around a query.
    auto const padLine = [](std::size_t lineBytes) { return "X-Pad: " + std::string(lineBytes - 9, 'p') + "\r\n"; };
    auto const longLine = [](std::size_t lineBytes) {
        return "GET /ping?" + std::string(lineBytes - 21, 'q') + " HTTP/1.1\r\nHost: station\r\n\r\n";
    };
    struct Case {
        char const* name;
        std::string bytes;
        int status;
        bool keeps; // the connection goes on after the answer
    };
    Case const cases[] = {
        {"two lengths", post + "Content-Length: 0\r\nContent-Length: " + hiddenLength + "\r\n\r\n" + hidden, 400, false},
        {"a list of lengths", post + "Content-Length: 22, 5\r\n\r\n" + std::string(22, ' '), 400, false},
        {"space before the colon", post + "Content-Length : " + hiddenLength + "\r\n\r\n" + hidden, 400, false},
        {"chunked with a length", post + "Transfer-Encoding: chunked\r\nContent-Length: " +
             std::to_string(lastChunk.size() + hidden.size()) + "\r\n\r\n" + lastChunk + hidden, 400, false},
        {"last coding not chunked", post + "Transfer-Encoding: xchunked\r\nContent-Length: " + hiddenLength +
             "\r\n\r\n" + hidden, 400, false},
        {"a coding chunked only when URL-decoded", post + "Transfer-Encoding: chunke%64\r\n\r\n" + lastChunk + hidden,
         400, false},
        {"a broken chunk", post + "Transfer-Encoding: chunked\r\n\r\n5\r\n{}   XX" + lastChunk, 400, false},
        {"a request line of four parts", "GET /t/smuggled HTTP/1.1 x\r\nHost: station\r\n\r\n", 400, false},
        {"a target with a second query", "POST /t/length?a?b HTTP/1.1\r\nHost: station\r\nContent-Length: " +
             hiddenLength + "\r\n\r\n" + hidden, 400, false},
        {"another coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + lastChunk, 501, false},
        {"a GET with a length body", ping + "Content-Length: 5\r\n\r\nhello", 200, true},
        {"a GET with a chunked body", ping + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" + lastChunk, 200, true},
        {"a GET with an empty body", ping + "Content-Length: 0\r\n\r\n", 200, true},
        {"a GET whose body is a request", ping + "Content-Length: " + hiddenLength + "\r\n\r\n" + hidden, 200, true},
        {"a listing GET with a body", "GET /cp/list HTTP/1.1\r\nHost: station\r\nContent-Length: 2\r\n\r\n{}", 200,
         true},
        {"a later minor version", "GET /ping HTTP/1.2\r\nHost: station\r\n\r\n", 200, true},
        {"HTTP/2.0", "GET /ping HTTP/2.0\r\nHost: station\r\n\r\n", 505, false},
        {"the HTTP/2 connection preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, false},
        {"an unknown method", "FOO /ping HTTP/1.1\r\nHost: station\r\n\r\n", 501, false},
        {"a header line at the line bound", ping + padLine(kLine) + "\r\n", 200, true},
        {"a header line over the line bound", ping + padLine(kLine + 1) + "\r\n", 431, false},
        {"a request line at the line bound", longLine(kLine), 200, true},
        {"a request line over the line bound", longLine(kLine + 1), 414, false},
        {"HTTP/1.0 without keep-alive", "GET /ping HTTP/1.0\r\n\r\n", 200, false},
        {"the client's Connection: close", ping + "Connection: close\r\n\r\n", 200, false},
    };
    for (Case const& c : cases) {
        for (Arrival arrival : {Arrival::Whole, Arrival::ByteByByte, Arrival::AfterAnswer}) {
            if (arrival == Arrival::AfterAnswer && !c.keeps) {
                continue; // nothing is sent after a last answer
            }
            std::string const what = std::string(c.name) + " (" + nameOf(arrival) + ")";
            RawClient client(impl.boundPort());
            ASSERT_TRUE(client.connected()) << what;
            std::string const status = "HTTP/1.1 " + std::to_string(c.status) + " ";
            if (arrival == Arrival::ByteByByte) {
                // Sending stops once an answer that ends the connection begins.
                client.sendByteByByte(c.bytes + next, !c.keeps);
            } else if (arrival == Arrival::Whole) {
                ASSERT_TRUE(client.send(c.bytes + next)) << what;
            } else {
                ASSERT_TRUE(client.send(c.bytes)) << what;
            }
            if (c.keeps) {
                std::string const first = client.answer(std::chrono::seconds(20));
                EXPECT_EQ(first.rfind(status, 0), 0u) << what << ": " << first.substr(0, 512);
                EXPECT_EQ(first.find("Connection: close"), std::string::npos) << what << ": " << first.substr(0, 512);
                if (arrival == Arrival::AfterAnswer) {
                    ASSERT_TRUE(client.send(next)) << what;
                }
                std::string const second = client.answer(std::chrono::seconds(20));
                EXPECT_EQ(second.rfind("HTTP/1.1 200 ", 0), 0u) << what << ": next request: " << second;
                EXPECT_NE(second.find(pong), std::string::npos) << what << ": next request: " << second;
                continue;
            }
            bool ended = false;
            std::string const received = client.receive(std::chrono::seconds(20), ended);
            EXPECT_TRUE(ended) << what << ": connection kept";
            EXPECT_EQ(answersIn(received), 1u) << what << ": " << received;
            EXPECT_EQ(received.rfind(status, 0), 0u) << what << ": " << received;
            EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << what << ": " << received;
            EXPECT_EQ(received.find("Keep-Alive:"), std::string::npos) << what << ": " << received;
            EXPECT_NE(received.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << what << ": " << received;
            if (c.status >= 400) {
                EXPECT_NE(received.find(R"("status":"invalid_request")"), std::string::npos) << what << ": " << received;
            }
        }
    }
    EXPECT_EQ(handled.load(), 0);
    EXPECT_EQ(smuggled.load(), 0);
}

// A chunked body's trailer fields are taken within the head limit and dropped: the route gets the
// decoded body, and the connection goes on with the next request.
TEST(HttpServer, ChunkedBodyWithTrailerFieldsIsTaken)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    impl.server.Post("/t/echo", [](httplib::Request const& req, httplib::Response& res) {
        qelt::http::writeJson(res, 200, {{"body", req.body}, {"trailer", req.has_header("X-T")}});
    });
    Served served(impl);
    RawClient client(impl.boundPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /t/echo HTTP/1.1\r\nHost: station\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3;part=1\r\nabc\r\n2\r\nde\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n"
                            "GET /ping HTTP/1.1\r\nHost: station\r\nConnection: close\r\n\r\n"));
    bool ended = false;
    std::string const received = client.receive(std::chrono::seconds(10), ended);
    EXPECT_TRUE(ended) << received;
    EXPECT_EQ(answersIn(received), 2u) << received;
    EXPECT_EQ(received.rfind("HTTP/1.1 200 ", 0), 0u) << received;
    EXPECT_NE(received.find(R"({"body":"abcde","trailer":false})"), std::string::npos) << received;
    EXPECT_NE(received.find(R"({"message":"pong","status":"ok"})"), std::string::npos) << received;
}

// Empty lines before a request line are skipped, as RFC 9112 asks of a server: a client that ends
// a body with an extra CRLF gets its next request answered on the same connection.
TEST(HttpServer, EmptyLinesBeforeARequestAreSkipped)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    impl.server.Post("/t/echo", [](httplib::Request const& req, httplib::Response& res) {
        qelt::http::writeJson(res, 200, {{"body", req.body}});
    });
    Served served(impl);
    RawClient client(impl.boundPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("\r\nPOST /t/echo HTTP/1.1\r\nHost: station\r\nContent-Length: 2\r\n\r\n{}\r\n\r"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the line end's LF comes in a read of its own
    ASSERT_TRUE(client.send("\nGET /ping HTTP/1.1\r\nHost: station\r\nConnection: close\r\n\r\n"));
    bool ended = false;
    std::string const received = client.receive(std::chrono::seconds(10), ended);
    EXPECT_TRUE(ended) << received;
    EXPECT_EQ(answersIn(received), 2u) << received;
    EXPECT_EQ(received.rfind("HTTP/1.1 200 ", 0), 0u) << received;
    EXPECT_NE(received.find(R"({"body":"{}"})"), std::string::npos) << received;
    EXPECT_NE(received.find(R"({"message":"pong","status":"ok"})"), std::string::npos) << received;
}

// A client that waits for "100 Continue" before a body over the payload limit is not asked for
// it: the answer is 413 at once, and the connection ends. A head over the head limit is answered
// 431 before its connection ends.
TEST(HttpServer, OversizedRequestsAreAnsweredBeforeTheConnectionEnds)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    std::atomic<int> handled{0};
    impl.server.Post("/t/length", [&handled](httplib::Request const&, httplib::Response& res) {
        ++handled;
        qelt::http::writeJson(res, 200, {{"handled", true}});
    });
    Served served(impl);
    {
        RawClient client(impl.boundPort());
        ASSERT_TRUE(client.send("POST /t/length HTTP/1.1\r\nHost: station\r\nExpect: 100-continue\r\n"
                                "Content-Length: " + std::to_string(Impl::kMaxPayloadBytes + 1) + "\r\n\r\n"));
        bool ended = false;
        std::string const received = client.receive(std::chrono::seconds(3), ended);
        EXPECT_TRUE(ended) << received;
        EXPECT_EQ(received.find("100 Continue"), std::string::npos) << received;
        EXPECT_EQ(received.rfind("HTTP/1.1 413 ", 0), 0u) << received;
        EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
        EXPECT_NE(received.find(R"({"error":"request body too large","status":"invalid_arguments"})"), std::string::npos)
            << received;
    }
    {
        RawClient client(impl.boundPort());
        std::string const head = "GET /ping HTTP/1.1\r\nHost: station\r\nX-Big: " +
            std::string(qelt::http::StationHttpServer::kMaxHeadBytes, 'a') + "\r\n\r\n";
        client.send(head);
        bool ended = false;
        std::string const received = client.receive(std::chrono::seconds(3), ended);
        EXPECT_TRUE(ended) << received.substr(0, 256);
        EXPECT_EQ(answersIn(received), 1u) << received.substr(0, 256);
        EXPECT_EQ(received.rfind("HTTP/1.1 431 ", 0), 0u) << received.substr(0, 256);
        EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    }
    EXPECT_EQ(handled.load(), 0);
}

using qelt::test::kPlainAllocator;

// The process's anonymous memory in RAM [KiB]: its heap among it.
long long anonymousKib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        long long value = 0;
        if (key == "RssAnon:" && status >> value) {
            return value;
        }
    }
    return -1;
}

// Bursts of chunked bodies over the payload limit, 16 at once, each refused as it passes the
// limit: the megabytes their connections buffered go back to the system, as a large accepted
// body's do, rather than staying with the heap of the worker threads.
TEST(HttpServer, RefusedChunkedBodiesGiveTheirMemoryBack)
{
    if (!kPlainAllocator) {
        GTEST_SKIP() << "a sanitizer's allocator keeps what is freed";
    }
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    Served served(impl);
    constexpr int kClients = 16;
    constexpr std::size_t kBodyBytes = 4 * 1024 * 1024;
    std::string const chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    auto const burst = [&] {
        std::vector<std::thread> senders;
        std::atomic<int> refused{0};
        for (int i = 0; i < kClients; ++i) {
            senders.emplace_back([&] {
                RawClient client(impl.boundPort());
                client.send("POST /ping HTTP/1.1\r\nHost: station\r\nTransfer-Encoding: chunked\r\n\r\n");
                for (std::size_t sent = 0; sent < kBodyBytes && client.send(chunk); sent += 0x10000) {
                }
                bool ended = false;
                std::string const received = client.receive(std::chrono::seconds(10), ended);
                refused += ended && received.rfind("HTTP/1.1 413 ", 0) == 0 ? 1 : 0;
            });
        }
        for (std::thread& sender : senders) {
            sender.join();
        }
        return refused.load();
    };
    // The workers' own buffers are in use before the first figure.
    ASSERT_EQ(curl("GET", served.url("/ping")).status, 200);
    long long const before = anonymousKib();
    ASSERT_GT(before, 0);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(burst(), kClients) << round;
    }
    long long const kept = anonymousKib() - before;
    // Each refused connection buffered more than the 1 MiB limit, 16 MiB at the least at once;
    // what stays is the threads' own (about 4 MiB), where the heap kept some 50 MiB.
    EXPECT_LT(kept, 12 * 1024) << "KiB kept after three bursts";
}

// A request whose body does not arrive within its time is answered 408 with "Connection: close"
// and its connection ends: what the client sends next is never taken as a request of its own,
// and the route never gets the part that came.
TEST(HttpServer, UnfinishedBodyEndsItsConnection)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    std::atomic<int> handled{0};
    impl.server.Post("/t/length", [&handled](httplib::Request const&, httplib::Response& res) {
        ++handled;
        qelt::http::writeJson(res, 200, {{"handled", true}});
    });
    impl.server.set_read_timeout(0, 300000); // the pause within a request after which it is given up
    Served served(impl);
    RawClient client(impl.boundPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /t/length HTTP/1.1\r\nHost: station\r\nContent-Type: application/json\r\n"
                            "Content-Length: 40\r\n\r\n{\"a\":"));
    std::string const answer = client.answer(std::chrono::seconds(5));
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    client.send("GET /ping HTTP/1.1\r\nHost: station\r\n\r\n");
    bool ended = false;
    std::string const after = client.receive(std::chrono::seconds(3), ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(answersIn(after), 0u) << after;
    EXPECT_EQ(handled.load(), 0);
}

// The server's threads sleep while nothing happens (no wake-up steps), and a stop ends them at
// once although slow clients are in the middle of their requests, which are all ended.
TEST(HttpServer, IdleServerSleepsAndStopsAtOnce)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    std::set<pid_t> const before = qelt::test::threadIds();
    std::thread server([&] { impl.run(); });
    ASSERT_TRUE(qelt::test::waitUntil([&] { return impl.boundPort() != 0; }));
    ASSERT_EQ(curl("GET", "http://127.0.0.1:" + std::to_string(impl.boundPort()) + "/ping").status, 200);
    std::set<pid_t> const threads = qelt::test::newThreads(before);
    ASSERT_GE(threads.size(), Impl::kWorkerThreads);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the client's close is taken first
    ASSERT_TRUE(qelt::test::waitUntilAsleep(threads));
    long long const woken = qelt::test::wakeupsDuring(threads, std::chrono::seconds(1));
    EXPECT_LE(woken, 1) << "the idle server's " << threads.size() << " threads woke " << woken << " times in 1 s";

    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 6; ++i) {
        slow.push_back(std::make_unique<RawClient>(impl.boundPort()));
        slow.back()->send("GET /ping HTTP/1.1\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto const started = std::chrono::steady_clock::now();
    impl.stop();
    server.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    for (std::unique_ptr<RawClient> const& client : slow) {
        bool ended = false;
        client->receive(std::chrono::seconds(1), ended);
        EXPECT_TRUE(ended);
    }
}

// A request on a kept connection wakes one server thread, which reads and answers it: no second
// thread is woken to hand it over to.
TEST(HttpServer, EachRequestWakesOneThread)
{
    ConfiguredStation station({{"ip", "127.0.0.1"}, {"port", 0}});
    Impl impl;
    constexpr int kRequests = 200;
    impl.server.set_keep_alive_max_count(kRequests + 1); // one connection for all of them
    // No request lines: a worker writing one to a slow reader of the output would sleep too.
    qelt::test::LogCapture quiet(spdlog::level::warn);
    std::set<pid_t> const before = qelt::test::threadIds();
    Served served(impl);
    std::string const ping = "GET /ping HTTP/1.1\r\nHost: station\r\n\r\n";
    RawClient client(impl.boundPort());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(ping));
    ASSERT_EQ(client.answer(std::chrono::seconds(5)).rfind("HTTP/1.1 200 ", 0), 0u);
    std::set<pid_t> const threads = qelt::test::newThreads(before);
    // Each request finds every thread in its wait: were the last one's thread not back in it yet,
    // the kernel would wake another for the bytes, which finds them taken and sleeps again, however
    // the server hands its work out.
    ASSERT_TRUE(qelt::test::waitUntilAsleep(threads));
    long long woken = 0;
    for (int i = 0; i < kRequests; ++i) {
        long long const start = sleepsOf(threads);
        ASSERT_TRUE(client.send(ping)) << i;
        ASSERT_EQ(client.answer(std::chrono::seconds(5)).rfind("HTTP/1.1 200 ", 0), 0u) << i;
        ASSERT_TRUE(qelt::test::waitUntilAsleep(threads)) << i;
        woken += sleepsOf(threads) - start;
    }
    EXPECT_LE(woken, kRequests * 3 / 2) << threads.size() << " server threads woke " << woken << " times for "
                                        << kRequests << " requests";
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

// A body is refused before its tree grows past the bounds: nested deeper than 64, or holding more
// values than kMaxBodyValues (a 16 MiB array of small numbers would otherwise cost hundreds of MB).
TEST(HttpRequest, BodyBeyondItsBoundsIsRefused)
{
    auto const array = [](std::size_t elements) {
        std::string text = "[";
        for (std::size_t i = 0; i < elements; ++i) {
            text += i == 0 ? "1" : ",1";
        }
        return text + "]";
    };
    // The array itself counts as one value.
    EXPECT_EQ(qelt::http::parseBody(array(qelt::http::kMaxBodyValues - 1)).size(), qelt::http::kMaxBodyValues - 1);
    EXPECT_THROW(qelt::http::parseBody(array(qelt::http::kMaxBodyValues)), qelt::http::BodyTooLarge);
    std::string object = "{";
    for (std::size_t i = 0; i < qelt::http::kMaxBodyValues / 2; ++i) {
        object += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    }
    object += "}";
    EXPECT_THROW(qelt::http::parseBody(object), qelt::http::BodyTooLarge) << "keys count too";
    EXPECT_THROW(qelt::http::parseBody(std::string(100, '[') + std::string(100, ']')), qelt::http::BodyTooDeep);
    EXPECT_NO_THROW(qelt::http::parseBody(std::string(64, '[') + std::string(64, ']')));
}

// A body of empty objects side by side up to the value bound (196 KB) is read in time linear in
// its size, and one past the bound is refused as soon as the count passes it: each costs a few
// plain parses of the same text, not one walk of the array per object.
TEST(HttpRequest, SiblingObjectsCostLinearTime)
{
    struct Case {
        std::size_t objects;
        bool refused;
    };
    for (Case const& c : {Case{qelt::http::kMaxBodyValues - 1, false}, Case{4 * qelt::http::kMaxBodyValues, true}}) {
        SCOPED_TRACE(c.objects);
        std::string const body = qelt::test::siblingObjects(c.objects);
        double const cost = qelt::test::costInPlainParses(body, [&] {
            if (c.refused) {
                EXPECT_THROW(qelt::http::parseBody(body), qelt::http::BodyTooLarge);
            } else {
                EXPECT_EQ(qelt::http::parseBody(body).size(), c.objects);
            }
        });
        EXPECT_LT(cost, 10.0);
    }
}

// An answer quoting bytes that are not UTF-8 is written with replacement characters, not thrown.
TEST(HttpRequest, AnswersNeverFailOnTheBytesTheyQuote)
{
    httplib::Response res;
    qelt::http::writeJson(res, 400, {{"error", std::string("bad byte \xff here")}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "{\"error\":\"bad byte \xEF\xBF\xBD here\"}");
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
