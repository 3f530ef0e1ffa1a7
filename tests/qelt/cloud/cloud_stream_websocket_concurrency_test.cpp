// The message layer's threads together: the worker sends requests, waits and answers the cloud's
// requests while the service thread feeds frames and notifications, and a stop arrives from a third
// thread. Run under ThreadSanitizer in CI.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cloud/cloud_stream_websocket.h"
#include "test_cloud_peer.h"
#include "wait_until.h"

namespace {

using namespace qelt::ws;
using qelt::test::CloudCerts;
using qelt::test::TestCloud;

// Requests both ways and notifications interleave without loss; a stop ends the worker's wait.
TEST(CloudStreamWebSocketConcurrency, TrafficBothWaysThenStop)
{
    std::string const reason = TestCloud::unavailableReason();
    if (!reason.empty()) {
        QELT_MISSING_PEER(reason);
    }
    qelt::test::WireLogCapture log;
    CloudCerts certs;
    ASSERT_TRUE(certs.ok());
    TestCloud cloud;
    int const port = cloud.start(certs.serverOptions());
    ASSERT_NE(port, 0);
    CloudStreamWebSocket link;
    link.setConfig(certs.linkConfig(port));
    std::atomic<int> notified{0};
    link.setOnNotification([&notified](nlohmann::json const&) { ++notified; });
    ASSERT_EQ(link.connect(), stl::ErrorE::Ok);

    constexpr int kRounds = 40;
    std::atomic<int> answered{0};
    std::atomic<int> served{0};
    std::atomic<bool> waiting{false};
    std::atomic<int> finalResult{0};
    std::thread worker([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (link.sendRequest({{"i", i}}) != stl::ErrorE::Ok) {
                return;
            }
            nlohmann::json response;
            uint32_t status = 0;
            if (link.recvResponseWait(response, status, 10000) == stl::ErrorE::Ok && response.value("i", -1) == i) {
                ++answered;
            }
            nlohmann::json request;
            std::vector<uint8_t> binary;
            bool hasBinary = false;
            uint32_t streamId = 0;
            while (link.recvRequestWithBinary(request, binary, hasBinary, streamId) == stl::ErrorE::Ok) {
                link.sendOkResponse(streamId);
                ++served;
            }
        }
        link.sendRequest({{"last", true}});
        nlohmann::json response;
        uint32_t status = 0;
        waiting = true;
        finalResult = static_cast<int>(link.recvResponseWait(response, status, 30000));
    });

    // The cloud answers each request, and sends a request and a notification of its own beside it.
    for (int i = 0; i < kRounds; ++i) {
        std::optional<nlohmann::json> const message = cloud.next([](nlohmann::json const& e) {
            return e.value("event", "") == "message" && (e.value("flags", 0) & 0x01) != 0;
        });
        ASSERT_TRUE(message) << i;
        cloud.command({{"cmd", "send"}, {"streamId", 100000 + i}, {"flags", 0x01}, {"json", {{"cmd", "ping"}}}});
        cloud.command({{"cmd", "send"}, {"streamId", 200000 + i}, {"flags", 0x41}, {"json", {{"n", i}}}});
        cloud.command({{"cmd", "send"}, {"streamId", message->value("streamId", 0u)}, {"flags", 0x02},
                       {"json", message->at("json")}});
    }
    ASSERT_TRUE(qelt::test::waitUntil([&] { return waiting.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::thread stopper([&link] { link.stop(); });
    stopper.join();
    worker.join();
    EXPECT_EQ(finalResult.load(), static_cast<int>(stl::ErrorE::OperationCanceled));
    EXPECT_EQ(answered.load(), kRounds);
    EXPECT_EQ(notified.load(), kRounds);
    EXPECT_GE(served.load(), kRounds - 1);
}

} // namespace
