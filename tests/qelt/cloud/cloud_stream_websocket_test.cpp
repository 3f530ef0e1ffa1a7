// Requests, responses and notifications both ways between the station's message layer and the
// test cloud over TLS on loopback, with the faults the cloud can inject.

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "cloud_frames.h"
#include "qelt/cloud/cloud_stream_websocket.h"
#include "test_clock.h"
#include "test_cloud_peer.h"
#include "wait_until.h"
#include "plain_allocator.h"

namespace {

using namespace qelt::ws;
using qelt::test::CloudCerts;
using qelt::test::TestCloud;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRequest = 0x01;
constexpr uint32_t kResponse = 0x02;
constexpr uint32_t kNotification = 0x40;

std::string base64(std::vector<uint8_t> const& bytes)
{
    static char const table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t const v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == bytes.size()) {
        uint32_t const v = bytes[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        uint32_t const v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

using qelt::test::kPlainAllocator;
using qelt::test::vmFigure;

class CloudLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string const reason = TestCloud::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        ASSERT_TRUE(certs.ok());
        port = cloud.start(certs.serverOptions());
        ASSERT_NE(port, 0);
        link.setConfig(certs.linkConfig(port));
        link.setOnNotification([this](nlohmann::json const& value) {
            std::lock_guard<std::mutex> lock(notificationsMutex);
            notifications.push_back(value);
        });
        ASSERT_EQ(link.connect(), stl::ErrorE::Ok);
        ASSERT_TRUE(cloud.next("open"));
    }

    // Sends a request and gives the stream id the cloud saw it on.
    uint32_t request(nlohmann::json const& value)
    {
        EXPECT_EQ(link.sendRequest(value), stl::ErrorE::Ok);
        std::optional<nlohmann::json> const message = cloud.next([&value](nlohmann::json const& e) {
            return e.value("event", "") == "message" && e.contains("json") && e.at("json") == value;
        });
        EXPECT_TRUE(message) << value.dump();
        if (!message) {
            return 0;
        }
        EXPECT_EQ(message->value("flags", 0u) & 0x0D, 0x0Du);
        return message->value("streamId", 0u);
    }

    void cloudSends(nlohmann::json command)
    {
        command["cmd"] = "send";
        ASSERT_TRUE(cloud.commandDone(command));
    }

    std::vector<nlohmann::json> notificationsNow()
    {
        std::lock_guard<std::mutex> lock(notificationsMutex);
        return notifications;
    }

    // Waits for the next request of the cloud that the link queued.
    bool takeRequest(nlohmann::json& value, std::vector<uint8_t>& binary, bool& hasBinary, uint32_t& streamId)
    {
        return qelt::test::waitUntil([&] {
            return link.recvRequestWithBinary(value, binary, hasBinary, streamId) == stl::ErrorE::Ok;
        });
    }

    // Files up to `bytes` on the link: its budget is the largest message (16 MiB of JSON and such a
    // file) and a margin of 16 MiB.
    void setMaxFileSize(uint32_t bytes)
    {
        WSClientConfig config = certs.linkConfig(port);
        config.maxFileSize = bytes;
        link.setConfig(config);
        ASSERT_EQ(link.incomingBudget().limit(), 16u * 1024 * 1024 + bytes + 16u * 1024 * 1024);
    }

    // Waits until the link took in every frame the cloud sent so far, with an empty queue: frames
    // are taken in order, and a one-frame request behind them is queued at once.
    void awaitFramesSoFar(uint32_t markerId)
    {
        cloudSends({{"streamId", markerId}, {"flags", kRequest}, {"json", {{"cmd", "marker"}}}});
        EXPECT_EQ(nextRequest().streamId, markerId);
    }

    // The next request of the cloud that the link queued, waited for; stream id 0 when none came.
    IncomingRequest nextRequest()
    {
        IncomingRequest taken;
        if (!takeRequest(taken.json, taken.binary, taken.hasBinary, taken.streamId)) {
            taken.streamId = 0;
        }
        return taken;
    }

    // The stream id of the oldest queued request of the cloud, its JSON in `value`; 0 when none is.
    uint32_t takeQueued(nlohmann::json& value)
    {
        std::vector<uint8_t> binary;
        bool hasBinary = false;
        uint32_t streamId = 0;
        return link.recvRequestWithBinary(value, binary, hasBinary, streamId) == stl::ErrorE::Ok ? streamId : 0;
    }

    qelt::test::WireLogCapture log;
    CloudCerts certs;
    TestCloud cloud;
    int port = 0;
    std::mutex notificationsMutex;
    std::vector<nlohmann::json> notifications;
    CloudStreamWebSocket link;
};

// A request of the station and its response, however the cloud cuts, orders, compresses or spoils
// the response's frames: each case ends with the response's JSON and status, or with the failure
// the fault must give, and the request's stream leaves the table.
TEST_F(CloudLink, ResponseFaultTable)
{
    nlohmann::json big = nlohmann::json::array();
    for (int i = 0; i < 3000; ++i) {
        big.push_back({{"card", i}});
    }
    struct Case {
        char const* name;
        nlohmann::json command; // merged into the cloud's send; streamId and flags are added
        stl::ErrorE result;
        nlohmann::json json;
        uint32_t status;
    };
    std::vector<Case> const cases = {
        {"one frame", {{"json", {{"ok", true}}}}, stl::ErrorE::Ok, {{"ok", true}}, 0},
        {"status 87", {{"json", {{"error", "x"}}}, {"status", 87}}, stl::ErrorE::Ok, {{"error", "x"}}, 87},
        {"compressed in 100-byte frames", {{"json", big}, {"compress", true}, {"chunkSize", 100}}, stl::ErrorE::Ok, big, 0},
        {"frames reordered within the window", {{"json", big}, {"chunkSize", 1000}, {"order", {1, 0, 3, 2, 5, 4}}, {"compress", true}},
         stl::ErrorE::Ok, big, 0},
        {"a duplicated frame", {{"json", big}, {"chunkSize", 20000}, {"duplicate", {0, 1}}}, stl::ErrorE::Ok, big, 0},
        {"several frames in one websocket message", {{"json", big}, {"chunkSize", 9000}, {"mode", "merged"}}, stl::ErrorE::Ok, big, 0},
        {"one frame over several websocket messages", {{"json", {{"a", 1}}}, {"mode", "split"}, {"splitSize", 3}},
         stl::ErrorE::Ok, {{"a", 1}}, 0},
        {"garbage before the frame", {{"json", {{"a", 2}}}, {"garbageHex", "00ff13370000"}}, stl::ErrorE::Ok, {{"a", 2}}, 0},
        {"a gap beyond the window", {{"json", {1, 2}}, {"totalChunks", 50}, {"sequence", {{"0", 40}}}},
         stl::ErrorE::ConnectionError, nullptr, 0},
        {"a wrong compressed length prefix", {{"json", big}, {"compress", true}, {"lengthDelta", 1}},
         stl::ErrorE::ConnectionError, nullptr, 0},
        {"not JSON", {{"text", "{not json"}}, stl::ErrorE::FormatError, nullptr, 0},
        {"silence", nullptr, stl::ErrorE::OperationTimedOut, nullptr, 0},
    };
    for (Case const& c : cases) {
        uint32_t const id = request({{"cmd", "identify"}, {"case", c.name}});
        ASSERT_NE(id, 0u) << c.name;
        if (c.command.is_object()) {
            nlohmann::json command = c.command;
            command["streamId"] = id;
            command["flags"] = kResponse;
            cloudSends(command);
        }
        nlohmann::json response;
        uint32_t status = 12345;
        auto const started = Clock::now();
        stl::ErrorE const result = link.recvResponseWait(response, status, 2000);
        EXPECT_EQ(result, c.result) << c.name;
        if (result == stl::ErrorE::Ok) {
            EXPECT_EQ(response, c.json) << c.name;
            EXPECT_EQ(status, c.status) << c.name;
        }
        if (c.result == stl::ErrorE::ConnectionError) {
            EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(1500)) << c.name << ": a failed stream ends the wait";
        }
        EXPECT_EQ(link.streams().size(), 0u) << c.name;
        EXPECT_TRUE(link.isConnected()) << c.name;
    }
}

// A frame with a bad header CRC is skipped; its good copy completes the response.
TEST_F(CloudLink, BadCrcFrameIsSkipped)
{
    uint32_t const id = request({{"cmd", "x"}});
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"n", 1}}}, {"badCrc", {0}}});
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"n", 1}}}});
    nlohmann::json response;
    uint32_t status = 0;
    EXPECT_EQ(link.recvResponseWait(response, status, 5000), stl::ErrorE::Ok);
    EXPECT_EQ(response, nlohmann::json({{"n", 1}}));
    // The spoilt frame's header and payload are one run of skipped bytes.
    EXPECT_EQ(log.count("Invalid message header CRC, skipped"), 1u);
}

// A header announcing more than 16 MiB empties the receive buffer; the link goes on.
TEST_F(CloudLink, OversizedPayloadHeaderIsDropped)
{
    uint32_t const id = request({{"cmd", "x"}});
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"n", 1}}}, {"payloadSize", {{"0", 16777217}}}});
    ASSERT_TRUE(qelt::test::waitUntil([this] { return log.has("Payload size exceeds maximum: 16777217"); }));
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"n", 2}}}});
    nlohmann::json response;
    uint32_t status = 0;
    EXPECT_EQ(link.recvResponseWait(response, status, 5000), stl::ErrorE::Ok);
    EXPECT_EQ(response, nlohmann::json({{"n", 2}}));
}

// Without a request there is nothing to wait for; a zero time-out gives Repeat.
TEST_F(CloudLink, WaitWithoutRequest)
{
    nlohmann::json response;
    uint32_t status = 0;
    EXPECT_EQ(link.recvResponseWait(response, status, 1000), stl::ErrorE::InvalidState);
    request({{"cmd", "x"}});
    EXPECT_EQ(link.recvResponseWait(response, status, 0), stl::ErrorE::Repeat);
    EXPECT_EQ(link.recvResponseWait(response, status, 1000), stl::ErrorE::InvalidState);
}

// A stop during a wait ends it within 500 ms with OperationCanceled; after a reset and a new
// connection a request works again.
TEST_F(CloudLink, StopDuringWait)
{
    request({{"cmd", "x"}});
    Clock::time_point stoppedAt;
    std::thread stopper([this, &stoppedAt] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stoppedAt = Clock::now();
        link.stop();
    });
    nlohmann::json response;
    uint32_t status = 0;
    stl::ErrorE const result = link.recvResponseWait(response, status, 30000);
    Clock::time_point const ended = Clock::now();
    stopper.join();
    EXPECT_EQ(result, stl::ErrorE::OperationCanceled);
    EXPECT_LT(ended - stoppedAt, std::chrono::milliseconds(500));
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.streams().size(), 0u);

    link.reset();
    ASSERT_EQ(link.connect(), stl::ErrorE::Ok);
    uint32_t const id = request({{"cmd", "again"}});
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"n", 3}}}});
    EXPECT_EQ(link.recvResponseWait(response, status, 5000), stl::ErrorE::Ok);
    EXPECT_EQ(response, nlohmann::json({{"n", 3}}));
}

// An abrupt close of the cloud ends a wait with ConnectionError at once and sends fail.
TEST_F(CloudLink, AbruptCloseEndsTheWait)
{
    request({{"cmd", "x"}});
    cloud.command({{"cmd", "terminate"}});
    nlohmann::json response;
    uint32_t status = 0;
    auto const started = Clock::now();
    EXPECT_EQ(link.recvResponseWait(response, status, 30000), stl::ErrorE::ConnectionError);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(link.isConnected());
    EXPECT_TRUE(log.has("WebSocket disconnected"));
    EXPECT_EQ(link.sendRequest({{"cmd", "y"}}), stl::ErrorE::ConnectionError);
    EXPECT_EQ(link.sendOkResponse(5), stl::ErrorE::ConnectionError);
    // The same object connects again after a reset.
    link.reset();
    EXPECT_EQ(link.connect(), stl::ErrorE::Ok);
}

// A response that comes after its wait gave up does not disturb the next request.
TEST_F(CloudLink, LateResponseIsIgnored)
{
    uint32_t const first = request({{"cmd", "first"}});
    nlohmann::json response;
    uint32_t status = 0;
    EXPECT_EQ(link.recvResponseWait(response, status, 600), stl::ErrorE::OperationTimedOut);
    uint32_t const second = request({{"cmd", "second"}});
    EXPECT_NE(first, second);
    cloudSends({{"streamId", first}, {"flags", kResponse}, {"json", {{"late", true}}}});
    cloudSends({{"streamId", second}, {"flags", kResponse}, {"json", {{"n", 2}}}});
    EXPECT_EQ(link.recvResponseWait(response, status, 5000), stl::ErrorE::Ok);
    EXPECT_EQ(response, nlohmann::json({{"n", 2}}));
    EXPECT_TRUE(qelt::test::waitUntil([this, first] {
        return log.has("Received unmatched response for stream " + std::to_string(first));
    }));
}

// Requests whose answers never come, or that are abandoned, never fill the table.
TEST_F(CloudLink, UnansweredRequestsDoNotExhaustTheTable)
{
    nlohmann::json response;
    uint32_t status = 0;
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(link.sendRequest({{"cmd", "lost"}, {"i", i}}), stl::ErrorE::Ok) << i;
        if (i % 2 == 0) {
            EXPECT_EQ(link.recvResponseWait(response, status, 0), stl::ErrorE::Repeat);
        }
        ASSERT_LE(link.streams().size(), 1u);
    }
    uint32_t const id = request({{"cmd", "last"}});
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"n", 1}}}});
    EXPECT_EQ(link.recvResponseWait(response, status, 5000), stl::ErrorE::Ok);
}

// Requests of the cloud are queued and answered by stream id: one frame, several frames with a file
// behind the JSON, and a request on the id of the station's open request, which stays a request.
TEST_F(CloudLink, RequestsOfTheCloud)
{
    std::vector<uint8_t> file(150000);
    for (std::size_t i = 0; i < file.size(); ++i) {
        file[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    cloudSends({{"streamId", 9001}, {"flags", kRequest}, {"json", {{"cmd", "get_status"}}}});
    cloudSends({{"streamId", 9002}, {"flags", kRequest}, {"json", {{"cmd", "file_upload"}}}, {"binaryB64", base64(file)},
                {"order", {0, 2, 1, 3}}});

    nlohmann::json value;
    std::vector<uint8_t> binary;
    bool hasBinary = true;
    uint32_t streamId = 0;
    ASSERT_TRUE(takeRequest(value, binary, hasBinary, streamId));
    EXPECT_EQ(streamId, 9001u);
    EXPECT_EQ(value, nlohmann::json({{"cmd", "get_status"}}));
    EXPECT_FALSE(hasBinary);
    ASSERT_TRUE(takeRequest(value, binary, hasBinary, streamId));
    EXPECT_EQ(streamId, 9002u);
    EXPECT_EQ(value, nlohmann::json({{"cmd", "file_upload"}}));
    EXPECT_TRUE(hasBinary);
    EXPECT_EQ(binary, file);
    EXPECT_EQ(link.recvRequestWithBinary(value, binary, hasBinary, streamId), stl::ErrorE::Repeat);

    // Answers: ok, error and a document, each on the request's id with its status.
    EXPECT_EQ(link.sendOkResponse(9001), stl::ErrorE::Ok);
    EXPECT_EQ(link.sendErrorResponse(9002, "Missing parameter path", 48), stl::ErrorE::Ok);
    struct Answer {
        uint32_t streamId;
        nlohmann::json json;
        uint32_t status;
        std::string text;
    };
    for (Answer const& a : {Answer{9001, nlohmann::json::object(), 0, "{}"},
                            Answer{9002, {{"error", "Missing parameter path"}}, 48, ""}}) {
        std::optional<nlohmann::json> const message = cloud.next("message");
        ASSERT_TRUE(message);
        EXPECT_EQ(message->value("streamId", 0u), a.streamId);
        EXPECT_EQ(message->value("flags", 0u) & 0x0F, 0x0Eu);
        EXPECT_EQ(message->value("status", 0u), a.status);
        EXPECT_EQ(message->at("json"), a.json);
        if (!a.text.empty()) {
            EXPECT_EQ(message->value("jsonText", ""), a.text);
        }
    }

    // The cloud reuses the id of the station's open request for a request of its own.
    uint32_t const id = request({{"cmd", "identify"}});
    cloudSends({{"streamId", id}, {"flags", kRequest}, {"json", {{"cmd", "ping"}}}});
    ASSERT_TRUE(takeRequest(value, binary, hasBinary, streamId));
    EXPECT_EQ(streamId, id);
    EXPECT_EQ(value, nlohmann::json({{"cmd", "ping"}}));
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"accepted", true}}}});
    nlohmann::json response;
    uint32_t status = 0;
    EXPECT_EQ(link.recvResponseWait(response, status, 5000), stl::ErrorE::Ok);
    EXPECT_EQ(response, nlohmann::json({{"accepted", true}}));
}

// Notifications reach the handler and are not queued, one frame or several; the same frame
// without the request flag is dropped as an unmatched response; broken requests are dropped.
TEST_F(CloudLink, NotificationsAndBrokenRequests)
{
    cloudSends({{"streamId", 70}, {"flags", kRequest | kNotification}, {"json", {{"event", "server.sync_config"}}}});
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 2000; ++i) {
        many.push_back(i);
    }
    cloudSends({{"streamId", 71}, {"flags", kRequest | kNotification}, {"json", many}, {"chunkSize", 1000}});
    cloudSends({{"streamId", 72}, {"flags", kNotification}, {"json", {{"event", "lost"}}}});
    cloudSends({{"streamId", 73}, {"flags", kRequest}, {"json", {{"cmd", "x"}}}, {"compress", true}, {"lengthDelta", 1}});
    cloudSends({{"streamId", 74}, {"flags", kRequest}, {"text", "{broken"}});
    cloudSends({{"streamId", 75}, {"flags", kRequest}, {"json", {{"cmd", "after"}}}});
    nlohmann::json value;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
    uint32_t streamId = 0;
    ASSERT_TRUE(takeRequest(value, binary, hasBinary, streamId));
    EXPECT_EQ(streamId, 75u);
    EXPECT_EQ(link.recvRequestWithBinary(value, binary, hasBinary, streamId), stl::ErrorE::Repeat);
    std::vector<nlohmann::json> const got = notificationsNow();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], nlohmann::json({{"event", "server.sync_config"}}));
    EXPECT_EQ(got[1], many);
    EXPECT_TRUE(log.has("Received unmatched response for stream 72"));
    EXPECT_TRUE(log.has("Failed to decompress single-chunk request on stream 73"));
    EXPECT_TRUE(log.has("Failed to parse single-chunk JSON"));
}

// The incoming queue holds 128 requests: the 129th is dropped and the 128 are answered in order.
TEST_F(CloudLink, IncomingQueueBound)
{
    for (uint32_t i = 0; i < 129; ++i) {
        cloud.command({{"cmd", "send"}, {"streamId", 5000 + i}, {"flags", kRequest}, {"json", {{"i", i}}}});
    }
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", true}}));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return log.has("Incoming request queue full (128), dropping request"); }));
    EXPECT_EQ(link.queuedIncoming(), 128u);
    for (uint32_t i = 0; i < 128; ++i) {
        nlohmann::json value;
        EXPECT_EQ(takeQueued(value), 5000 + i);
        EXPECT_EQ(value.value("i", 999u), i);
    }
}

// Broken multi-frame messages leave the pending map at once; incomplete ones are dropped after
// 30 s without a frame, so the 256 places are never used up for good. While the map is full,
// every frame of a new message is dropped. A flood of either writes one line.
TEST_F(CloudLink, PendingIncomingMessagesCannotWedgeTheLink)
{
    qelt::test::TestClock clock;
    // Gaps beyond the window: each stream fails on its second frame.
    for (uint32_t i = 0; i < 300; ++i) {
        cloud.command({{"cmd", "send"}, {"streamId", 20000 + i}, {"flags", kRequest}, {"json", {1, 2, 3}},
                       {"chunkSize", 4}, {"sequence", {{"1", 45}}}, {"totalChunks", 60}});
    }
    awaitFramesSoFar(20999);
    EXPECT_EQ(link.pendingIncoming(), 0u);
    // One warning that says why; the cloud's broken messages are no fault of the station, so no
    // line of theirs is an error (which would become an incident).
    EXPECT_EQ(log.count("failed (a frame came past the reorder window), dropped"), 1u);
    for (std::string const& line : log.all()) {
        EXPECT_NE(line.rfind("3 ", 0), 0u) << line; // level 3: error
    }
    // Messages whose last frame never comes: the map fills up.
    for (uint32_t i = 0; i < 256; ++i) {
        cloud.command({{"cmd", "send"}, {"streamId", 30000 + i}, {"flags", kRequest}, {"json", {1, 2, 3}},
                       {"chunkSize", 3}, {"drop", {2}}});
    }
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", true}}));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return link.pendingIncoming() == 256; }));
    // 100 messages of four frames each: all 400 frames are dropped (the marker needs no place).
    for (uint32_t i = 0; i < 100; ++i) {
        cloud.command({{"cmd", "send"}, {"streamId", 40100 + i}, {"flags", kRequest}, {"json", {{"cmd", "blocked"}}},
                       {"chunkSize", 5}});
    }
    awaitFramesSoFar(40000);
    EXPECT_EQ(link.pendingIncoming(), 256u);
    EXPECT_EQ(log.count("Pending incoming requests map full (256), dropping request"), 1u);
    clock.advance(stl::time::Sec(30));
    cloudSends({{"streamId", 40001}, {"flags", kRequest}, {"json", {{"cmd", "through"}}}, {"chunkSize", 5}});
    nlohmann::json value;
    std::vector<uint8_t> binary;
    bool hasBinary = false;
    uint32_t streamId = 0;
    ASSERT_TRUE(takeRequest(value, binary, hasBinary, streamId));
    EXPECT_EQ(streamId, 40001u);
    EXPECT_EQ(value, nlohmann::json({{"cmd", "through"}}));
    EXPECT_EQ(link.pendingIncoming(), 0u);
}

constexpr uint64_t kMiB = 1024 * 1024;
constexpr char const kDropLine[] = "Incoming messages exceed their memory budget";

// All unfinished messages of the cloud share one memory budget: the largest message (16 MiB of
// JSON and a file of the configured maximum, here 1 MiB) plus a margin of 16 MiB. Past it the
// newest message is dropped with one warning and the rest of its frames are ignored; the older
// messages complete. Memory is taken as data arrives: messages that announce 16 MiB and send
// 6 bytes hold 6 bytes each.
TEST_F(CloudLink, IncomingMessagesShareOneMemoryBudget)
{
    constexpr uint64_t kBudget = 16 * kMiB + 1 * kMiB + 16 * kMiB;
    setMaxFileSize(1 * kMiB);
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", false}}));

    // Four messages of JSON and 12 MiB of file in 1 MiB frames, the last frame held back: two fit
    // (24 MiB); the third and the fourth, each the newest when it outgrows the budget, are dropped.
    auto upload = [](uint32_t streamId, nlohmann::json const& drop) {
        return nlohmann::json{{"cmd", "send"},   {"streamId", streamId}, {"flags", kRequest},
                              {"json", {{"cmd", "file_upload"}, {"n", streamId}}},
                              {"binaryFill", 12 * kMiB}, {"chunkSize", kMiB}, {"drop", drop}};
    };
    for (uint32_t streamId = 100; streamId < 104; ++streamId) {
        cloud.command(upload(streamId, {12}));
    }
    awaitFramesSoFar(99);
    // One line for the two: the refusals of a flood are counted, not written one by one.
    EXPECT_EQ(log.count(kDropLine), 1u);
    EXPECT_TRUE(log.has("dropping request on stream 102"));
    EXPECT_EQ(link.pendingIncoming(), 2u);
    // The older two complete with their last frames, whole; the dropped ones get none of theirs.
    nlohmann::json const allButLast = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (uint32_t streamId = 100; streamId < 104; ++streamId) {
        cloud.command(upload(streamId, allButLast));
    }
    for (uint32_t streamId = 100; streamId < 102; ++streamId) {
        nlohmann::json value;
        std::vector<uint8_t> binary;
        bool hasBinary = false;
        uint32_t got = 0;
        ASSERT_TRUE(takeRequest(value, binary, hasBinary, got));
        EXPECT_EQ(got, streamId);
        EXPECT_EQ(value.value("n", 0u), streamId);
        ASSERT_EQ(binary.size(), 12 * kMiB);
        bool pattern = true;
        for (std::size_t i = 0; i < binary.size() && pattern; ++i) {
            pattern = binary[i] == i % 251;
        }
        EXPECT_TRUE(pattern) << streamId;
    }
    EXPECT_EQ(link.pendingIncoming(), 0u);
    // The request taken last holds its message until the next one is asked for.
    std::string const lastText = nlohmann::json({{"cmd", "file_upload"}, {"n", 101}}).dump();
    EXPECT_EQ(link.incomingBudget().used(), lastText.size() + 12 * kMiB);
    nlohmann::json none;
    EXPECT_EQ(takeQueued(none), 0u);
    EXPECT_EQ(link.incomingBudget().used(), 0u);

    // Six first frames of 16 MiB, each opening a message: two fit, four are dropped.
    uint64_t const rssBefore = vmFigure("VmRSS");
    bool const peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    for (uint32_t streamId = 200; streamId < 206; ++streamId) {
        cloud.command({{"cmd", "send"}, {"streamId", streamId}, {"flags", kRequest}, {"binaryFill", 16 * kMiB},
                       {"chunkSize", 16 * kMiB}, {"totalChunks", 2}, {"noLast", true}});
    }
    awaitFramesSoFar(199);
    EXPECT_EQ(link.pendingIncoming(), 2u);
    EXPECT_LE(link.incomingBudget().peak(), kBudget);
    if (kPlainAllocator && peakReset) {
        // Besides the budget: the receive buffer (one frame of 16 MiB) and a margin.
        EXPECT_LE(vmFigure("VmHWM"), rssBefore + kBudget + 16 * kMiB + 16 * kMiB);
    }

    // 256 messages that announce 16 MiB each and send 6 bytes: 6 bytes held each.
    link.reset();
    ASSERT_EQ(link.connect(), stl::ErrorE::Ok);
    ASSERT_TRUE(cloud.next("open"));
    EXPECT_EQ(link.incomingBudget().used(), 0u);
    uint64_t const vszBefore = vmFigure("VmSize");
    for (uint32_t i = 0; i < 256; ++i) {
        cloud.command({{"cmd", "send"}, {"streamId", 30000 + i}, {"flags", kRequest}, {"json", {1, 2, 3}},
                       {"chunkSize", 3}, {"drop", {2}}, {"totalSize", 16 * kMiB}});
    }
    ASSERT_TRUE(qelt::test::waitUntil([this] { return link.pendingIncoming() == 256; }));
    EXPECT_EQ(link.incomingBudget().used(), 256u * 6);
    if (kPlainAllocator) {
        EXPECT_LT(vmFigure("VmSize"), vszBefore + 256 * kMiB) << "nothing is reserved on the sender's word";
    }
    EXPECT_EQ(log.count(kDropLine), 1u);
}

// Complete uploads that wait in the queue keep their file's bytes in the budget until the worker
// is done with them: while the worker waits for an answer the cloud holds back, 20 uploads of
// 4 MiB come in; as many as the 33 MiB budget holds are queued, whole, the rest are refused as
// any message past the budget is (one line for all), and nothing held outgrows the budget. The
// bytes come back when the worker is done (it says so, or asks for the next request) and when a
// reset drops the queue.
TEST_F(CloudLink, QueuedUploadsStayWithinTheBudget)
{
    constexpr uint64_t kBudget = 16 * kMiB + 1 * kMiB + 16 * kMiB;
    constexpr uint64_t kFile = 4 * kMiB;
    setMaxFileSize(1 * kMiB);
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", false}}));

    auto uploadJson = [](uint32_t streamId) {
        return nlohmann::json{{"cmd", "file_upload"}, {"args", {{"path", "/data/u" + std::to_string(streamId)}}}};
    };
    auto upload = [&](uint32_t streamId) {
        return nlohmann::json{{"cmd", "send"}, {"streamId", streamId}, {"flags", kRequest},
                              {"json", uploadJson(streamId)}, {"binaryFill", kFile}};
    };
    // Each queued upload holds its whole message: the JSON text and the file.
    uint64_t const message = uploadJson(700).dump().size() + kFile;
    uint32_t const fit = static_cast<uint32_t>(kBudget / message);
    ASSERT_LT(fit, 20u);

    uint32_t const held = request({{"cmd", "identify"}});
    for (uint32_t streamId = 700; streamId < 720; ++streamId) {
        cloud.command(upload(streamId));
    }
    cloudSends({{"streamId", held}, {"flags", kResponse}, {"json", {{"accepted", true}}}});
    // Frames are taken in order: with the answer in, every upload's frames are.
    nlohmann::json response;
    uint32_t status = 0;
    ASSERT_EQ(link.recvResponseWait(response, status, 120000), stl::ErrorE::Ok);
    EXPECT_EQ(link.queuedIncoming(), fit);
    EXPECT_EQ(link.pendingIncoming(), 0u);
    EXPECT_EQ(link.incomingBudget().used(), fit * message);
    EXPECT_LE(link.incomingBudget().peak(), kBudget);
    EXPECT_EQ(log.count(kDropLine), 1u);
    EXPECT_TRUE(log.has("dropping request on stream " + std::to_string(700 + fit)));

    for (uint32_t i = 0; i < fit; ++i) {
        IncomingRequest const taken = nextRequest();
        ASSERT_EQ(taken.streamId, 700 + i);
        EXPECT_EQ(taken.json, uploadJson(taken.streamId));
        ASSERT_EQ(taken.binary.size(), kFile);
        EXPECT_EQ(taken.binary[kFile - 1], (kFile - 1) % 251);
        // The one taken is still held; the ones before it were given back.
        EXPECT_EQ(link.incomingBudget().used(), (fit - i) * message);
    }
    link.requestHandled();
    EXPECT_EQ(link.incomingBudget().used(), 0u);

    // Uploads are queued again once there is room; a reset gives back what the queue holds.
    cloud.command(upload(800));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return link.queuedIncoming() == 1; }));
    EXPECT_EQ(link.incomingBudget().used(), message);
    link.reset();
    EXPECT_EQ(link.incomingBudget().used(), 0u);
}

std::string hexOf(std::vector<uint8_t> const& bytes)
{
    static char const digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t const b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The compressed-payload form of `text`: its length (little-endian), then one zlib stream.
std::vector<uint8_t> compressedForm(std::string const& text)
{
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> out(4 + length);
    uint32_t const size = static_cast<uint32_t>(text.size());
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    }
    EXPECT_EQ(compress2(out.data() + 4, &length, reinterpret_cast<Bytef const*>(text.data()), static_cast<uLong>(text.size()),
                        Z_DEFAULT_COMPRESSION),
              Z_OK);
    out.resize(4 + length);
    return out;
}

// A request of "help" with an array of `zeros` zeros: a small text that parses into many values.
std::string zerosRequest(std::size_t zeros, std::string const& extra = "")
{
    std::string text = "{\"cmd\":\"help\"" + extra + ",\"args\":{\"a\":[";
    text.reserve(text.size() + 2 * zeros + 4);
    for (std::size_t i = 0; i < zeros; ++i) {
        text += i == 0 ? "0" : ",0";
    }
    return text + "]}}";
}

// The JSON of a request of the cloud is bounded before it takes memory: its text by the
// configured max request size (1 MiB here), a compressed one by the length it announces before
// anything is inflated, its values by their count while it is parsed. 61 KB of compressed frame
// that inflate to 60 MiB of JSON (about 2 GB once parsed) are dropped, in one frame or in two (also
// when the first is too short to hold the length), and the memory of the process barely moves. Requests of several frames whose JSON is refused are
// queued unreadable (null), as any that is not JSON. A minute passes between the cases, so that
// each one's line is written.
TEST_F(CloudLink, RequestJsonIsBoundedBeforeItIsParsed)
{
    qelt::test::TestClock clock;
    std::string const huge = zerosRequest(30u * 1024 * 1024);
    std::vector<uint8_t> const packed = compressedForm(huge);
    ASSERT_LT(packed.size(), 100u * 1024);
    auto raw = [](qelt::test::FrameFields const& frame) {
        return nlohmann::json{{"cmd", "raw"}, {"hex", hexOf(qelt::test::frameOf(frame))}};
    };
    qelt::test::FrameFields whole;
    whole.streamId = 801;
    whole.flags = 0x01 | 0x04 | 0x08 | 0x80;
    whole.payload = packed;
    std::size_t const half = packed.size() / 2;
    qelt::test::FrameFields first;
    first.streamId = 802;
    first.totalChunks = 2;
    first.flags = 0x01 | 0x04 | 0x80;
    first.payload.assign(packed.begin(), packed.begin() + static_cast<long>(half));
    first.totalSize = static_cast<uint32_t>(packed.size());
    qelt::test::FrameFields second = first;
    second.sequence = 1;
    second.flags |= 0x08;
    second.payload.assign(packed.begin() + static_cast<long>(half), packed.end());
    // The same cut after 3 bytes: a first frame too short to say how long the text is.
    qelt::test::FrameFields shortFirst = first;
    shortFirst.streamId = 808;
    shortFirst.payload.assign(packed.begin(), packed.begin() + 3);
    qelt::test::FrameFields shortRest = second;
    shortRest.streamId = 808;
    shortRest.payload.assign(packed.begin() + 3, packed.end());
    std::string const manyValues = zerosRequest(200000);           // 400 KB of text
    std::string const longText = zerosRequest(1024 * 1024);        // 2 MiB of text
    std::string const inflated = std::to_string(huge.size()) + " bytes, more than 1048576, dropped";
    std::string const tooLong = "JSON of " + std::to_string(longText.size()) + " bytes exceeds 1048576";

    struct Case {
        std::vector<nlohmann::json> commands;
        std::string line;
    };
    std::vector<Case> const cases = {
        {{raw(whole)}, "Request on stream 801 inflates to " + inflated},
        {{raw(first), raw(second)}, "Request on stream 802 inflates to " + inflated},
        {{raw(shortFirst), raw(shortRest)},
         "Request on stream 808 is compressed and its first frame of 3 bytes holds no length, dropped"},
        {{{{"cmd", "send"}, {"streamId", 803}, {"flags", kRequest}, {"text", manyValues}, {"chunkSize", 1 << 20}}},
         "Failed to parse single-chunk JSON: more than 131072 values"},
        {{{{"cmd", "send"}, {"streamId", 804}, {"flags", kRequest}, {"text", manyValues}, {"chunkSize", 65536}}},
         "Failed to extract JSON from completed stream 804: 5 (more than 131072 values)"},
        {{{{"cmd", "send"}, {"streamId", 805}, {"flags", kRequest}, {"text", longText}, {"chunkSize", 4 << 20}}},
         "Failed to parse single-chunk JSON: " + tooLong},
        {{{{"cmd", "send"}, {"streamId", 806}, {"flags", kRequest}, {"text", longText}, {"chunkSize", 65536}}},
         "Failed to extract JSON from completed stream 806: 5 (" + tooLong + ")"},
    };
    uint64_t const rssBefore = vmFigure("VmRSS");
    bool const peakReset = static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5");
    for (Case const& c : cases) {
        for (nlohmann::json const& command : c.commands) {
            ASSERT_TRUE(cloud.commandDone(command));
        }
        EXPECT_TRUE(qelt::test::waitUntil([&] { return log.has(c.line); })) << c.line;
        clock.advance(stl::time::Sec(61));
    }
    cloudSends({{"streamId", 807}, {"flags", kRequest}, {"json", {{"cmd", "after"}}}});
    std::vector<uint32_t> ids;
    nlohmann::json value;
    do {
        std::vector<uint8_t> binary;
        bool hasBinary = false;
        uint32_t streamId = 0;
        ASSERT_TRUE(takeRequest(value, binary, hasBinary, streamId));
        ids.push_back(streamId);
    } while (value.is_null());
    EXPECT_EQ(ids, std::vector<uint32_t>({804, 806, 807}));
    EXPECT_EQ(value, nlohmann::json({{"cmd", "after"}}));
    EXPECT_EQ(link.pendingIncoming(), 0u);
    if (kPlainAllocator && peakReset) {
        // The longest text collected (2 MiB), at most 131072 values parsed; nothing inflated.
        EXPECT_LE(vmFigure("VmHWM"), rssBefore + 64 * kMiB);
    }
}

// Queued requests are bounded by what their parsed JSON takes, not by their count alone: requests
// of 100 000 values each (12.4 MB parsed by the estimate) fill the 32 MiB after two, the rest are
// dropped with one line; once the worker took them, requests are queued again. An empty queue
// takes any one request.
TEST_F(CloudLink, QueuedRequestsAreBoundedByTheirParsedSize)
{
    for (uint32_t i = 0; i < 10; ++i) {
        cloud.command({{"cmd", "send"}, {"streamId", 900 + i}, {"flags", kRequest},
                       {"text", zerosRequest(100000, ",\"i\":" + std::to_string(i))}});
    }
    ASSERT_TRUE(cloud.commandDone({{"cmd", "report"}, {"payload", false}}));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return log.has("Incoming requests hold"); }));
    cloudSends({{"streamId", 950}, {"flags", kRequest}, {"json", {{"cmd", "marker"}}}});
    ASSERT_TRUE(qelt::test::waitUntil([this] { return link.queuedIncoming() == 3; }));
    EXPECT_LE(link.queuedJsonBytes(), CloudStreamWebSocket::kMaxQueuedJsonBytes);
    EXPECT_EQ(log.count("Incoming requests hold"), 1u);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 3; ++i) {
        nlohmann::json value;
        ids.push_back(takeQueued(value));
    }
    EXPECT_EQ(ids, std::vector<uint32_t>({900, 901, 950}));
    EXPECT_EQ(link.queuedJsonBytes(), 0u);
    cloudSends({{"streamId", 960}, {"flags", kRequest}, {"text", zerosRequest(130000)}});
    ASSERT_TRUE(qelt::test::waitUntil([this] { return link.queuedIncoming() == 1; }));
}

// Bad frames of the cloud write the first line of their kind, then at most one line a minute
// with the count: unmatched responses, oversized headers and unparsable JSON, however many come.
TEST_F(CloudLink, BadFramesAreLoggedOnceThenCounted)
{
    qelt::test::TestClock clock;
    qelt::test::FrameFields oversized;
    oversized.streamId = 77;
    qelt::ws::WSMessageHeader header = qelt::test::headerOf(oversized);
    header.payloadSize = kMaxReceivePayload + 1;
    std::vector<uint8_t> headerBytes(kHeaderSize);
    util::serializeHeader(header, headerBytes.data());
    std::string const oversizedHex = hexOf(headerBytes);
    auto flood = [&](uint32_t base, int n) {
        for (int i = 0; i < n; ++i) {
            uint32_t const id = base + static_cast<uint32_t>(i);
            cloud.command({{"cmd", "send"}, {"streamId", id}, {"flags", kResponse}, {"json", {{"n", i}}}});
            cloud.command({{"cmd", "send"}, {"streamId", id}, {"flags", kRequest}, {"text", "{broken"}});
            cloud.command({{"cmd", "raw"}, {"hex", oversizedHex}});
        }
        // Frames are taken in order: the marker request comes after the whole flood.
        cloudSends({{"streamId", base + 9999}, {"flags", kRequest}, {"json", {{"cmd", "marker"}}}});
        nlohmann::json value;
        std::vector<uint8_t> binary;
        bool hasBinary = false;
        uint32_t streamId = 0;
        ASSERT_TRUE(takeRequest(value, binary, hasBinary, streamId));
        EXPECT_EQ(streamId, base + 9999);
    };
    flood(1000, 300);
    for (char const* kind : {"Received unmatched response for stream", "Failed to parse single-chunk JSON",
                             "Payload size exceeds maximum"}) {
        EXPECT_EQ(log.count(kind), 1u) << kind;
    }
    clock.advance(stl::time::Sec(60));
    flood(5000, 2);
    for (char const* kind : {"Received unmatched response for stream", "Failed to parse single-chunk JSON",
                             "Payload size exceeds maximum"}) {
        EXPECT_EQ(log.count(kind), 2u) << kind;
    }
    EXPECT_TRUE(log.has("Received unmatched response for stream 5000 (300 refused from the cloud in the last 60 s)"));
    EXPECT_TRUE(log.has("Payload size exceeds maximum: 16777217 (300 refused from the cloud in the last 60 s)"));
    EXPECT_TRUE(link.isConnected());
}

// A drop in the middle of a multi-frame request leaves a pending entry that the reset removes.
TEST_F(CloudLink, ResetClearsPendingMessages)
{
    cloudSends({{"streamId", 61}, {"flags", kRequest}, {"json", {1, 2, 3}}, {"chunkSize", 3}, {"drop", {2}}});
    ASSERT_TRUE(qelt::test::waitUntil([this] { return link.pendingIncoming() == 1; }));
    cloud.command({{"cmd", "terminate"}});
    ASSERT_TRUE(qelt::test::waitUntil([this] { return !link.isConnected(); }));
    link.reset();
    EXPECT_EQ(link.pendingIncoming(), 0u);
}

// With auto reconnect on (the cloud client leaves it off), a lost link is dialled again with a
// doubling delay, and stop ends the reconnect thread.
TEST_F(CloudLink, AutoReconnect)
{
    WSClientConfig config = certs.linkConfig(port);
    config.autoReconnect = true;
    config.reconnectInitialDelayMs = 100;
    config.reconnectMaxDelayMs = 400;
    link.setConfig(config);
    cloud.command({{"cmd", "terminate"}});
    ASSERT_TRUE(cloud.next("close"));
    ASSERT_TRUE(cloud.next("open"));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return link.isConnected(); }));
    EXPECT_TRUE(qelt::test::waitUntil([this] { return log.has("Auto-reconnect: connected successfully after 1 attempts"); }));
    uint32_t const id = request({{"cmd", "after reconnect"}});
    cloudSends({{"streamId", id}, {"flags", kResponse}, {"json", {{"n", 1}}}});
    nlohmann::json response;
    uint32_t status = 0;
    EXPECT_EQ(link.recvResponseWait(response, status, 5000), stl::ErrorE::Ok);

    // Nobody listening: the attempts go on with a doubling delay until stop.
    cloud.stop();
    ASSERT_TRUE(qelt::test::waitUntil([this] { return log.has("attempt 3 in 400 ms"); }));
    EXPECT_TRUE(log.has("attempt 2 in 200 ms"));
    link.stop();
    EXPECT_TRUE(qelt::test::waitUntil([this] { return log.has("Auto-reconnect thread stopped"); }));
}

} // namespace
