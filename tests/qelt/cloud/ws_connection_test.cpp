// The websocket connection against the test cloud over TLS on loopback: certificates and TLS
// versions, the send queue under a peer that stops reading, and frames as the cloud sees them.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cloud_frames.h"
#include "qelt/cloud/ws_chunked_sender.h"
#include "qelt/cloud/ws_connection.h"
#include "test_clock.h"
#include "test_cloud_peer.h"
#include "wait_until.h"

namespace {

using namespace qelt::ws;
using qelt::test::CloudCerts;
using qelt::test::TestCloud;

class WSConnectionTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string const reason = TestCloud::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        ASSERT_TRUE(certs.ok());
    }

    WSClientConfig configFor(int port, std::string const& host = "127.0.0.1") const
    {
        WSClientConfig config;
        config.url = "wss://" + host + ":" + std::to_string(port);
        config.caPath = certs.caPath();
        config.certPath = certs.clientCert();
        config.keyPath = certs.clientKey();
        config.connectTimeoutSec = 10;
        return config;
    }

    qelt::test::WireLogCapture log;
    CloudCerts certs;
};

// Each TLS case of the link: the station's CA and client certificate, the host name check and the
// switches that relax it, an expired or foreign server certificate, an old TLS version, a missing
// client certificate.
TEST_F(WSConnectionTls, TlsTable)
{
    struct Case {
        char const* name;
        std::string server;
        nlohmann::json extra;      // more options of the test cloud
        std::string host;
        bool verify;
        bool skipHostname;
        bool clientCert;
        bool connects;
    };
    std::vector<Case> const cases = {
        {"good CA, IP name", "server", {}, "127.0.0.1", true, false, true, true},
        {"good CA, DNS name", "server-noip", {}, "localhost", true, false, true, true},
        {"another CA", "server-otherca", {}, "127.0.0.1", true, false, true, false},
        {"another CA, verification off", "server-otherca", {}, "127.0.0.1", false, false, true, true},
        {"no IP name", "server-noip", {}, "127.0.0.1", true, false, true, false},
        {"no IP name, host name check skipped", "server-noip", {}, "127.0.0.1", true, true, true, true},
        {"another CA, host name check skipped", "server-otherca", {}, "127.0.0.1", true, true, true, false},
        {"expired", "server-expired", {}, "127.0.0.1", true, false, true, false},
        {"TLS 1.1 only", "server", {{"minVersion", "TLSv1.1"}, {"maxVersion", "TLSv1.1"}, {"ciphers", "DEFAULT@SECLEVEL=0"}},
         "127.0.0.1", true, false, true, false},
        {"no client certificate", "server", {}, "127.0.0.1", true, false, false, false},
    };
    for (Case const& c : cases) {
        TestCloud cloud;
        nlohmann::json options = certs.serverOptions(c.server);
        if (c.extra.is_object()) {
            options.update(c.extra);
        }
        int const port = cloud.start(options);
        ASSERT_NE(port, 0) << c.name;
        WSClientConfig config = configFor(port, c.host);
        config.verifyServerCert = c.verify;
        config.skipHostnameCheck = c.skipHostname;
        if (!c.clientCert) {
            config.certPath.clear();
            config.keyPath.clear();
        }
        WSConnection connection;
        stl::ErrorE const result = connection.connect(config);
        if (c.connects) {
            ASSERT_EQ(result, stl::ErrorE::Ok) << c.name;
            std::optional<nlohmann::json> const open = cloud.next("open");
            ASSERT_TRUE(open) << c.name;
            EXPECT_EQ(open->value("protocol", ""), "qelt-cloud-stream") << c.name;
            EXPECT_EQ(open->value("clientCN", ""), "station-" + qelt::test::kStationSerial) << c.name;
            EXPECT_NE(open->value("tlsVersion", ""), "TLSv1.1") << c.name;
            EXPECT_TRUE(connection.isConnected()) << c.name;
        } else {
            EXPECT_EQ(result, stl::ErrorE::ConnectionError) << c.name;
            EXPECT_EQ(connection.state(), WSConnection::StateE::Disconnected) << c.name;
            cloud.drain(std::chrono::milliseconds(200));
            EXPECT_EQ(cloud.countEvents("open"), 0u) << c.name;
        }
        connection.disconnect();
        EXPECT_EQ(connection.state(), WSConnection::StateE::Disconnected) << c.name;
    }
    EXPECT_TRUE(log.has("WebSocket connection timeout or failed"));
}

// The old-TLS server really speaks TLS 1.1, so the refusal above is the station's.
TEST_F(WSConnectionTls, OldTlsServerIsRealAndRefusedByVersion)
{
    TestCloud cloud;
    nlohmann::json options = certs.serverOptions();
    options.update({{"minVersion", "TLSv1.1"}, {"maxVersion", "TLSv1.1"}, {"ciphers", "DEFAULT@SECLEVEL=0"}});
    int const port = cloud.start(options);
    ASSERT_NE(port, 0);
    WSConnection connection;
    EXPECT_EQ(connection.connect(configFor(port)), stl::ErrorE::ConnectionError);
    std::optional<nlohmann::json> const refused = cloud.next("tlsError");
    ASSERT_TRUE(refused);
    std::string const message = refused->value("message", "");
    EXPECT_TRUE(message.find("version") != std::string::npos || message.find("protocol") != std::string::npos) << message;
}

// Nobody listening: the connect fails within its time-out and the object can connect again later.
TEST_F(WSConnectionTls, NoServerThenServer)
{
    TestCloud cloud;
    int const port = cloud.start(certs.serverOptions());
    ASSERT_NE(port, 0);
    cloud.stop();
    WSConnection connection;
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.connect(configFor(port)), stl::ErrorE::ConnectionError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));
    TestCloud again;
    int const port2 = again.start(certs.serverOptions());
    ASSERT_NE(port2, 0);
    ASSERT_EQ(connection.connect(configFor(port2)), stl::ErrorE::Ok);
    EXPECT_EQ(connection.connect(configFor(port2)), stl::ErrorE::InvalidState);
    EXPECT_TRUE(log.has("Connection already active"));
}

std::vector<uint8_t> taggedFrame(uint32_t streamId, uint8_t priority, std::size_t size)
{
    qelt::test::FrameFields fields;
    fields.streamId = streamId;
    fields.dataType = 2;
    fields.flags = 0x02 | 0x04 | 0x08;
    fields.payload.assign(size, static_cast<uint8_t>(streamId));
    std::vector<uint8_t> frame = qelt::test::frameOf(fields);
    WSMessageHeader h;
    util::deserializeHeader(frame.data(), h);
    h.priority = priority;
    util::serializeHeader(h, frame.data());
    return frame;
}

// A cloud that stops reading: frames wait in the queue, which refuses the 1025th with OpWouldBlock;
// frames queued meanwhile go out by priority (equal priorities in order) once the cloud reads
// again, and every accepted frame arrives.
TEST_F(WSConnectionTls, StalledPeerQueuePriorityAndBound)
{
    TestCloud cloud;
    int const port = cloud.start(certs.serverOptions());
    ASSERT_NE(port, 0);
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", false}}));
    WSConnection connection;
    ASSERT_EQ(connection.connect(configFor(port)), stl::ErrorE::Ok);
    ASSERT_TRUE(cloud.next("open"));
    ASSERT_TRUE(cloud.commandDone({{"cmd", "pause"}}));

    // Fill the socket buffers until frames stay in the queue.
    uint32_t sent = 0;
    std::vector<uint8_t> const filler = taggedFrame(1, 0, 65536);
    while (connection.queuedFrames() < 8 && sent < 4000) {
        ASSERT_EQ(connection.send(filler.data(), filler.size(), 0), stl::ErrorE::Ok);
        ++sent;
        if (sent % 16 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ASSERT_GE(connection.queuedFrames(), 8u) << "the cloud's paused socket never filled";
    // Tagged frames: stream id 100 + order of queuing; priorities 0, 128, 0, 128.
    uint8_t const priorities[] = {0, 128, 0, 128};
    for (uint32_t i = 0; i < 4; ++i) {
        std::vector<uint8_t> const frame = taggedFrame(100 + i, priorities[i], 100);
        ASSERT_EQ(connection.send(frame.data(), frame.size(), priorities[i]), stl::ErrorE::Ok);
        ++sent;
    }
    stl::ErrorE refused = stl::ErrorE::Ok;
    while (refused == stl::ErrorE::Ok) {
        refused = connection.send(filler.data(), filler.size(), 0);
        if (refused == stl::ErrorE::Ok) {
            ++sent;
        }
        ASSERT_LT(sent, 100000u);
    }
    EXPECT_EQ(refused, stl::ErrorE::OpWouldBlock);
    EXPECT_EQ(connection.queuedFrames(), WSConnection::kMaxQueuedFrames);
    EXPECT_TRUE(log.has("Send queue full (1024), dropping message"));

    ASSERT_TRUE(cloud.commandDone({{"cmd", "resume"}}));
    std::vector<uint32_t> tagged;
    uint32_t frames = 0;
    while (frames < sent) {
        std::optional<nlohmann::json> const frame = cloud.next("frame", std::chrono::seconds(60));
        ASSERT_TRUE(frame) << frames << " of " << sent;
        EXPECT_TRUE(frame->value("crcOk", false));
        ++frames;
        uint32_t const id = frame->value("streamId", 0u);
        if (id >= 100) {
            tagged.push_back(id);
        }
    }
    EXPECT_EQ(tagged, std::vector<uint32_t>({101, 103, 100, 102}));
}

// What the cloud receives of a message the station cuts: one websocket message per frame, headers
// the cloud's own codec accepts, and the message it puts together.
TEST_F(WSConnectionTls, CloudReassemblesTheStationsFrames)
{
    TestCloud cloud;
    int const port = cloud.start(certs.serverOptions());
    ASSERT_NE(port, 0);
    WSConnection connection;
    ASSERT_EQ(connection.connect(configFor(port)), stl::ErrorE::Ok);
    nlohmann::json value = nlohmann::json::array();
    for (int i = 0; i < 40000; ++i) {
        value.push_back(i);
    }
    WSChunkedSender sender;
    sender.prepareJSON(4242, value, flags::Request, kPriorityJson, true);
    uint32_t const frames = sender.totalChunks();
    while (sender.hasMore()) {
        std::vector<uint8_t> const frame = sender.getNextChunk();
        ASSERT_EQ(connection.send(frame.data(), frame.size(), kPriorityJson), stl::ErrorE::Ok);
    }
    std::optional<nlohmann::json> const message = cloud.next("message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->value("streamId", 0u), 4242u);
    EXPECT_TRUE(message->value("compressed", false));
    EXPECT_TRUE(message->value("inflateOk", false));
    EXPECT_EQ(message->value("frames", 0u), frames);
    EXPECT_EQ(message->at("json"), value);
    for (nlohmann::json const& e : cloud.all()) {
        if (e.value("event", "") == "frame") {
            EXPECT_TRUE(e.value("crcOk", false));
            EXPECT_EQ(e.value("messageBytes", 0u), 40u + e.value("payloadSize", 0u));
            EXPECT_EQ(e.value("priority", 0), 128);
            EXPECT_EQ(e.value("flags", 0) & 0x05, 0x05);
        }
    }
}

} // namespace

namespace {

// A TLS groups list is handed to the TLS library; one it refuses is logged and the link goes on.
TEST_F(WSConnectionTls, TlsGroups)
{
    struct Case {
        char const* groups;
        char const* logged;
    };
    for (Case const c : {Case{"X25519:P-256", "1 [TLS] Client PQ groups configured: X25519:P-256"},
                         Case{"no-such-group", "3 [TLS] Failed to set client TLS groups: no-such-group"}}) {
        TestCloud cloud;
        int const port = cloud.start(certs.serverOptions());
        ASSERT_NE(port, 0);
        WSClientConfig config = configFor(port);
        config.tlsGroups = c.groups;
        WSConnection connection;
        EXPECT_EQ(connection.connect(config), stl::ErrorE::Ok) << c.groups;
        EXPECT_TRUE(log.has(c.logged)) << c.groups;
    }
}

} // namespace

namespace {

// A "ws://" URL connects without TLS (the certificate settings are not used) and frames flow.
TEST_F(WSConnectionTls, PlainWebsocket)
{
    TestCloud cloud;
    int const port = cloud.start(nlohmann::json::object());
    ASSERT_NE(port, 0);
    WSClientConfig config;
    config.url = "ws://127.0.0.1:" + std::to_string(port) + "/stream/path";
    WSConnection connection;
    ASSERT_EQ(connection.connect(config), stl::ErrorE::Ok);
    EXPECT_EQ(connection.serverAddress(), "127.0.0.1:" + std::to_string(port));
    std::optional<nlohmann::json> const open = cloud.next("open");
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->at("tlsVersion").is_null());
    std::vector<uint8_t> const frame = taggedFrame(77, 128, 10);
    ASSERT_EQ(connection.send(frame.data(), frame.size(), 128), stl::ErrorE::Ok);
    std::optional<nlohmann::json> const got = cloud.next("frame");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->value("streamId", 0u), 77u);
    EXPECT_TRUE(got->value("crcOk", false));
}

// The peer's signs of life are whole frames: bytes that make no frame neither count nor wake the
// owner; a frame does both, after its message callback; so does a link the peer closed.
TEST_F(WSConnectionTls, OnlyWholeFramesAreSignsOfLife)
{
    qelt::test::TestClock clock;
    TestCloud cloud;
    int const port = cloud.start(certs.serverOptions());
    ASSERT_NE(port, 0);
    WSConnection connection;
    std::atomic<int> frames{0};
    std::atomic<int> activity{0};
    std::atomic<int> framesAtActivity{-1};
    connection.setOnMessage([&](uint8_t const*, std::size_t) { ++frames; });
    connection.setOnActivity([&] {
        framesAtActivity = frames.load();
        ++activity;
    });
    stl::time::Millis const opened = stl::time::getUpTime();
    ASSERT_EQ(connection.connect(configFor(port)), stl::ErrorE::Ok);
    ASSERT_TRUE(cloud.next("open"));
    EXPECT_EQ(connection.lastFrameReceived(), opened) << "the establishment starts the count";

    clock.advance(stl::time::Sec(5));
    ASSERT_TRUE(cloud.commandDone({{"cmd", "raw"}, {"hex", std::string(80, 'a')}}));
    cloud.drain(std::chrono::milliseconds(300));
    EXPECT_EQ(activity.load(), 0);
    EXPECT_EQ(connection.lastFrameReceived(), opened);

    clock.advance(stl::time::Sec(5));
    ASSERT_TRUE(cloud.commandDone({{"cmd", "send"}, {"streamId", 5}, {"flags", 0x01}, {"json", {{"cmd", "help"}}}}));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return activity.load() == 1; }));
    EXPECT_EQ(framesAtActivity.load(), 1);
    EXPECT_EQ(connection.lastFrameReceived(), opened + stl::time::Sec(10));

    ASSERT_TRUE(cloud.commandDone({{"cmd", "close"}, {"code", 1000}}));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return activity.load() == 2; }));
    EXPECT_FALSE(connection.isConnected());
    connection.disconnect();
}

} // namespace
