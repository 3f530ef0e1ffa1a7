// The services overview against the station's real managers: charging points of a test back-end
// online and offline, the protocol services' own running and connected flags (MQTT against a real
// broker), and the RS485 registry before its service has started.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "drivers/board/rs485_channel.h"
#include "drivers/board/rs485_manager.h"
#include "private_network.h"
#include "qelt/coordination/discovery/qelt_discovery_client.h"
#include "qelt/cp/cp_event.h"
#include "qelt/protocol/mqtt_protocol_service.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "support/fake_protocol_service.h"
#include "support/mosquitto_broker.h"
#include "support/test_backend.h"
#include "support/wait_until.h"
#include "http_endpoint_fixture.h"

namespace {

using nlohmann::json;
using qelt::protocol::ProtocolConnectionStatusE;
using qelt::protocol::ProtocolProxyManager;
using qelt::protocol::ProtocolTypeE;
using qelt::test::FakeProtocolService;

class ServicesStatusEndpoint : public qelt::test::HttpEndpointTest {
protected:
    json status()
    {
        auto const r = get("/device/services/status");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json;
    }
};

// A station without equipment answers zeros in every count, offline included, and every block.
TEST_F(ServicesStatusEndpoint, EmptyStationCountsZero)
{
    json const s = status();
    EXPECT_EQ(s.at("charging_points"), (json{{"total", 0}, {"online", 0}, {"offline", 0}}));
    EXPECT_EQ(s.at("energymeters"), (json{{"total", 0}, {"enabled", 0}, {"online", 0}, {"offline", 0}}));
    EXPECT_EQ(s.at("rfid_readers"), (json{{"total", 0}, {"online", 0}, {"offline", 0}, {"card_count", 0}}));
    EXPECT_EQ(s.at("timers"), (json{{"total", 0}, {"enabled", 0}, {"active", 0}}));
    EXPECT_EQ(s.at("discovery"), (json{{"server_running", false}, {"client_running", false}}));
    EXPECT_EQ(s.at("protocols").at("ocpp"),
              (json{{"enabled", false}, {"version", "1.6"}, {"running", false}, {"connected", false}}));
    EXPECT_EQ(s.at("protocols").at("mqtt"), (json{{"enabled", false}, {"running", false}, {"connected", false}}));
    EXPECT_EQ(s.at("protocols").at("modbus_tcp"), (json{{"enabled", false}, {"running", false}}));
    EXPECT_EQ(s.at("cloud"), (json{{"status", "disconnected"}, {"running", false}}));
    EXPECT_EQ(s.at("elatec_flash"), (json{{"state", 0},
                                          {"message", ""},
                                          {"progress", 0},
                                          {"detected_pid", ""},
                                          {"hidraw_path", ""},
                                          {"serial_port", ""}}));
    EXPECT_FALSE(s.contains("status"));
}

// A point that reports offline and one the core no longer holds both count as offline.
TEST_F(ServicesStatusEndpoint, ChargingPointsOnlineAndOffline)
{
    qelt::test::TestBackend backend;
    backend.install();
    qelt::cp::InternalId const online = backend.createCP();
    qelt::cp::InternalId const offline = backend.createCP();
    ASSERT_TRUE(online.isValid());
    ASSERT_TRUE(offline.isValid());
    qelt::cp::CPEventData event = qelt::test::TestBackend::event(qelt::cp::CPEventE::ConnectionStateChanged, online);
    event.connectionState = qelt::cp::common::ConnectionStateE::Online;
    backend.send(event);

    EXPECT_EQ(status().at("charging_points"), (json{{"total", 2}, {"online", 1}, {"offline", 1}}));
}

// The OCPP block selects the service by the configured version ("2.0" is the same version as
// "2.0.1") and shows that service's running and connected flags.
TEST_F(ServicesStatusEndpoint, OcppBlockFollowsTheConfiguredVersion)
{
    auto v16 = stl::makeUnique<FakeProtocolService>(ProtocolTypeE::Ocpp16, "ocpp16");
    auto v201 = stl::makeUnique<FakeProtocolService>(ProtocolTypeE::Ocpp201, "ocpp21");
    FakeProtocolService* const ocpp16 = v16.get();
    FakeProtocolService* const ocpp201 = v201.get();
    ProtocolProxyManager::instance().registerService(std::move(v16));
    ProtocolProxyManager::instance().registerService(std::move(v201));
    ocpp201->setRunning(true);
    ocpp201->status = ProtocolConnectionStatusE::Connected;
    ocpp16->status = ProtocolConnectionStatusE::Connecting;

    struct Case {
        json version; // null: no "version" key
        bool running;
        bool connected;
    };
    Case const cases[] = {
        {"2.0.1", true, true},
        {"2.0", true, true},
        {"1.6", false, false},
        {json(), false, false},
    };
    for (Case const& c : cases) {
        json ocpp = {{"enabled", true}};
        if (!c.version.is_null()) {
            ocpp["version"] = c.version;
        }
        SCOPED_TRACE(ocpp.dump());
        qelt::ConfigManager::instance().setSection("protocols", json{{"ocpp", ocpp}});
        json const block = status().at("protocols").at("ocpp");
        EXPECT_EQ(block.at("enabled"), true);
        EXPECT_EQ(block.at("version"), c.version.is_null() ? json("1.6") : c.version);
        EXPECT_EQ(block.at("running"), c.running);
        EXPECT_EQ(block.at("connected"), c.connected);
    }
}

// "mqtt" shows the MQTT client's own state: running and connected once it reached a real broker.
TEST_F(ServicesStatusEndpoint, MqttBlockReportsTheClient)
{
    qelt::test::MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    qelt::ConfigManager::instance().setSection(
        "protocols", json{{"mqtt",
                           {{"enabled", true},
                            {"broker_address", "127.0.0.1"},
                            {"port", broker.port()},
                            {"topic", "station/cmd"},
                            {"client_id", "status-test"}}}});
    ProtocolProxyManager::instance().registerService(stl::makeUnique<qelt::protocol::MqttProtocolService>());
    ASSERT_TRUE(ProtocolProxyManager::instance().startService(ProtocolTypeE::Mqtt));
    EXPECT_TRUE(qelt::test::waitUntil([&] {
        return status().at("protocols").at("mqtt") == json{{"enabled", true}, {"running", true}, {"connected", true}};
    }));
    ProtocolProxyManager::instance().stopService(ProtocolTypeE::Mqtt);
    EXPECT_EQ(status().at("protocols").at("mqtt"), (json{{"enabled", true}, {"running", false}, {"connected", false}}));
}

// Before the RS485 service starts every flag is false, while the registry's channels still count.
TEST_F(ServicesStatusEndpoint, Rs485BeforeTheServiceStarts)
{
    stl::driver::board::RS485ChannelConfig dummy;
    dummy.channelId = 0;
    dummy.dummy = true;
    ASSERT_TRUE(stl::driver::board::RS485Manager::instance().initChannel(dummy));
    EXPECT_EQ(status().at("rs485"), (json{{"running", false},
                                          {"default_available", false},
                                          {"dummy_available", false},
                                          {"any_available", false},
                                          {"active_channels", 1}}));
}

} // namespace

namespace {

// The same overview in a network namespace of the test's own, so discovery may open its sockets.
class ServicesStatusWithDiscovery : public ServicesStatusEndpoint {
protected:
    void SetUp() override
    {
        std::string why;
        if (!qelt::test::enterPrivateNetwork(why)) {
            GTEST_SKIP() << why;
        }
        ServicesStatusEndpoint::SetUp();
    }
    void TearDown() override
    {
        QELTDiscoveryClient::instance().stop();
        ServicesStatusEndpoint::TearDown();
    }
};

} // namespace

// The discovery block reports the sender and the listener as they run, each on its own.
TEST_F(ServicesStatusWithDiscovery, DiscoveryFlagsFollowTheSenderAndListener)
{
    EXPECT_EQ(status().at("discovery"), (json{{"server_running", false}, {"client_running", false}}));
    ASSERT_TRUE(QELTDiscoveryClient::instance().start(stl::timer::Countdown(stl::time::Sec(5))));
    EXPECT_EQ(status().at("discovery"), (json{{"server_running", false}, {"client_running", true}}));
    QELTDiscoveryClient::instance().stop();
    EXPECT_EQ(status().at("discovery"), (json{{"server_running", false}, {"client_running", false}}));
}
