// The MQTT command client against a real mosquitto broker on loopback: commands through the real
// charging-point core, bad payloads, a broker that is not there at start, and one killed and
// started again.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/protocol/mqtt_protocol_service.h"
#include "support/log_capture.h"
#include "support/mosquitto_broker.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/wait_until.h"

namespace {

using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::common::AuthorizedByE;
using qelt::protocol::MqttProtocolService;
using qelt::protocol::ProtocolConnectionStatusE;
using qelt::test::VendorCall;

constexpr char kTopic[] = "station/cmd";

bool waitUntil(std::function<bool()> const& condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    return qelt::test::waitUntil(condition, limit);
}

class MqttClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        station.initConfig();
        backend.install();
        configure(broker.port());
    }
    void TearDown() override { service.stop(); }

    static void configure(uint16_t port)
    {
        nlohmann::json const protocols = {{"mqtt",
                                           {{"enabled", true},
                                            {"broker_address", "127.0.0.1"},
                                            {"port", port},
                                            {"client_id", "qelt-test-client"},
                                            {"topic", kTopic},
                                            {"username", "station"},
                                            {"password", "not-logged-secret"}}}};
        qelt::ConfigManager::instance().setSection(stl::String("protocols"), protocols);
    }

    void startConnected()
    {
        ASSERT_TRUE(broker.start());
        ASSERT_TRUE(service.start()) << service.lastError().c_str();
        ASSERT_TRUE(waitUntil([this] { return subscribed(); }));
    }
    // Connected, and the subscription of this connection acknowledged by the broker.
    bool subscribed() const
    {
        return service.connectionStatus() == ProtocolConnectionStatusE::Connected &&
               service.subscriptionCount() == service.connectionCount();
    }

    // Publishes `payload` and waits until the client handled it (its warning or info line).
    void publishAndWait(std::string const& payload, std::string const& handledText)
    {
        std::size_t const before = log.count(handledText);
        ASSERT_TRUE(broker.publish(kTopic, payload));
        ASSERT_TRUE(waitUntil([&] { return log.count(handledText) > before; })) << log.text();
    }

    InternalId addPoint(uint32_t connectorId)
    {
        InternalId const id = backend.createCP(qelt::cp::common::CurrentFlowE::AC, connectorId);
        EXPECT_TRUE(id.isValid());
        return id;
    }

    qelt::test::LogCapture log{spdlog::level::debug};
    qelt::test::ScratchStation station;
    qelt::test::TestBackend backend;
    qelt::test::MosquittoBroker broker;
    MqttProtocolService service;
};

// "authorize" with "internal_id" authorizes that point, without it the core picks the one point
// with a waiting car; source mqtt, the token as sent; the token appears in the log only masked.
TEST_F(MqttClient, AuthorizeWithAndWithoutInternalId)
{
    InternalId const first = addPoint(1);
    InternalId const second = addPoint(2);
    startConnected();
    backend.send(qelt::cp::CPEventE::VehicleConnected, second);

    publishAndWait(R"({"cmd":"authorize","token":"TOKEN-SECOND-0001","internal_id":)" +
                       std::to_string(second.value()) + "}",
                   "MQTT: authorize session with token");
    std::vector<VendorCall> calls = backend.calls(VendorCall::KindE::Authorize);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, second);
    EXPECT_EQ(calls[0].source, AuthorizedByE::MQTT);
    EXPECT_EQ(std::string(calls[0].token.c_str()), "TOKEN-SECOND-0001");
    EXPECT_EQ(qelt::test::storedStatus(second).authorized_by.get(), AuthorizedByE::MQTT);

    backend.clearCalls();
    backend.send(qelt::cp::CPEventE::VehicleConnected, first);
    publishAndWait(R"({"cmd":"authorize","token":"TOKEN-FIRST-0002"})", "MQTT: authorize session with token");
    calls = backend.calls(VendorCall::KindE::Authorize);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, first);
    EXPECT_EQ(std::string(calls[0].token.c_str()), "TOKEN-FIRST-0002");

    EXPECT_FALSE(log.has("TOKEN-SECOND-0001"));
    EXPECT_FALSE(log.has("TOKEN-FIRST-0002"));
    EXPECT_FALSE(log.has("not-logged-secret"));
}

// "deauthorize" ends the sessions MQTT authorized and leaves those of other sources.
TEST_F(MqttClient, DeauthorizeEndsOnlyMqttSessions)
{
    InternalId const viaMqtt = addPoint(1);
    InternalId const viaCard = addPoint(2);
    startConnected();
    backend.send(qelt::cp::CPEventE::VehicleConnected, viaMqtt);
    publishAndWait(R"({"cmd":"authorize","token":"TOKEN-MQTT-0003","internal_id":)" +
                       std::to_string(viaMqtt.value()) + "}",
                   "MQTT: authorize session with token");
    ASSERT_EQ(GeneralCPManager::instance().authorize(viaCard, stl::String("04AABBCC"), AuthorizedByE::RFID),
              stl::ErrorE::Ok);
    ASSERT_TRUE(qelt::test::storedStatus(viaMqtt).authorized.get());

    publishAndWait(R"({"cmd":"deauthorize"})", "MQTT: deauthorize all");
    EXPECT_FALSE(qelt::test::storedStatus(viaMqtt).authorized.get());
    EXPECT_TRUE(qelt::test::storedStatus(viaCard).authorized.get());
    EXPECT_EQ(qelt::test::storedStatus(viaCard).authorized_by.get(), AuthorizedByE::RFID);
}

// A payload that is not JSON, one that names an unknown command, an "authorize" without token or
// with an "internal_id" that is no point's id (beyond 32 bits, negative, a fraction; the core would
// otherwise give the waiting car's point the session), and one over the 4096-byte cap change nothing
// and log one warning each; the oversized one is logged by its size, not its content.
TEST_F(MqttClient, BadPayloadsChangeNothing)
{
    InternalId const id = addPoint(1);
    startConnected();
    backend.send(qelt::cp::CPEventE::VehicleConnected, id);
    backend.clearCalls();
    struct Case {
        std::string payload;
        char const* warning;
    };
    std::string const padding(100000, 'x');
    Case const cases[] = {
        {"authorize SECRET-IN-TEXT", "MQTT: failed to parse message"},
        {R"({"cmd":"reboot","token":"TOKEN-UNKNOWN-04"})", "MQTT: unknown command 'reboot'"},
        {R"({"cmd":"authorize"})", "MQTT authorize: missing token"},
        {R"({"cmd":7})", "MQTT: failed to parse message"},
        {R"({"cmd":"authorize","token":"TOKEN-WIDE-05","internal_id":4294967297})", "is not a charging point id"},
        {R"({"cmd":"authorize","token":"TOKEN-WIDE-05","internal_id":-1})", "is not a charging point id"},
        {R"({"cmd":"authorize","token":"TOKEN-WIDE-05","internal_id":100001.5})", "is not a charging point id"},
        {R"({"cmd":"authorize","token":"TOKEN-BIG-06","pad":")" + padding + R"("})",
         "payload of 100051 bytes is over 4096"},
    };
    for (Case const& c : cases) {
        std::size_t const warningsBefore = log.count("warning ");
        publishAndWait(c.payload, c.warning);
        EXPECT_EQ(log.count("warning ") - warningsBefore, 1u) << c.payload << "\n" << log.text();
    }
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_FALSE(qelt::test::storedStatus(id).authorized.get());
    EXPECT_FALSE(log.has("SECRET-IN-TEXT"));
    EXPECT_FALSE(log.has("TOKEN-UNKNOWN-04"));
    EXPECT_FALSE(log.has("TOKEN-BIG-06"));
    EXPECT_FALSE(log.has(padding.substr(0, 64)));
}

// No broker at start: start returns within the connect wait and the status says disconnected; the
// broker started later is found by the client's own retries, with one subscription.
TEST_F(MqttClient, BrokerStartedAfterTheClient)
{
    addPoint(1);
    auto const before = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.start());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(11));
    EXPECT_TRUE(service.running());
    EXPECT_EQ(service.connectionStatus(), ProtocolConnectionStatusE::Disconnected);
    nlohmann::json const status = service.statusJson();
    EXPECT_EQ(status.at("connected"), false);
    EXPECT_EQ(status.at("connection_status"), "Disconnected");

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(waitUntil([this] { return subscribed(); })) << log.text();
    publishAndWait(R"({"cmd":"authorize","token":"TOKEN-LATE-0005"})", "MQTT: authorize session with token");
    EXPECT_EQ(service.connectionCount(), 1u);
    EXPECT_EQ(log.count("Subscribing to topic"), 1u);
    EXPECT_EQ(service.statusJson().at("connected"), true);
}

// A broker that dies and comes back: the status follows the link, commands work again, and the new
// connection subscribed once (one subscription per connection, none doubled).
TEST_F(MqttClient, BrokerKilledAndRestarted)
{
    InternalId const id = addPoint(1);
    startConnected();
    backend.send(qelt::cp::CPEventE::VehicleConnected, id);
    broker.kill();
    ASSERT_TRUE(waitUntil([this] { return service.connectionStatus() == ProtocolConnectionStatusE::Disconnected; }));
    EXPECT_TRUE(service.running());

    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(waitUntil([this] { return subscribed(); })) << log.text();
    backend.clearCalls();
    publishAndWait(R"({"cmd":"authorize","token":"TOKEN-AGAIN-0006","internal_id":)" + std::to_string(id.value()) +
                       "}",
                   "MQTT: authorize session with token");
    EXPECT_EQ(backend.calls(VendorCall::KindE::Authorize).size(), 1u);
    EXPECT_EQ(service.connectionCount(), 2u);
    EXPECT_EQ(log.count("Subscribing to topic"), 2u);
}

// A stop disconnects and clears the state; a start builds a fresh client that connects again.
TEST_F(MqttClient, StopAndStartAgain)
{
    addPoint(1);
    startConnected();
    service.stop();
    EXPECT_FALSE(service.running());
    EXPECT_EQ(service.connectionStatus(), ProtocolConnectionStatusE::Disconnected);
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitUntil([this] { return subscribed(); }));
    publishAndWait(R"({"cmd":"deauthorize"})", "MQTT: deauthorize all");
}

// Refusals of the configuration: each with its reason as the last error.
TEST_F(MqttClient, RefusedConfigurations)
{
    struct Case {
        nlohmann::json protocols;
        char const* error;
    };
    Case const cases[] = {
        {nlohmann::json::object(), "No MQTT config found in protocols section"},
        {{{"mqtt", {{"enabled", false}, {"broker_address", "127.0.0.1"}}}}, "MQTT disabled in config"},
        {{{"mqtt", {{"enabled", true}, {"broker_address", ""}}}}, "MQTT broker address not configured"},
    };
    for (Case const& c : cases) {
        qelt::ConfigManager::instance().setSection(stl::String("protocols"), c.protocols);
        EXPECT_FALSE(service.start());
        EXPECT_FALSE(service.running());
        EXPECT_EQ(std::string(service.lastError().c_str()), c.error);
        EXPECT_EQ(service.statusJson().at("last_error"), c.error);
    }
}

} // namespace
