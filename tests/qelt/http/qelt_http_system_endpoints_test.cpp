// The system endpoints and the hardware catalogues over real loopback sockets, with curl as the
// client: /ping, the guarded /system/exec, /diagnostics/network and the three support lists.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "support/curl_client.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"

namespace {

using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;
using qelt::test::curl;
using qelt::test::CurlRequest;
using qelt::test::CurlResponse;

constexpr char kToken[] = "exec-token-7f3a9c";

// A scratch station with "services"."http" = `http` and a server built from it, served on a
// thread of the test.
class Api {
public:
    explicit Api(nlohmann::json const& http) : m_station(false)
    {
        nlohmann::json const config = {{"version", "1.0"}, {"services", {{"http", http}}}};
        qelt::test::writeFile(m_station.path("config.json"), config.dump());
        m_station.initConfig();
        m_impl = std::make_unique<Impl>();
        m_thread = std::thread([this] { m_impl->run(); });
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (m_impl->boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Api()
    {
        m_impl->stop();
        m_thread.join();
    }
    std::string url(std::string const& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_impl->boundPort()) + path;
    }
    CurlResponse exec(std::string const& body, char const* token = kToken) const
    {
        CurlRequest request;
        request.method = "POST";
        request.url = url("/system/exec");
        request.body = body;
        request.sendBody = true;
        request.headers.push_back("Content-Type: application/json");
        if (token != nullptr) {
            request.headers.push_back(std::string("X-Exec-Token: ") + token);
        }
        return curl(request);
    }

private:
    qelt::test::ScratchStation m_station;
    std::unique_ptr<Impl> m_impl;
    std::thread m_thread;
};

nlohmann::json loopbackApi()
{
    return {{"ip", "127.0.0.1"}, {"port", 0}, {"exec_token", kToken}};
}

// GET /ping answers the fixed liveness body, whatever the query.
TEST(SystemEndpoints, PingAnswersPong)
{
    Api api(loopbackApi());
    for (char const* path : {"/ping", "/ping?probe=1"}) {
        CurlResponse const r = curl("GET", api.url(path));
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, R"({"message":"pong","status":"ok"})") << path;
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
    }
}

// The command endpoint on a server bound to all interfaces is refused even with the right token.
TEST(SystemEndpoints, ExecRefusedWhenNotBoundToLoopback)
{
    Api api({{"ip", "0.0.0.0"}, {"port", 0}, {"exec_token", kToken}});
    CurlResponse const r = api.exec(R"({"command":"echo a"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"exec disabled: server not bound to loopback","status":"unauthorized"})");
}

// Without the configured token (none configured, none sent, a wrong one, a prefix of it) the
// command endpoint answers 401, and the token is never written to the log.
TEST(SystemEndpoints, ExecRequiresTheToken)
{
    constexpr char kUnauthorized[] = R"({"error":"exec unauthorized: missing or invalid X-Exec-Token","status":"unauthorized"})";
    qelt::test::LogCapture log(spdlog::level::trace);
    {
        Api api({{"ip", "127.0.0.1"}, {"port", 0}});
        CurlResponse const r = api.exec(R"({"command":"echo a"})", "anything");
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, kUnauthorized);
    }
    qelt::ConfigManager::instance().setSection("services", {{"http", loopbackApi()}});
    Api api(loopbackApi());
    for (char const* token : {static_cast<char const*>(nullptr), "", "wrong", "exec-token-7f3a9", "exec-token-7f3a9cX"}) {
        CurlResponse const r = api.exec(R"({"command":"echo a"})", token);
        EXPECT_EQ(r.status, 401) << (token ? token : "(none)");
        EXPECT_EQ(r.body, kUnauthorized);
    }
    EXPECT_TRUE(log.has("[Exec] Refusing /system/exec: missing or invalid X-Exec-Token from 127.0.0.1")) << log.text();
    EXPECT_EQ(log.text().find(kToken), std::string::npos) << log.text();
}

// With the token, the shell runs the command with its quotes intact and the answer carries its
// output streams and exit status; a time-out stops it, keeps what it wrote and says so beside it,
// and an exit status of 124 of the command's own is no time-out.
TEST(SystemEndpoints, ExecRunsTheCommand)
{
    qelt::test::LogCapture log(spdlog::level::trace);
    Api api(loopbackApi());
    struct Case {
        char const* body;
        int exitCode;
        char const* out;
        char const* err;
        bool timedOut;
    };
    Case const cases[] = {
        {R"({"command":"echo 'a'"})", 0, "a\n", "", false},
        {R"({"command":"echo out; echo err >&2; exit 3"})", 3, "out\n", "err\n", false},
        {R"({"command":"exit 124"})", 124, "", "", false},
        {R"({"command":"sleep 60","timeout_sec":1})", 124, "", "", true},
        {R"({"command":"echo begun; echo warming >&2; exec sleep 60","timeout_sec":1})", 124, "begun\n", "warming\n",
         true},
        // 0 is no unlimited wait: the shortest limit of 1 s holds.
        {R"({"command":"sleep 60","timeout_sec":0})", 124, "", "", true},
        {R"({"command":"kill -9 $$"})", -1, "", "", false},
    };
    for (Case const& c : cases) {
        auto const started = std::chrono::steady_clock::now();
        CurlResponse const r = api.exec(c.body);
        auto const took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
        nlohmann::json const answer = nlohmann::json::parse(r.body);
        EXPECT_EQ(answer.at("exit_code"), c.exitCode) << c.body;
        EXPECT_EQ(answer.at("stdout"), c.out) << c.body;
        EXPECT_EQ(answer.at("stderr"), c.err) << c.body;
        EXPECT_EQ(answer.at("timed_out"), c.timedOut) << c.body;
        EXPECT_FALSE(answer.contains("status")) << c.body;
        EXPECT_EQ(answer.value("error", ""), c.timedOut ? "Command timed out" : "") << c.body;
        if (c.timedOut) {
            // Stopped at its limit, long before its own end; the margin is for a loaded machine.
            EXPECT_LT(took, std::chrono::seconds(30)) << c.body;
        }
    }
    // The command text may carry credentials; it is not logged.
    EXPECT_EQ(log.text().find("echo out"), std::string::npos) << log.text();
}

// Output that is not UTF-8 still gives a JSON answer, with replacement characters.
TEST(SystemEndpoints, ExecOutputThatIsNotUtf8IsReplaced)
{
    Api api(loopbackApi());
    CurlResponse const r = api.exec(R"({"command":"printf 'a\\377b'"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body).at("stdout"), "a\xEF\xBF\xBD" "b");
}

// Input errors: a missing or non-string command is 400 invalid_arguments; a body that is no JSON
// or a "timeout_sec" that is no number is 400 with the JSON library's message.
TEST(SystemEndpoints, ExecRefusesBadInput)
{
    Api api(loopbackApi());
    for (char const* body : {R"({})", R"({"command":42})", R"({"command":["ls"]})", R"([1,2])"}) {
        CurlResponse const r = api.exec(body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(r.body, R"({"error":"Missing or non-string `command` field","status":"invalid_arguments"})") << body;
    }
    // The parser's message quotes the offending bytes, also when they are not UTF-8.
    for (char const* body : {"{not json", R"({"command":"echo a","timeout_sec":"10"})", "", "{\"command\":\xff}",
                             "\xc3\x28"}) {
        CurlResponse const r = api.exec(body);
        EXPECT_EQ(r.status, 400) << body << " " << r.body;
        nlohmann::json const answer = nlohmann::json::parse(r.body);
        EXPECT_EQ(answer.at("status"), "general_error") << body;
        EXPECT_FALSE(answer.at("error").get<std::string>().empty()) << body;
    }
}

// An empty body runs the two ping probes and no trace; a flag that is no boolean fails the
// request; a configured target that is no host name or address never reaches a command line.
TEST(SystemEndpoints, NetworkDiagnostics)
{
    nlohmann::json http = loopbackApi();
    http["diagnostics_internet_target"] = "127.0.0.1";
    http["diagnostics_service_host"] = "localhost";
    qelt::test::LogCapture log;
    {
        Api api(http);
        CurlRequest request;
        request.method = "POST";
        request.url = api.url("/diagnostics/network");
        request.sendBody = true;
        CurlResponse const r = curl(request);
        ASSERT_EQ(r.status, 200) << r.body;
        nlohmann::json const answer = nlohmann::json::parse(r.body);
        EXPECT_EQ(answer.at("success"), true);
        EXPECT_FALSE(answer.contains("traceroute"));
        for (char const* probe : {"internet", "qelt"}) {
            nlohmann::json const& result = answer.at(probe);
            ASSERT_TRUE(result.at("exit_code").is_number_integer()) << probe;
            EXPECT_TRUE(result.at("output").is_string()) << probe;
            EXPECT_EQ(result.at("success"), result.at("exit_code") == 0) << probe;
        }

        request.body = R"({"traceroute":"yes"})";
        CurlResponse const bad = curl(request);
        EXPECT_EQ(bad.status, 500);
        EXPECT_EQ(nlohmann::json::parse(bad.body).at("success"), false);

        request.body = R"({"internet_check":false,"qelt_check":false})";
        CurlResponse const none = curl(request);
        EXPECT_EQ(none.status, 200);
        EXPECT_EQ(none.body, R"({"success":true})");
    }

    http["diagnostics_internet_target"] = "127.0.0.1;touch injected";
    http["diagnostics_service_host"] = "-oProxyCommand";
    qelt::ConfigManager::instance().setSection("services", {{"http", http}});
    Api api(http);
    CurlRequest request;
    request.method = "POST";
    request.url = api.url("/diagnostics/network");
    request.body = R"({"traceroute":true})";
    CurlResponse const r = curl(request);
    ASSERT_EQ(r.status, 200) << r.body;
    nlohmann::json const answer = nlohmann::json::parse(r.body);
    for (char const* probe : {"internet", "qelt", "traceroute"}) {
        EXPECT_EQ(answer.at(probe).at("exit_code"), -1) << probe;
        EXPECT_EQ(answer.at(probe).at("output"), "invalid probe target") << probe;
    }
    EXPECT_FALSE(qelt::test::fileExists("injected"));
}

// The catalogues are fixed documents: exactly these bytes, for every request, whatever its query
// or body.
TEST(SupportCatalogues, FixedDocuments)
{
    struct Case {
        char const* path;
        char const* body;
    };
    Case const cases[] = {
        {"/cp/support-list",
         R"([{"manufacturer":"morvalex","models":[{"connection_types":["rs485"],"description":"EVSE device","model":"evse"}]},)"
         R"({"manufacturer":"vector","models":[{"connection_types":["mqtt","ocpp_1_6"],"description":"EVSE device","model":"vsecc"}]},)"
         R"({"manufacturer":"qelt_tech","models":[{"connection_types":["rs485"],"description":"EVSE device","model":"ac"},)"
         R"({"connection_types":["rs485"],"description":"EVSE device","model":"dc"},)"
         R"({"connection_types":["simulator"],"description":"Virtual simulator","model":"simulator"}]}])"},
        {"/energymeter/support-list",
         R"([{"manufacturer":"eastron","models":[)"
         R"({"connection_types":["modbus_rtu_rs485"],"default_modbus_address":1,"description":"1-phase energymeter","model":"sdm320c"},)"
         R"({"connection_types":["modbus_rtu_rs485"],"default_modbus_address":1,"description":"3-phase energymeter","model":"sdm630"}]},)"
         R"({"manufacturer":"carlo_gavazzi","models":[)"
         R"({"connection_types":["modbus_rtu_rs485"],"default_modbus_address":1,"description":"3-phase energymeter","model":"em340"}]},)"
         R"({"manufacturer":"shelly","models":[)"
         R"({"connection_types":["ip"],"description":"3-phase energymeter","model":"3em"},)"
         R"({"connection_types":["ip"],"description":"3-phase energymeter","model":"3em_63_g3"}]},)"
         R"({"manufacturer":"noark","models":[)"
         R"({"connection_types":["modbus_rtu_rs485","pulse"],"default_modbus_address":1,)"
         R"J("description":"3-phase energymeter (Modbus RTU or S0 pulse output)","model":"ex9ems"}]},)J"
         R"({"manufacturer":"qelt_tech","models":[)"
         R"({"connection_types":["ip"],"description":"3-phase energymeter","model":"qelt_meter"},)"
         R"({"connection_types":["ip"],"description":"3-phase energymeter","model":"qelt_meter_2"},)"
         R"J({"connection_types":["simulator"],"description":"Home energy simulator (3-phase)","model":"simulator"}]}])J"},
        {"/rfid/reader/support-list",
         R"([{"manufacturer":"netronix","models":[)"
         R"({"connection_types":["rs485"],"description":"RFID reader for RS485 bus","model":"d4r"},)"
         R"({"connection_types":["rs485"],"description":"Compact RFID reader for RS485 bus","model":"nano_us"}]},)"
         R"({"manufacturer":"elatec","models":[{"connection_types":["serial"],"description":"USB/Serial RFID reader","model":"twn4"}]},)"
         R"({"manufacturer":"qelt_tech","models":[)"
         R"({"connection_types":["virtual"],"description":"Virtual RFID reader for testing","model":"simulator"}]}])"},
    };
    Api api(loopbackApi());
    for (Case const& c : cases) {
        for (std::string const& query : {std::string(), std::string("?internal_id=3&x=y")}) {
            CurlRequest request;
            request.url = api.url(c.path + query);
            request.body = query.empty() ? "" : R"({"ignored":true})";
            CurlResponse const r = curl(request);
            EXPECT_EQ(r.status, 200) << c.path << query;
            EXPECT_EQ(r.body, c.body) << c.path << query;
            EXPECT_EQ(r.headers.at("content-type"), "application/json");
        }
    }
}

} // namespace
