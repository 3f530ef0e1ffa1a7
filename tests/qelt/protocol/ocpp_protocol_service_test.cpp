// The OCPP and Modbus TCP protocol adapters: which configurations the OCPP ones refuse and why,
// the document they hand their service and the checks of testConnection; the Modbus adapter.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/protocol/modbus_tcp_protocol_adapter.h"
#include "qelt/protocol/ocpp16_protocol_service.h"
#include "qelt/protocol/ocpp201_protocol_service.h"
#include "qelt/protocol/ocpp_adapter_config.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"

namespace {

using qelt::protocol::IProtocolService;
using qelt::protocol::Ocpp16ProtocolService;
using qelt::protocol::Ocpp201ProtocolService;

class OcppAdapter : public ::testing::Test {
protected:
    void SetUp() override { station.initConfig(); }
    static void setProtocols(nlohmann::json const& protocols)
    {
        qelt::ConfigManager::instance().setSection(stl::String("protocols"), protocols);
    }
    static std::string text(stl::String const& s) { return std::string(s.c_str(), s.length()); }

    qelt::test::ScratchStation station;
};

// A start is refused with the reason kept as last error; a mistyped switch reads as its default
// and never throws. A start the checks allow still fails without a websocket URL to connect to.
TEST_F(OcppAdapter, StartRefusalsAndLastError)
{
    struct Case {
        char const* name;
        nlohmann::json protocols;
        char const* error16;
        char const* error201;
    };
    std::vector<Case> const cases = {
        {"no ocpp member", nlohmann::json::object(), "OCPP not configured", "OCPP not configured"},
        {"empty ocpp", {{"ocpp", nlohmann::json::object()}}, "OCPP not configured", "OCPP not configured"},
        {"ocpp not an object", {{"ocpp", "on"}}, "OCPP not configured", "OCPP not configured"},
        {"disabled", {{"ocpp", {{"enabled", false}}}}, "OCPP disabled in config", "OCPP disabled in config"},
        {"enabled as a string", {{"ocpp", {{"enabled", "true"}}}}, "OCPP disabled in config",
         "OCPP disabled in config"},
        {"no version is 1.6", {{"ocpp", {{"enabled", true}}}}, "no central system: server_url is not a ws:// or wss:// URL",
         "OCPP version is not 2.0.1"},
        {"version 2.0", {{"ocpp", {{"enabled", true}, {"version", "2.0"}}}}, "OCPP version is not 1.6",
         "OCPP 2.0.1 service failed to start"},
        {"version 2.0.1", {{"ocpp", {{"enabled", true}, {"version", "2.0.1"}}}}, "OCPP version is not 1.6",
         "OCPP 2.0.1 service failed to start"},
        {"version a number reads 1.6", {{"ocpp", {{"enabled", true}, {"version", 16}}}},
         "no central system: server_url is not a ws:// or wss:// URL", "OCPP version is not 2.0.1"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        setProtocols(c.protocols);
        Ocpp16ProtocolService v16;
        Ocpp201ProtocolService v201;
        EXPECT_NO_THROW(EXPECT_FALSE(v16.start()));
        EXPECT_NO_THROW(EXPECT_FALSE(v201.start()));
        EXPECT_EQ(text(v16.lastError()), c.error16);
        EXPECT_EQ(text(v201.lastError()), c.error201);
        EXPECT_FALSE(v16.running());
        EXPECT_FALSE(v201.running());
        EXPECT_EQ(v16.connectionStatus(), qelt::protocol::ProtocolConnectionStatusE::Disconnected);
    }
}

// A refusal is no fault: logged at info, never as an error line.
TEST_F(OcppAdapter, RefusalLogsNoError)
{
    qelt::test::LogCapture log(spdlog::level::debug);
    setProtocols({{"ocpp", {{"enabled", true}, {"version", "2.0"}}}});
    Ocpp16ProtocolService v16;
    EXPECT_FALSE(v16.start());
    EXPECT_TRUE(log.hasMessage("OCPP 1.6: version mismatch (2.0), not starting"));
    for (auto const& entry : log.entries()) {
        EXPECT_LT(entry.level, spdlog::level::err) << entry.message;
    }
}

// The version sub-object's members win over the top level, each version reading its own; the
// identity always comes from the device section, or the built-in names without one.
TEST_F(OcppAdapter, ServiceDocument)
{
    nlohmann::json const ocpp = {{"server_url", "ws://127.0.0.1:9000/top"},
                                 {"vendor", "Someone"},
                                 {"ocpp16", {{"server_url", "ws://127.0.0.1:9000/v16"}}},
                                 {"ocpp20", {{"station_id", "CP20"}}}};
    namespace adapter = qelt::protocol::ocpp_adapter;
    nlohmann::json const v16 = adapter::serviceDocument(ocpp, {{"vendor", "Acme"}, {"model", "Pellin"}}, "ocpp16");
    EXPECT_EQ(v16["server_url"], "ws://127.0.0.1:9000/v16");
    EXPECT_EQ(v16["vendor"], "Acme");
    EXPECT_EQ(v16["model"], "Pellin");
    EXPECT_TRUE(v16.contains("ocpp16")) << "the sub-object stays";

    nlohmann::json const v20 = adapter::serviceDocument(ocpp, {{"vendor", 7}}, "ocpp20");
    EXPECT_EQ(v20["server_url"], "ws://127.0.0.1:9000/top");
    EXPECT_EQ(v20["station_id"], "CP20");
    EXPECT_EQ(v20["vendor"], "QELT tech") << "a mistyped device vendor reads as the built-in one";
    EXPECT_EQ(v20["model"], "Tarvo");
}

// testConnection checks the two texts only, in this order, and its success echoes them.
TEST_F(OcppAdapter, TestConnectionChecksTexts)
{
    struct Case {
        char const* url;
        char const* id;
        bool success;
        char const* message;
    };
    std::vector<Case> const cases = {
        {"", "", false, "Server URL is empty"},
        {"ws://127.0.0.1:9000", "", false, "Station ID is empty"},
        {"WS://127.0.0.1:9000", "CP1", false, "Invalid server URL. Must start with ws:// or wss://"},
        {"http://127.0.0.1", "CP1", false, "Invalid server URL. Must start with ws:// or wss://"},
        {"wss://127.0.0.1:9000", "CP1", true, "Configuration validated. Server URL and Station ID format are correct."},
    };
    Ocpp16ProtocolService v16;
    Ocpp201ProtocolService v201;
    for (Case const& c : cases) {
        SCOPED_TRACE(c.url);
        for (IProtocolService* service : {static_cast<IProtocolService*>(&v16), static_cast<IProtocolService*>(&v201)}) {
            nlohmann::json const answer = service->testConnection(stl::String(c.url), stl::String(c.id), 10000);
            EXPECT_EQ(answer["success"], c.success);
            EXPECT_EQ(answer["message"], c.message);
            if (c.success) {
                EXPECT_EQ(answer["server_url"], c.url);
                EXPECT_EQ(answer["station_id"], c.id);
            }
        }
    }
}

// A service that does not run answers NotSupported and applies a configuration as a no-op.
TEST_F(OcppAdapter, NotRunning)
{
    Ocpp16ProtocolService v16;
    Ocpp201ProtocolService v201;
    EXPECT_EQ(v16.authorizeIdTag(stl::String("04AABBCC"), IProtocolService::IdTokenTypeE::Iso14443),
              IProtocolService::AuthorizeResultE::NotSupported);
    EXPECT_EQ(v201.authorizeIdTag(stl::String("04AABBCC"), IProtocolService::IdTokenTypeE::Iso15693),
              IProtocolService::AuthorizeResultE::NotSupported);
    EXPECT_TRUE(v16.applyConfig(nlohmann::json::object()));
    EXPECT_EQ(v16.statusJson(),
              nlohmann::json({{"running", false}, {"connection_status", "Disconnected"}, {"connected", false}}));
    setProtocols({{"ocpp",
                   {{"enabled", true},
                    {"station_id", "CP1"},
                    {"authorization_key", "0011223344556677"},
                    {"ocpp16", {{"authorization_key", "8899AABBCCDDEEFF"}}}}}});
    nlohmann::json const shown = v201.configJson();
    EXPECT_EQ(shown["station_id"], "CP1");
    // the central system's key is a secret: never shown in full
    EXPECT_EQ(shown["authorization_key"].get<std::string>().find("0011223344556677"), std::string::npos);
    EXPECT_EQ(v16.configJson()["ocpp16"]["authorization_key"].get<std::string>().find("8899AABBCCDDEEFF"),
              std::string::npos);
    EXPECT_STREQ(v16.name(), "ocpp16");
    EXPECT_STREQ(v201.name(), "ocpp21");
}

// Through the registry: an enabled OCPP 1.6 without a central system URL is started at boot,
// fails honestly, and the status shows why.
TEST_F(OcppAdapter, RegistryShowsTheFailedStart)
{
    auto& registry = qelt::protocol::ProtocolProxyManager::instance();
    registry.registerService(stl::makeUnique<Ocpp16ProtocolService>());
    registry.registerService(stl::makeUnique<Ocpp201ProtocolService>());
    setProtocols({{"ocpp", {{"enabled", true}, {"version", "1.6"}}}});
    qelt::test::LogCapture log;
    registry.startAll();
    EXPECT_TRUE(log.hasMessage("ProtocolProxyManager: 'ocpp16' failed to start"));
    nlohmann::json const status = registry.getStatus();
    EXPECT_EQ(status["protocols"][0]["running"], false);
    EXPECT_EQ(status["protocols"][0]["enabled"], true);
    EXPECT_EQ(status["protocols"][0]["last_error"], "no central system: server_url is not a ws:// or wss:// URL");
    EXPECT_EQ(status["protocols"][1]["enabled"], false);
    EXPECT_EQ(status["protocols"][1]["last_error"], "");
}

} // namespace
