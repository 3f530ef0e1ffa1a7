// The protocol registry: which services the boot walk starts, the OCPP hand-over, the
// withdrawal of authorizations on stop, and the answers for unregistered types.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "support/fake_protocol_service.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"

namespace {

using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::common::AuthorizedByE;
using qelt::protocol::ProtocolProxyManager;
using qelt::protocol::ProtocolTypeE;
using qelt::test::FakeProtocolService;

class ProtocolRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        cloud = add(ProtocolTypeE::CloudStream, "cloud_stream");
        ocpp16 = add(ProtocolTypeE::Ocpp16, "ocpp16");
        ocpp201 = add(ProtocolTypeE::Ocpp201, "ocpp21");
        modbus = add(ProtocolTypeE::ModbusTcp, "modbus_tcp");
        mqtt = add(ProtocolTypeE::Mqtt, "mqtt");
    }

    static FakeProtocolService* add(ProtocolTypeE type, char const* name)
    {
        auto service = stl::makeUnique<FakeProtocolService>(type, name);
        FakeProtocolService* const raw = service.get();
        registry().registerService(std::move(service));
        return raw;
    }
    static ProtocolProxyManager& registry() { return ProtocolProxyManager::instance(); }
    static void setProtocols(nlohmann::json const& protocols)
    {
        qelt::ConfigManager::instance().setSection(stl::String("protocols"), protocols);
    }
    std::vector<bool> runningAll() const
    {
        return {cloud->running(), ocpp16->running(), ocpp201->running(), modbus->running(), mqtt->running()};
    }

    qelt::test::ScratchStation station;
    FakeProtocolService* cloud = nullptr; // all owned by the registry
    FakeProtocolService* ocpp16 = nullptr;
    FakeProtocolService* ocpp201 = nullptr;
    FakeProtocolService* modbus = nullptr;
    FakeProtocolService* mqtt = nullptr;
};

// The boot walk starts the cloud stream always, and at most one OCPP version, by exact switch
// types and version texts; getStatus reports the same rule (the cloud by its own switch).
TEST_F(ProtocolRegistry, EnableRuleOverProtocolVariants)
{
    struct Case {
        char const* name;
        nlohmann::json protocols;
        std::vector<bool> started; // cloud, 1.6, 2.0.1, modbus, mqtt
    };
    std::vector<Case> const cases = {
        {"nothing configured", nlohmann::json::object(), {true, false, false, false, false}},
        {"ocpp without version", {{"ocpp", {{"enabled", true}}}}, {true, true, false, false, false}},
        {"ocpp 2.0.1", {{"ocpp", {{"enabled", true}, {"version", "2.0.1"}}}}, {true, false, true, false, false}},
        {"ocpp 2.0 is 2.0.1", {{"ocpp", {{"enabled", true}, {"version", "2.0"}}}}, {true, false, true, false, false}},
        {"ocpp 2.1 enables neither", {{"ocpp", {{"enabled", true}, {"version", "2.1"}}}},
         {true, false, false, false, false}},
        {"enabled as a string", {{"ocpp", {{"enabled", "true"}}}}, {true, false, false, false, false}},
        {"version not a string reads 1.6", {{"ocpp", {{"enabled", true}, {"version", 2}}}},
         {true, true, false, false, false}},
        {"modbus and mqtt", {{"modbus_tcp", {{"enabled", true}}}, {"mqtt", {{"enabled", true}}}},
         {true, false, false, true, true}},
        {"cloud switch off", {{"cloud_stream", {{"enabled", false}}}}, {true, false, false, false, false}},
        {"protocols not an object", nlohmann::json::array({1, 2}), {true, false, false, false, false}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        setProtocols(c.protocols);
        registry().startAll();
        EXPECT_EQ(runningAll(), c.started);

        nlohmann::json const status = registry().getStatus();
        ASSERT_EQ(status.at("protocols").size(), 5u);
        std::vector<bool> enabled;
        for (nlohmann::json const& entry : status.at("protocols")) {
            enabled.push_back(entry.at("enabled").get<bool>());
        }
        std::vector<bool> expected = c.started;
        expected[0] = false; // the cloud entry shows its switch, which no case turns on
        EXPECT_EQ(enabled, expected);
        registry().stopAll();
        EXPECT_EQ(runningAll(), std::vector<bool>(5, false));
    }
}

// getStatus lists every entry in type order with the six members.
TEST_F(ProtocolRegistry, StatusEntries)
{
    setProtocols({{"cloud_stream", {{"enabled", true}}}});
    ocpp201->setLastError("OCPP disabled in config");
    ocpp201->status = qelt::protocol::ProtocolConnectionStatusE::Rejected;
    nlohmann::json const status = registry().getStatus();
    std::vector<std::string> names;
    for (nlohmann::json const& entry : status.at("protocols")) {
        names.push_back(entry.at("type").get<std::string>());
        EXPECT_EQ(entry.size(), 6u);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cloud_stream", "ocpp16", "ocpp21", "modbus_tcp", "mqtt"}));
    EXPECT_TRUE(status["protocols"][0]["enabled"].get<bool>());
    EXPECT_EQ(status["protocols"][2]["last_error"], "OCPP disabled in config");
    EXPECT_EQ(status["protocols"][2]["connection_status"], "Rejected");
    EXPECT_EQ(status["protocols"][2]["uptime_sec"], 0u);
}

// Only one OCPP version runs: starting the other withdraws the running version's authorizations
// and destroys it first; starting a running version changes nothing.
TEST_F(ProtocolRegistry, OcppVersionHandOver)
{
    qelt::test::TestBackend backend;
    backend.install();
    InternalId const cp = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, 1u);
    backend.send(qelt::cp::CPEventE::VehicleConnected, cp);

    qelt::test::LogCapture log;
    ASSERT_TRUE(registry().startService(ProtocolTypeE::Ocpp201));
    ASSERT_EQ(GeneralCPManager::instance().authorize(cp, "OCPPTAG1", AuthorizedByE::OCPP), stl::ErrorE::Ok);

    ASSERT_TRUE(registry().startService(ProtocolTypeE::Ocpp16));
    EXPECT_EQ(ocpp201->destroys.load(), 1);
    EXPECT_FALSE(ocpp201->running());
    EXPECT_TRUE(ocpp16->running());
    EXPECT_TRUE(log.hasMessage("ProtocolProxyManager: destroying ocpp21 \u2014 cannot run concurrently with ocpp16"));
    EXPECT_TRUE(GeneralCPManager::instance().getCPsWithToken(stl::String("OCPPTAG1"), AuthorizedByE::OCPP).empty());

    int const starts = ocpp16->starts.load();
    ocpp201->setRunning(true); // a 2.0.1 that runs although 1.6 does: not touched by a no-op start
    EXPECT_TRUE(registry().startService(ProtocolTypeE::Ocpp16));
    EXPECT_EQ(ocpp16->starts.load(), starts);
    EXPECT_EQ(ocpp201->destroys.load(), 1);
}

// Stopping a running protocol withdraws what it authorized before it stops; a stopped one is
// neither deauthorized nor stopped; stopAll leaves authorizations.
TEST_F(ProtocolRegistry, StopServiceWithdrawsAuthorizations)
{
    qelt::test::TestBackend backend;
    backend.install();
    InternalId const a = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, 1u);
    InternalId const b = backend.createCP(qelt::cp::common::CurrentFlowE::AC, 0, 2u);
    backend.send(qelt::cp::CPEventE::VehicleConnected, a);
    backend.send(qelt::cp::CPEventE::VehicleConnected, b);
    ASSERT_EQ(GeneralCPManager::instance().authorize(a, "MODBUS01", AuthorizedByE::ModbusTCP), stl::ErrorE::Ok);
    ASSERT_EQ(GeneralCPManager::instance().authorize(b, "MQTT0001", AuthorizedByE::MQTT), stl::ErrorE::Ok);
    auto authorized = [](char const* token, AuthorizedByE source) {
        return !GeneralCPManager::instance().getCPsWithToken(stl::String(token), source).empty();
    };

    // not running: nothing withdrawn, nothing stopped, still true
    EXPECT_TRUE(registry().stopService(ProtocolTypeE::ModbusTcp));
    EXPECT_EQ(modbus->stops.load(), 0);
    EXPECT_TRUE(authorized("MODBUS01", AuthorizedByE::ModbusTCP));

    setProtocols({{"modbus_tcp", {{"enabled", true}}}, {"mqtt", {{"enabled", true}}}});
    registry().startAll();
    registry().stopAll();
    EXPECT_TRUE(authorized("MODBUS01", AuthorizedByE::ModbusTCP));
    EXPECT_TRUE(authorized("MQTT0001", AuthorizedByE::MQTT));

    registry().startAll();
    bool authorizedWhenStopped = true;
    modbus->stopHook = [&] { authorizedWhenStopped = authorized("MODBUS01", AuthorizedByE::ModbusTCP); };
    EXPECT_TRUE(registry().stopService(ProtocolTypeE::ModbusTcp));
    EXPECT_FALSE(authorizedWhenStopped);
    EXPECT_FALSE(modbus->running());
    EXPECT_TRUE(authorized("MQTT0001", AuthorizedByE::MQTT));
}

// Unregistered types answer without throwing; an empty registry has an empty list.
TEST(ProtocolRegistryEmpty, UnregisteredAnswers)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    ProtocolProxyManager& registry = ProtocolProxyManager::instance();
    EXPECT_EQ(registry.getStatus(), nlohmann::json({{"protocols", nlohmann::json::array()}}));
    EXPECT_EQ(registry.getService(ProtocolTypeE::Mqtt), nullptr);
    EXPECT_FALSE(registry.startService(ProtocolTypeE::Mqtt));
    EXPECT_FALSE(registry.stopService(ProtocolTypeE::Mqtt));
    EXPECT_FALSE(registry.applyConfig(ProtocolTypeE::Mqtt, nlohmann::json::object()));
    EXPECT_FALSE(registry.withServiceConst(ProtocolTypeE::Mqtt, [](qelt::protocol::IProtocolService const&) {}));
    EXPECT_EQ(registry.testConnection(ProtocolTypeE::Mqtt, stl::String("ws://x"), stl::String("id"), 10000),
              nlohmann::json({{"success", false}, {"message", "Protocol service not registered"}}));
    EXPECT_TRUE(registry.registeredTypes().empty());
}

// A service without its own connection test answers the interface's message.
TEST_F(ProtocolRegistry, DefaultConnectionTest)
{
    for (ProtocolTypeE type : {ProtocolTypeE::CloudStream, ProtocolTypeE::ModbusTcp, ProtocolTypeE::Mqtt}) {
        nlohmann::json const answer = registry().testConnection(type, stl::String("ws://127.0.0.1"), stl::String("A"), 1);
        EXPECT_EQ(answer, nlohmann::json({{"success", false},
                                          {"message", "Test connection not supported for this protocol"}}));
    }
}

// A start that throws counts as not started and the walk goes on.
TEST_F(ProtocolRegistry, ThrowingStartIsLogged)
{
    qelt::test::LogCapture log;
    cloud->startHook = [] { throw std::runtime_error("socket"); };
    setProtocols({{"mqtt", {{"enabled", true}}}});
    registry().startAll();
    EXPECT_TRUE(log.hasMessage("ProtocolProxyManager: 'cloud_stream' threw exception during start: socket"));
    EXPECT_TRUE(mqtt->running());
    EXPECT_FALSE(registry().startService(ProtocolTypeE::CloudStream));
    EXPECT_TRUE(log.hasMessage("ProtocolProxyManager: 'cloud_stream' start threw: socket"));
}

} // namespace
