// Starts, stops and status reads of the cloud service from several HTTP request threads at once,
// against the root service's real client and the test cloud on loopback.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/network/qelt_service.h"
#include "qelt/protocol/cloud_stream_protocol_adapter.h"
#include "qelt/protocol/protocol_proxy_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/cloud/test_cloud_peer.h"

namespace {

using nlohmann::json;
using qelt::network::QELTService;

class CloudEndpointsConcurrency : public qelt::test::HttpEndpointTest {};

// Every answer is one of the route's own, and the service ends in the state of the last request:
// started and stopped from four threads, one client thread at a time.
TEST_F(CloudEndpointsConcurrency, StartsAndStopsFromManyThreads)
{
    std::string const reason = qelt::test::TestCloud::unavailableReason();
    if (!reason.empty()) {
        QELT_MISSING_PEER(reason);
    }
    qelt::test::CloudCerts certs;
    ASSERT_TRUE(certs.ok());
    setenv("QELT_MACHINE_SERIAL", qelt::test::kStationSerial.c_str(), 1);
    qelt::DeviceManager::instance().infoLoad();
    qelt::test::TestCloud cloud;
    int const port = cloud.start(certs.serverOptions());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", qelt::test::acceptingRules()}}));
    qelt::ConfigManager::instance().setSection("cloud_stream", certs.stationSection(port));
    QELTService root;
    qelt::protocol::ProtocolProxyManager::instance().registerService(
        stl::makeUnique<qelt::protocol::CloudStreamProtocolAdapter>(&root.cloudStreamClient()));

    std::atomic<int> odd{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                auto const r = (i + t) % 3 == 0   ? post("/cloud/stop", json::object())
                               : (i + t) % 3 == 1 ? post("/cloud/start", json::object())
                                                  : get("/cloud/status");
                if (r.status != 200 || !r.json.is_object()) {
                    ++odd;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(odd.load(), 0);
    EXPECT_EQ(post("/cloud/start", json::object()).status, 200);
    EXPECT_TRUE(QELTService::isCloudServiceRunning());
    EXPECT_EQ(post("/cloud/stop", json::object()).status, 200);
    EXPECT_EQ(get("/cloud/status").json, (json{{"status", "disconnected"}, {"running", false}}));
}

} // namespace
