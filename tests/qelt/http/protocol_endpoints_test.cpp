// The protocol settings routes over a scratch station: defaults and the password mask on read,
// the merge rules of the two change routes, the apply decisions against registered services,
// the OCPP version switch, the restart and the OCPP routes.

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/http/protocols_settings.h"
#include "qelt/protocol/mqtt_protocol_service.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/system/station_stop_request.h"
#include "support/fake_protocol_service.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/wait_until.h"

namespace {

using nlohmann::json;
using qelt::protocol::ProtocolConnectionStatusE;
using qelt::protocol::ProtocolProxyManager;
using qelt::protocol::ProtocolTypeE;
using qelt::test::FakeProtocolService;

json const kDefaultConnection = {{"server_url", ""}, {"use_ssl", false},    {"insecure_skip_verify", false},
                                 {"ca_cert", ""},    {"client_cert", ""}, {"client_key", ""}};

class ProtocolEndpoints : public qelt::test::HttpEndpointTest {
protected:
    static void setProtocols(json const& section) { qelt::ConfigManager::instance().setSection("protocols", section); }
    static json stored() { return qelt::ConfigManager::instance().getSection("protocols"); }

    // Registers a fake for each type named; they stay owned by the registry.
    FakeProtocolService* fake(ProtocolTypeE type, char const* name)
    {
        auto service = stl::makeUnique<FakeProtocolService>(type, name);
        FakeProtocolService* const raw = service.get();
        ProtocolProxyManager::instance().registerService(std::move(service));
        return raw;
    }

    qelt::test::JsonAnswer change(char const* route, json const& body)
    {
        auto const r = post(route, body);
        qelt::http::waitForProtocolApply();
        return r;
    }
};

// GET fills defaults only for a sub-object missing as a whole, drops a Modbus port and shows a
// stored password only as its mask; it never writes the file.
TEST_F(ProtocolEndpoints, ReadFillsDefaultsAndMasks)
{
    json const live = {{"modbus_tcp", {{"running", false}}},
                       {"ocpp", {{"running", false}, {"connected", false}, {"connection_status", "Disconnected"}}},
                       {"mqtt", {{"running", false}, {"connection_status", "Disconnected"}}}};
    json const defaults = {
        {"user_access", {{"modbus_tcp", false}, {"mqtt", false}, {"ocpp", false}}},
        {"modbus_tcp", {{"enabled", false}, {"running", false}}},
        {"mqtt",
         {{"enabled", false},  {"broker_address", ""}, {"port", 1883},        {"username", ""},
          {"password", ""},    {"topic", ""},          {"client_id", ""},     {"use_tls", false},
          {"insecure_skip_verify", false},             {"ca_cert", ""},       {"client_cert", ""},
          {"client_key", ""},  {"running", false},     {"connection_status", "Disconnected"}}},
        {"ocpp",
         {{"enabled", false},
          {"version", "1.6"},
          {"station_id", ""},
          {"heartbeat_interval", 30},
          {"ignore_offline_rfid_db", true},
          {"ocpp16", kDefaultConnection},
          {"ocpp20", kDefaultConnection},
          {"running", false},
          {"connected", false},
          {"connection_status", "Disconnected"}}},
    };
    struct Case {
        char const* name;
        json stored; // null: no section
        json expected;
    };
    Case const cases[] = {
        {"no section", json(), defaults},
        {"existing object kept as stored", {{"mqtt", {{"enabled", true}}}},
         [&] {
             json e = defaults;
             e["mqtt"] = {{"enabled", true}, {"running", false}, {"connection_status", "Disconnected"}};
             return e;
         }()},
        {"modbus port dropped, extra keys kept", {{"modbus_tcp", {{"enabled", true}, {"port", 502}}}, {"extra", 1}},
         [&] {
             json e = defaults;
             e["modbus_tcp"] = {{"enabled", true}, {"running", false}};
             e["extra"] = 1;
             return e;
         }()},
        {"stored password masked", {{"mqtt", {{"password", "s3cret"}}}},
         [&] {
             json e = defaults;
             e["mqtt"] = {{"password", "********"}, {"running", false}, {"connection_status", "Disconnected"}};
             return e;
         }()},
        {"user_access without ocpp", {{"user_access", {{"mqtt", true}}}},
         [&] {
             json e = defaults;
             e["user_access"] = {{"mqtt", true}, {"ocpp", false}};
             return e;
         }()},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        setProtocols(c.stored.is_null() ? json::object() : c.stored);
        std::string const before = qelt::test::readFile(station.path("config.json"));
        auto const r = get("/protocols");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json, c.expected);
        EXPECT_EQ(qelt::test::readFile(station.path("config.json")), before);
    }
}

// The merge takes only the listed keys: the user route only sections the user may change, the
// developer route also "user_access"; the mask keeps the stored password, certificate paths and
// live keys are never taken from a body.
TEST_F(ProtocolEndpoints, ChangeRoutesMergeRules)
{
    json const base = {{"user_access", {{"modbus_tcp", false}, {"mqtt", true}, {"ocpp", false}}},
                       {"mqtt", {{"password", "old"}, {"ca_cert", "certs/protocols/mqtt_ca.pem"}}},
                       {"ocpp", {{"version", "1.6"}, {"ocpp16", {{"ca_cert", "certs/protocols/a.pem"}}}}}};
    struct Case {
        char const* name;
        char const* route;
        json body;
        std::vector<std::pair<json::json_pointer, json>> expected; // pointer into the stored section
    };
    using P = json::json_pointer;
    Case const cases[] = {
        {"user route drops a section without access", "/protocols/config",
         {{"ocpp", {{"enabled", true}}}, {"modbus_tcp", {{"enabled", true}}}},
         {{P("/ocpp/enabled"), json()}, {P("/modbus_tcp/enabled"), false}}},
        {"user route takes a section with access", "/protocols/config", {{"mqtt", {{"topic", "t"}}}},
         {{P("/mqtt/topic"), "t"}, {P("/mqtt/password"), "old"}}},
        {"user route never writes user_access", "/protocols/config", {{"user_access", {{"ocpp", true}}}},
         {{P("/user_access/ocpp"), false}}},
        {"developer route writes user_access", "/protocols/developer", {{"user_access", {{"ocpp", true}}}},
         {{P("/user_access/ocpp"), true}, {P("/user_access/mqtt"), true}}},
        {"mask keeps the password", "/protocols/developer", {{"mqtt", {{"password", "********"}}}},
         {{P("/mqtt/password"), "old"}}},
        {"empty password clears it", "/protocols/developer", {{"mqtt", {{"password", ""}}}},
         {{P("/mqtt/password"), ""}}},
        {"certificate paths and live keys are not taken", "/protocols/developer",
         {{"mqtt", {{"ca_cert", "/etc/shadow"}, {"running", true}}},
          {"ocpp", {{"connected", true}, {"ocpp16", {{"ca_cert", "/etc/shadow"}, {"server_url", "ws://h/"}}}}}},
         {{P("/mqtt/ca_cert"), "certs/protocols/mqtt_ca.pem"},
          {P("/mqtt/running"), json()},
          {P("/ocpp/connected"), json()},
          {P("/ocpp/ocpp16/ca_cert"), "certs/protocols/a.pem"},
          {P("/ocpp/ocpp16/server_url"), "ws://h/"}}},
        {"a version of another kind is stored as posted", "/protocols/developer", {{"ocpp", {{"version", 2}}}},
         {{P("/ocpp/version"), 2}}},
        {"a body that is no object saves the defaults", "/protocols/developer", json::array(),
         {{P("/modbus_tcp/enabled"), false}, {P("/ocpp/version"), "1.6"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        setProtocols(base);
        auto const r = change(c.route, c.body);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json, (json{{"success", true}}));
        json const file = fileSection("protocols");
        for (auto const& [pointer, value] : c.expected) {
            EXPECT_EQ(file.contains(pointer) ? file.at(pointer) : json(), value) << pointer.to_string();
        }
        EXPECT_EQ(stored(), file);
    }
}

// A body that is no JSON is answered 500; its text, which may hold the password, is not logged.
TEST_F(ProtocolEndpoints, MalformedBodyNeverLogsThePassword)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    for (char const* route : {"/protocols/config", "/protocols/developer"}) {
        auto const r = postText(route, R"({"mqtt": {"password": "hunter2-secret")");
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.json, (json{{"status", "general_error"}}));
        auto const ok = postText(route, R"({"mqtt": {"password": "hunter2-secret"}})");
        EXPECT_EQ(ok.status, 200);
    }
    qelt::http::waitForProtocolApply();
    EXPECT_FALSE(log.has("hunter2-secret"));
    EXPECT_TRUE(log.has("request body is no JSON"));
}

// A save that fails is answered as a failure, and memory keeps what the file holds.
TEST_F(ProtocolEndpoints, FailedSaveIsAFailure)
{
    setProtocols({{"mqtt", {{"topic", "before"}}}});
    // The crash-safe write goes through "config.json.tmp": a folder there makes it fail.
    std::filesystem::create_directory(station.path("config.json.tmp"));
    std::filesystem::create_directory(station.path("config.json.tmp") + "/x");
    auto const r = change("/protocols/developer", {{"mqtt", {{"topic", "after"}}}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, (json{{"status", "general_error"}}));
    EXPECT_EQ(stored().at("mqtt").at("topic"), "before");
}

// The step that writes the section: the change sees the section with its defaults and what it
// made is stored and on file; a change that throws, or a write that fails, leaves memory with
// what the file holds.
TEST_F(ProtocolEndpoints, SaveProtocolsConfigWritesTheSection)
{
    setProtocols({{"mqtt", {{"topic", "before"}}}});
    json merged;
    ASSERT_TRUE(qelt::http::saveProtocolsConfig(
        [](json& section) {
            EXPECT_EQ(section.at("ocpp").at("version"), "1.6") << "defaults filled in";
            section["mqtt"]["topic"] = "after";
        },
        merged));
    EXPECT_EQ(merged.at("mqtt").at("topic"), "after");
    EXPECT_EQ(fileSection("protocols"), merged);
    EXPECT_EQ(stored(), merged);

    EXPECT_THROW(qelt::http::saveProtocolsConfig(
                     [](json& section) {
                         section["mqtt"]["topic"] = "thrown";
                         throw std::runtime_error("refused");
                     },
                     merged),
                 std::runtime_error);
    EXPECT_EQ(stored().at("mqtt").at("topic"), "after");

    std::filesystem::create_directory(station.path("config.json.tmp"));
    std::filesystem::create_directory(station.path("config.json.tmp") + "/x");
    qelt::test::LogCapture log;
    EXPECT_FALSE(qelt::http::saveProtocolsConfig([](json& section) { section["mqtt"]["topic"] = "unsaved"; }, merged));
    EXPECT_TRUE(log.has("error Failed to save protocols config")) << log.text();
    EXPECT_EQ(stored().at("mqtt").at("topic"), "after");
    EXPECT_EQ(fileSection("protocols").at("mqtt").at("topic"), "after");
}

// The apply worker's decision for MQTT and Modbus TCP: registered x running x enabled x keys posted.
TEST_F(ProtocolEndpoints, ApplyDecisionTable)
{
    FakeProtocolService* const mqtt = fake(ProtocolTypeE::Mqtt, "mqtt");
    FakeProtocolService* const modbus = fake(ProtocolTypeE::ModbusTcp, "modbus_tcp");
    struct Case {
        char const* name;
        FakeProtocolService* service;
        char const* section;
        bool running;
        json posted;
        int starts;
        int stops;
        char const* logged; // null: no decision logged
    };
    Case const cases[] = {
        {"running, disabled: stopped", mqtt, "mqtt", true, {{"enabled", false}}, 0, 1, "mqtt disabled, stopping service"},
        {"stopped, disabled: nothing", mqtt, "mqtt", false, {{"enabled", false}}, 0, 0, nullptr},
        {"running, enabled, only switch posted: nothing", mqtt, "mqtt", true, {{"enabled", true}, {"connected", true}},
         0, 0, nullptr},
        {"running, enabled, setting posted: applied", mqtt, "mqtt", true, {{"enabled", true}, {"topic", "t"}}, 0, 0,
         "mqtt config changed, restarting service"},
        {"stopped, enabled: started", mqtt, "mqtt", false, {{"enabled", true}}, 1, 1, "mqtt enabled, starting service"},
        {"modbus stopped, enabled: started", modbus, "modbus_tcp", false, {{"enabled", true}}, 1, 1,
         "modbus_tcp enabled, starting service"},
        {"modbus running, disabled: stopped", modbus, "modbus_tcp", true, {{"enabled", false}}, 0, 1,
         "modbus_tcp disabled, stopping service"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        qelt::test::LogCapture log;
        c.service->setRunning(c.running);
        c.service->starts = 0;
        c.service->stops = 0;
        auto const r = change("/protocols/developer", {{c.section, c.posted}});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(c.service->starts.load(), c.starts);
        EXPECT_EQ(c.service->stops.load(), c.stops);
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.has(std::string("[Protocols] ") + c.logged)) << log.text();
        } else {
            EXPECT_FALSE(log.has("[Protocols]")) << log.text();
        }
    }
}

// An unregistered protocol: enabled asks the registry, which refuses and says so; disabled does nothing.
TEST_F(ProtocolEndpoints, ApplyToUnregisteredProtocol)
{
    qelt::test::LogCapture log;
    EXPECT_EQ(change("/protocols/developer", {{"mqtt", {{"enabled", false}}}}).status, 200);
    EXPECT_FALSE(log.has("[Protocols]")) << log.text();
    EXPECT_EQ(change("/protocols/developer", {{"mqtt", {{"enabled", true}}}}).status, 200);
    EXPECT_TRUE(log.has("[Protocols] mqtt enabled, starting service")) << log.text();
    EXPECT_TRUE(log.has("ProtocolProxyManager: service type 4 not registered")) << log.text();
}

// Without access the user route stores nothing and starts nothing; with access granted by the
// developer route the same body starts the real MQTT client against a real broker.
TEST_F(ProtocolEndpoints, UserAccessGatesTheApply)
{
    qelt::test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    ProtocolProxyManager::instance().registerService(stl::makeUnique<qelt::protocol::MqttProtocolService>());
    setProtocols({{"mqtt", {{"broker_address", "127.0.0.1"}, {"port", broker.port()}, {"topic", "cmd"}}}});

    EXPECT_EQ(change("/protocols/config", {{"mqtt", {{"enabled", true}}}}).status, 200);
    EXPECT_FALSE(stored().at("mqtt").contains("enabled"));
    EXPECT_FALSE(ProtocolProxyManager::instance().getService(ProtocolTypeE::Mqtt)->running());

    EXPECT_EQ(change("/protocols/developer", {{"user_access", {{"mqtt", true}}}}).status, 200);
    EXPECT_EQ(change("/protocols/config", {{"mqtt", {{"enabled", true}}}}).status, 200);
    EXPECT_TRUE(ProtocolProxyManager::instance().getService(ProtocolTypeE::Mqtt)->running());
    EXPECT_TRUE(qelt::test::waitUntil([&] { return get("/protocols").json.at("mqtt").at("running") == true; }));
    ProtocolProxyManager::instance().stopService(ProtocolTypeE::Mqtt);
}

// A version switch while the other version runs: the developer route stops the station in order
// (the stop request, never an exit); the user route hands over in place.
TEST_F(ProtocolEndpoints, OcppVersionSwitch)
{
    std::atomic<int> stopRequests{0};
    qelt::system::setStationStopHandler([&](qelt::system::StationStopReasonE) { ++stopRequests; });
    FakeProtocolService* const v16 = fake(ProtocolTypeE::Ocpp16, "ocpp16");
    FakeProtocolService* const v201 = fake(ProtocolTypeE::Ocpp201, "ocpp21");
    setProtocols({{"user_access", {{"ocpp", true}}}, {"ocpp", {{"enabled", true}, {"version", "1.6"}}}});

    struct Case {
        char const* route;
        json ocpp;
        int stopRequests;
        bool v16Running;
        bool v201Running;
    };
    Case const cases[] = {
        {"/protocols/developer", {{"enabled", true}, {"version", "2.0.1"}}, 1, true, false},
        {"/protocols/developer", {{"enabled", false}, {"version", "2.0"}}, 1, true, false},
        {"/protocols/config", {{"enabled", true}, {"version", "2.0.1"}}, 0, false, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.ocpp.dump());
        stopRequests = 0;
        v16->setRunning(true);
        v201->setRunning(false);
        EXPECT_EQ(change(c.route, {{"ocpp", c.ocpp}}).status, 200);
        EXPECT_EQ(stopRequests.load(), c.stopRequests);
        EXPECT_EQ(v16->running(), c.v16Running);
        EXPECT_EQ(v201->running(), c.v201Running);
    }
    qelt::system::setStationStopHandler(nullptr);
}

// A version of another kind makes the OCPP step fail in the log; the answer is still 200.
TEST_F(ProtocolEndpoints, OcppStepFailureIsLogged)
{
    qelt::test::LogCapture log;
    auto const r = change("/protocols/developer", {{"ocpp", {{"version", 2}}}});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(log.has("[Protocols] Failed to apply OCPP config: ")) << log.text();
}

// The restart's answers by body, and its refusal of an OCPP version the settings do not name.
TEST_F(ProtocolEndpoints, RestartAnswers)
{
    FakeProtocolService* const v201 = fake(ProtocolTypeE::Ocpp201, "ocpp21");
    FakeProtocolService* const v16 = fake(ProtocolTypeE::Ocpp16, "ocpp16");
    FakeProtocolService* const mqtt = fake(ProtocolTypeE::Mqtt, "mqtt");
    mqtt->startResult = false;
    mqtt->setLastError("MQTT disabled in config");
    setProtocols({{"ocpp", {{"enabled", true}, {"version", "2.0.1"}}}});
    v201->setRunning(true);

    struct Case {
        std::string body;
        int status;
        json answer;
    };
    Case const cases[] = {
        {R"({})", 400, {{"success", false}, {"message", "Missing 'type' field"}}},
        {R"({"type": ""})", 400, {{"success", false}, {"message", "Missing 'type' field"}}},
        {R"({"type": "ocpp21"})", 400, {{"success", false}, {"message", "Unknown protocol type: ocpp21"}}},
        {R"([])", 400, {{"success", false}, {"message", "Invalid JSON request body"}}},
        {R"({"type": 3})", 400, {{"success", false}, {"message", "Invalid JSON request body"}}},
        {R"(nope)", 400, {{"success", false}, {"message", "Invalid JSON request body"}}},
        {R"({"type": "mqtt"})", 500,
         {{"success", false}, {"message", "Failed to start protocol 'mqtt'"}, {"last_error", "MQTT disabled in config"}}},
        {R"({"type": "ocpp16"})", 500,
         {{"success", false},
          {"message", "Failed to start protocol 'ocpp16'"},
          {"last_error", "OCPP version in the settings is 2.0.1"}}},
        {R"({"type": "ocpp20"})", 200, {{"success", true}, {"message", "Protocol 'ocpp20' restarted successfully"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body);
        auto const r = postText("/protocols/restart", c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json, c.answer);
        // the configured version's service is never taken down by a refused restart
        EXPECT_TRUE(v201->running());
        EXPECT_FALSE(v16->running());
    }
}

// The status list with the route's own "ocpp" object, "2.0" selecting the 2.0.1 service.
TEST_F(ProtocolEndpoints, StatusReportsTheConfiguredOcppService)
{
    FakeProtocolService* const v201 = fake(ProtocolTypeE::Ocpp201, "ocpp21");
    v201->setRunning(true);
    v201->status = ProtocolConnectionStatusE::Connected;
    for (char const* version : {"2.0", "2.0.1"}) {
        SCOPED_TRACE(version);
        setProtocols({{"ocpp", {{"enabled", true}, {"version", version}}}});
        auto const r = get("/protocols/status");
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.json.at("ocpp"),
                  (json{{"enabled", true}, {"version", version}, {"running", true}, {"connected", true}}));
        ASSERT_EQ(r.json.at("protocols").size(), 1u);
        EXPECT_EQ(r.json.at("protocols")[0].at("enabled"), true);
        EXPECT_EQ(get("/protocols").json.at("ocpp").at("running"), true);
    }
}

// The connection check of either version, without traffic, in its order of checks.
TEST_F(ProtocolEndpoints, OcppTestChecks)
{
    ProtocolProxyManager::instance().registerService(stl::makeUnique<FakeProtocolService>(ProtocolTypeE::Ocpp16, "x"));
    struct Case {
        json body;
        json answer;
    };
    Case const cases[] = {
        {{{"server_url", "ws://cs/ocpp"}, {"station_id", "st-1"}},
         {{"success", false}, {"message", "Test connection not supported for this protocol"}, {"version", "1.6"}}},
        {{{"server_url", "ws://cs/ocpp"}, {"station_id", "st-1"}, {"version", "2.0.1"}},
         {{"success", false}, {"message", "Protocol service not registered"}, {"version", "2.0.1"}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto const r = post("/ocpp/test", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json, c.answer);
    }
    auto const bad = postText("/ocpp/test", "{");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json, (json{{"success", false}, {"message", "Invalid request format"}}));
}

// Start, stop and status by version: a start of a version the settings do not name is refused
// and leaves the running service as it is.
TEST_F(ProtocolEndpoints, OcppStartStopStatus)
{
    FakeProtocolService* const v16 = fake(ProtocolTypeE::Ocpp16, "ocpp16");
    FakeProtocolService* const v201 = fake(ProtocolTypeE::Ocpp201, "ocpp21");
    setProtocols({{"ocpp", {{"enabled", true}, {"version", "1.6"}}}});

    auto r = post("/ocpp/start", json::object());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, (json{{"success", true}, {"message", "OCPP service started"}, {"version", "1.6"}}));
    EXPECT_TRUE(v16->running());

    r = post("/ocpp/start", {{"version", "2.0.1"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, (json{{"success", false}, {"message", "Failed to start OCPP service"}, {"version", "2.0.1"}}));
    EXPECT_TRUE(v16->running());
    EXPECT_FALSE(v201->running());
    EXPECT_EQ(v16->destroys.load(), 0);

    r = post("/ocpp/stop", {{"version", "2.0.1"}});
    EXPECT_EQ(r.json, (json{{"success", true}, {"message", "OCPP service stopped"}, {"version", "2.0.1"}}));
    EXPECT_TRUE(v16->running());

    v16->status = ProtocolConnectionStatusE::Connected;
    EXPECT_EQ(get("/ocpp/status").json,
              (json{{"running", true}, {"connection_status", "Connected"}, {"connected", true}, {"version", "1.6"}}));
    EXPECT_EQ(get("/ocpp/status?version=2.1").json,
              (json{{"running", false}, {"connection_status", "Disconnected"}, {"connected", false}, {"version", "2.1"}}));

    r = postText("/ocpp/stop", "not json");
    EXPECT_EQ(r.json.at("version"), "1.6");
    EXPECT_FALSE(v16->running());
}

} // namespace
