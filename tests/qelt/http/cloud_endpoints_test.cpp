// The cloud routes and the services overview against the root service's real cloud client, which
// the protocol registry starts and stops, connected to the test cloud on loopback.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/network/qelt_service.h"
#include "qelt/protocol/cloud_stream_protocol_adapter.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/qelt_device.h"
#include "support/log_capture.h"
#include "support/wait_until.h"
#include "qelt/cloud/test_cloud_peer.h"

namespace {

using nlohmann::json;
using qelt::network::QELTService;
using qelt::test::CloudCerts;
using qelt::test::TestCloud;

class CloudEndpoints : public qelt::test::HttpEndpointTest {
protected:
    void SetUp() override
    {
        std::string const reason = TestCloud::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        ASSERT_TRUE(certs.ok());
        HttpEndpointTest::SetUp();
        setenv("QELT_MACHINE_SERIAL", qelt::test::kStationSerial.c_str(), 1);
        qelt::DeviceManager::instance().infoLoad();
        port = cloud.start(certs.serverOptions());
        ASSERT_NE(port, 0);
        ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", qelt::test::acceptingRules()}}));
        root.cloudStreamClient().setResolver([this](std::string const&, std::string&) {
            ++lookups;
            return stl::ErrorE::HostNotFound;
        });
        qelt::protocol::ProtocolProxyManager::instance().registerService(
            stl::makeUnique<qelt::protocol::CloudStreamProtocolAdapter>(&root.cloudStreamClient()));
        setCloud(certs.stationSection(port));
    }
    void TearDown() override
    {
        QELTService::stopCloudService();
        HttpEndpointTest::TearDown();
    }

    static void setCloud(json const& section)
    {
        auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
        *edit = section;
    }
    json cloudStatus() { return get("/cloud/status").json; }
    bool waitForCloud(char const* word, bool running)
    {
        json const wanted = {{"status", word}, {"running", running}};
        return qelt::test::waitUntil([&] { return cloudStatus() == wanted; }, std::chrono::seconds(20));
    }
    json overview() { return get("/device/services/status").json.at("cloud"); }

    CloudCerts certs;
    TestCloud cloud;
    QELTService root;
    int port = 0;
    int lookups = 0;
};

// Start and stop by hand; the status route and the services overview show the real link, on and
// off; a stop of a stopped service is still a success.
TEST_F(CloudEndpoints, StartStopAndStatusOnAndOff)
{
    // Before its first load the client holds the board's default certificate paths, absent here.
    EXPECT_EQ(cloudStatus(), (json{{"status", "certificate_not_found"}, {"running", false}}));
    EXPECT_EQ(overview(), (json{{"status", "certificate_not_found"}, {"running", false}}));

    auto const started = post("/cloud/start", json::object());
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(started.json, (json{{"success", true}, {"message", "Cloud service started"}}));
    ASSERT_TRUE(waitForCloud("connected", true)) << cloudStatus();
    EXPECT_TRUE(cloud.next("open"));
    EXPECT_EQ(overview(), (json{{"status", "connected"}, {"running", true}}));

    for (int i = 0; i < 2; ++i) {
        auto const stopped = post("/cloud/stop", json::object());
        EXPECT_EQ(stopped.status, 200);
        EXPECT_EQ(stopped.json, (json{{"success", true}, {"message", "Cloud service stopped"}}));
        EXPECT_EQ(cloudStatus(), (json{{"status", "disconnected"}, {"running", false}}));
        EXPECT_EQ(overview(), (json{{"status", "disconnected"}, {"running", false}}));
    }

    // Without the certificate chain the link cannot be made, whatever the worker does.
    json section = qelt::ConfigManager::instance().getSection("cloud_stream");
    section["cert_chain_path"] = certs.path("missing-ca.pem");
    setCloud(section);
    (void)root.cloudStreamClient().configLoad();
    EXPECT_EQ(cloudStatus(), (json{{"status", "certificate_not_found"}, {"running", false}}));
}

// A station whose cloud server is the built-in placeholder: a start is a failure, and nothing is
// looked up or contacted.
TEST_F(CloudEndpoints, PlaceholderServerIsNotStarted)
{
    setCloud({{"address", "cloud.qelt.example"}});
    auto const r = post("/cloud/start", json::object());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json, (json{{"success", false}, {"message", "Failed to start cloud service"}}));
    EXPECT_EQ(lookups, 0);
    EXPECT_FALSE(QELTService::isCloudServiceRunning());
    cloud.drain(std::chrono::milliseconds(200));
    EXPECT_EQ(cloud.countEvents("open"), 0u);
}

// The switch: shown true while missing or unreadable, kept in the file, and a restart or a stop of
// the service with it; a body the route cannot take changes nothing.
TEST_F(CloudEndpoints, ConfigSwitch)
{
    EXPECT_EQ(get("/cloud/config").json, (json{{"qelt_info_communication", true}}));
    json const connected = qelt::ConfigManager::instance().getSection("cloud_stream");
    setCloud(json{{"enabled", "off"}});
    EXPECT_EQ(get("/cloud/config").json, (json{{"qelt_info_communication", true}})) << "not a boolean";
    setCloud(connected);

    auto r = post("/cloud/config", json::object());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, (json{{"success", true}, {"qelt_info_communication", true}}));
    ASSERT_TRUE(waitForCloud("connected", true)) << cloudStatus();
    EXPECT_EQ(fileSection("cloud_stream").at("enabled"), true);
    EXPECT_EQ(fileSection("cloud_stream").at("port"), port) << "the rest of the section is kept";

    r = post("/cloud/config", {{"qelt_info_communication", false}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json, (json{{"success", true}, {"qelt_info_communication", false}}));
    EXPECT_EQ(get("/cloud/config").json, (json{{"qelt_info_communication", false}}));
    EXPECT_EQ(cloudStatus().at("running"), false);
    EXPECT_EQ(fileSection("cloud_stream").at("enabled"), false);

    qelt::test::LogCapture log;
    for (std::string const& body : {std::string(R"({"qelt_info_communication":"no"})"), std::string("{"),
                                    std::string(R"(["qelt_info_communication"])")}) {
        r = postText("/cloud/config", body);
        EXPECT_EQ(r.status, 500) << body;
        EXPECT_EQ(r.json.value("success", true), false) << body;
        EXPECT_TRUE(r.json.contains("error")) << body;
        EXPECT_EQ(get("/cloud/config").json, (json{{"qelt_info_communication", false}})) << body;
    }
    EXPECT_TRUE(log.has("Cloud config: request refused, the switch is unchanged"));
    EXPECT_FALSE(log.has("syntax error")) << "a parse-error text quotes the body: it reaches no log line";

    // A save that fails is a failure: memory keeps what the file holds and the service is left.
    std::filesystem::create_directory(station.path("config.json.tmp"));
    std::filesystem::create_directory(station.path("config.json.tmp") + "/x");
    r = post("/cloud/config", {{"qelt_info_communication", true}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.json.value("success", true), false);
    EXPECT_EQ(get("/cloud/config").json, (json{{"qelt_info_communication", false}}));
    EXPECT_EQ(cloudStatus().at("running"), false);
}

} // namespace
