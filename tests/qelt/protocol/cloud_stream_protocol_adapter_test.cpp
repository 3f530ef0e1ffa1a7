// The cloud client behind the protocol interface: its status mapping, and the registry's boot walk
// starting it whatever the "protocols" section says, against the test cloud on loopback.

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/config_manager.h"
#include "qelt/protocol/cloud_stream_protocol_adapter.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/station_scratch.h"
#include "support/wait_until.h"
#include "qelt/cloud/test_cloud_peer.h"

namespace {

using nlohmann::json;
using qelt::protocol::CloudStreamProtocolAdapter;
using qelt::protocol::ProtocolConnectionStatusE;
using qelt::protocol::ProtocolProxyManager;
using qelt::protocol::ProtocolTypeE;

// The client's codes: 1 disconnected; 2 (certificate files missing) and 3 (worker in error) an
// error; 0 and any other code connected.
TEST(CloudStreamAdapter, StatusMapping)
{
    struct Case {
        int code;
        ProtocolConnectionStatusE status;
    };
    for (Case const& c : {Case{0, ProtocolConnectionStatusE::Connected}, Case{1, ProtocolConnectionStatusE::Disconnected},
                          Case{2, ProtocolConnectionStatusE::Error}, Case{3, ProtocolConnectionStatusE::Error},
                          Case{9, ProtocolConnectionStatusE::Connected}}) {
        EXPECT_EQ(CloudStreamProtocolAdapter::mapClientStatus(c.code), c.status) << c.code;
    }
    CloudStreamProtocolAdapter const adapter(nullptr);
    EXPECT_EQ(adapter.type(), ProtocolTypeE::CloudStream);
    EXPECT_STREQ(adapter.name(), "cloud_stream");
    EXPECT_EQ(adapter.configJson(), (json{{"type", "cloud_stream"}}));
}

// Reserved names of RFC 2606 are placeholders, never an operator's server; IP texts and other
// names are not.
TEST(CloudStreamAdapter, ReservedNames)
{
    for (char const* name : {"cloud.qelt.example", "CLOUD.EXAMPLE.", "x.invalid", "a.b.test", "example"}) {
        EXPECT_TRUE(qelt::CloudStreamClient::isReservedName(name)) << name;
    }
    for (char const* name : {"127.0.0.1", "::1", "cloud.example.net", "examples.org", "test.org", ""}) {
        EXPECT_FALSE(qelt::CloudStreamClient::isReservedName(name)) << name;
    }
}

// A fresh station names no cloud server: the boot walk says so at info ("not configured") and
// logs no warning that the start failed; the service stays stopped.
TEST(CloudStreamAdapter, NoServerConfiguredIsNoFailedStart)
{
    qelt::test::ScratchStation station;
    station.initConfig();
    qelt::test::LogCapture log;
    qelt::CloudStreamClient client;
    ProtocolProxyManager& registry = ProtocolProxyManager::instance();
    registry.registerService(stl::makeUnique<CloudStreamProtocolAdapter>(&client));
    registry.startAll();
    EXPECT_FALSE(registry.getService(ProtocolTypeE::CloudStream)->running());
    EXPECT_TRUE(log.has("info Cloud stream: no cloud server configured, not connecting")) << log.text();
    EXPECT_TRUE(log.has("info ProtocolProxyManager: 'cloud_stream' not started: not configured")) << log.text();
    EXPECT_FALSE(log.has("failed to start")) << log.text();
    EXPECT_FALSE(log.has("warning ")) << log.text();
}

// The boot walk starts the cloud although "protocols"."cloud_stream"."enabled" is false, while the
// registry's status shows it disabled; the registry's stop ends the link.
TEST(CloudStreamAdapter, StartedByTheBootWalkWhateverTheSwitch)
{
    std::string const reason = qelt::test::TestCloud::unavailableReason();
    if (!reason.empty()) {
        QELT_MISSING_PEER(reason);
    }
    qelt::test::CloudCerts certs;
    ASSERT_TRUE(certs.ok());
    qelt::test::ScratchStation station;
    station.initConfig();
    setenv("QELT_MACHINE_SERIAL", qelt::test::kStationSerial.c_str(), 1);
    qelt::DeviceManager::instance().infoLoad();
    qelt::test::TestCloud cloud;
    int const port = cloud.start(certs.serverOptions());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", qelt::test::acceptingRules()}}));
    json section = certs.stationSection(port);
    section.erase("reconnect_timeout_sec");
    qelt::ConfigManager::instance().setSection("cloud_stream", section);
    qelt::ConfigManager::instance().setSection("protocols", json{{"cloud_stream", {{"enabled", false}}}});

    qelt::CloudStreamClient client;
    ProtocolProxyManager& registry = ProtocolProxyManager::instance();
    registry.registerService(stl::makeUnique<CloudStreamProtocolAdapter>(&client));
    registry.startAll();
    qelt::protocol::IProtocolService const* const service = registry.getService(ProtocolTypeE::CloudStream);
    ASSERT_NE(service, nullptr);
    EXPECT_TRUE(service->running());
    ASSERT_TRUE(qelt::test::waitUntil([&] { return service->connectionStatus() == ProtocolConnectionStatusE::Connected; }));
    EXPECT_TRUE(cloud.next("open"));
    json const status = registry.getStatus().at("protocols").at(0);
    EXPECT_EQ(status.at("type"), "cloud_stream");
    EXPECT_EQ(status.at("running"), true);
    EXPECT_EQ(status.at("enabled"), false);
    EXPECT_EQ(status.at("connection_status"), "Connected");
    EXPECT_EQ(service->statusJson(), (json{{"running", true}, {"connection_status", "Connected"}, {"connected", true}}));

    EXPECT_TRUE(registry.stopService(ProtocolTypeE::CloudStream));
    EXPECT_FALSE(service->running());
    EXPECT_EQ(service->connectionStatus(), ProtocolConnectionStatusE::Disconnected);
    EXPECT_TRUE(cloud.next("close"));
}

} // namespace
