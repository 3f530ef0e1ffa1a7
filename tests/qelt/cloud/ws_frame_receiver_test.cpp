// Cutting the received bytes back into frames, the send queue's order and bound, and the server URL.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud_frames.h"
#include "qelt/cloud/ws_connection.h"
#include "qelt/cloud/ws_frame_receiver.h"
#include "qelt/cloud/ws_send_queue.h"
#include "test_clock.h"
#include "test_cloud_peer.h"

namespace {

using namespace qelt::ws;
using qelt::test::bytesOf;
using qelt::test::FrameFields;
using qelt::test::frameOf;

std::vector<uint8_t> frameWith(uint32_t streamId, std::string const& payload)
{
    FrameFields fields;
    fields.streamId = streamId;
    fields.payload = bytesOf(payload);
    return frameOf(fields);
}

struct Collected {
    std::vector<uint32_t> streams;
    std::vector<std::size_t> sizes;
};

void feed(WSFrameReceiver& receiver, std::vector<uint8_t> const& bytes, Collected& got)
{
    receiver.feed(bytes.data(), bytes.size(), [&got](uint8_t const* frame, std::size_t length) {
        WSMessageHeader h;
        ASSERT_TRUE(util::deserializeHeader(frame, h));
        ASSERT_EQ(length, kHeaderSize + h.payloadSize);
        got.streams.push_back(h.streamId);
        got.sizes.push_back(length);
    });
}

std::vector<uint8_t> cat(std::vector<std::vector<uint8_t>> const& parts)
{
    std::vector<uint8_t> all;
    for (auto const& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Whatever the receive calls cut, the frames come out whole and in order; bytes before a header are
// skipped until a header's CRC matches, with one error line per run of garbage.
TEST(WSFrameReceiver, CutsTheByteStreamIntoFrames)
{
    std::vector<uint8_t> const a = frameWith(1, "[1]");
    std::vector<uint8_t> const b = frameWith(2, "[22]");
    std::vector<uint8_t> const c = frameWith(3, "[333]");
    std::vector<uint8_t> const all = cat({a, b, c});
    std::size_t const twoAndAHalf = a.size() + b.size() + c.size() / 2;

    {
        qelt::test::WireLogCapture log;
        WSFrameReceiver receiver;
        Collected got;
        feed(receiver, std::vector<uint8_t>(all.begin(), all.begin() + static_cast<long>(twoAndAHalf)), got);
        EXPECT_EQ(got.streams, std::vector<uint32_t>({1, 2}));
        EXPECT_EQ(receiver.buffered(), c.size() / 2);
        feed(receiver, std::vector<uint8_t>(all.begin() + static_cast<long>(twoAndAHalf), all.end()), got);
        EXPECT_EQ(got.streams, std::vector<uint32_t>({1, 2, 3}));
        EXPECT_EQ(receiver.buffered(), 0u);
        EXPECT_EQ(log.count("skipping byte"), 0u);
    }
    {
        // Byte by byte.
        WSFrameReceiver receiver;
        Collected got;
        for (uint8_t const byte : all) {
            feed(receiver, {byte}, got);
        }
        EXPECT_EQ(got.streams, std::vector<uint32_t>({1, 2, 3}));
    }
    {
        qelt::test::WireLogCapture log;
        WSFrameReceiver receiver;
        Collected got;
        feed(receiver, cat({{0xDE, 0xAD, 0x01}, a, {0x55}, b}), got);
        EXPECT_EQ(got.streams, std::vector<uint32_t>({1, 2}));
        EXPECT_EQ(receiver.skippedBytes(), 4u);
        EXPECT_EQ(log.all(), std::vector<std::string>({"3 Invalid message header CRC, skipped 3 bytes",
                                                       "3 Invalid message header CRC, skipped 1 bytes"}));
    }
}

// A flood of garbage costs one line per run of skipped bytes, with the run's length, however many
// receive calls carry it: the run ends at the next valid header, or when the buffer is cleared
// (the link closed). Nothing else is logged while the bytes are skipped.
TEST(WSFrameReceiver, GarbageFloodIsOneLinePerRun)
{
    constexpr std::size_t kFlood = 1024 * 1024;  // [bytes]
    constexpr std::size_t kPiece = 65592;        // one receive call of the websocket library [bytes]
    std::vector<uint8_t> const garbage(kFlood, 0x55);
    qelt::test::WireLogCapture log;
    WSFrameReceiver receiver;
    Collected got;
    for (std::size_t at = 0; at < garbage.size(); at += kPiece) {
        std::size_t const n = std::min(kPiece, garbage.size() - at);
        feed(receiver, std::vector<uint8_t>(garbage.begin() + static_cast<long>(at), garbage.begin() + static_cast<long>(at + n)), got);
    }
    EXPECT_TRUE(log.all().empty()) << "the run has not ended yet";
    feed(receiver, frameWith(7, "[7]"), got);
    feed(receiver, std::vector<uint8_t>(1000, 0x55), got);
    EXPECT_EQ(got.streams, std::vector<uint32_t>({7}));
    // The last 39 bytes are too few for a header: they wait in the buffer, unexamined.
    std::size_t const examined = 1000 - (kHeaderSize - 1);
    EXPECT_EQ(receiver.buffered(), kHeaderSize - 1);
    receiver.clear();
    EXPECT_EQ(receiver.skippedBytes(), kFlood + examined);
    EXPECT_EQ(log.all(), std::vector<std::string>(
                             {"3 Invalid message header CRC, skipped " + std::to_string(kFlood) + " bytes",
                              "3 Invalid message header CRC, skipped " + std::to_string(examined) + " bytes"}));
}

std::vector<uint8_t> oversizedHeader(uint32_t streamId)
{
    FrameFields fields;
    fields.streamId = streamId;
    WSMessageHeader h = qelt::test::headerOf(fields);
    h.payloadSize = kMaxReceivePayload + 1;
    std::vector<uint8_t> bytes(kHeaderSize);
    util::serializeHeader(h, bytes.data());
    return bytes;
}

// A header announcing more than 16 MiB of payload is dropped by itself and the bytes behind it are
// searched as usual: the frames that follow it come out whether they came in the same receive
// call, byte by byte or in a later call.
TEST(WSFrameReceiver, FramesAfterAnOversizedHeaderDoNotDependOnTheCut)
{
    std::vector<uint8_t> const all =
        cat({oversizedHeader(9), std::vector<uint8_t>(100, 0x20), frameWith(4, "{}"), frameWith(5, "[5]")});
    struct Cut {
        char const* name;
        std::size_t piece; // bytes per receive call
    };
    for (Cut const cut : {Cut{"whole", all.size()}, Cut{"byte by byte", 1}, Cut{"header alone", kHeaderSize},
                          Cut{"in 7s", 7}}) {
        qelt::test::WireLogCapture log;
        WSFrameReceiver receiver;
        Collected got;
        for (std::size_t at = 0; at < all.size(); at += cut.piece) {
            std::size_t const n = std::min(cut.piece, all.size() - at);
            feed(receiver, std::vector<uint8_t>(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n)), got);
        }
        EXPECT_EQ(got.streams, std::vector<uint32_t>({4, 5})) << cut.name;
        EXPECT_EQ(receiver.buffered(), 0u) << cut.name;
        EXPECT_EQ(log.all(), std::vector<std::string>({"3 Payload size exceeds maximum: 16777217",
                                                       "3 Invalid message header CRC, skipped 100 bytes"}))
            << cut.name;
    }
}

// A flood of oversized headers writes the first line, then a count at most once a minute; every
// header is still dropped and the frames between them still come out.
TEST(WSFrameReceiver, OversizedHeaderFloodIsRateLimited)
{
    qelt::test::TestClock clock;
    qelt::test::WireLogCapture log;
    WSFrameReceiver receiver;
    Collected got;
    std::vector<uint8_t> const one = oversizedHeader(9);
    for (int i = 0; i < 1000; ++i) {
        feed(receiver, one, got);
    }
    feed(receiver, frameWith(4, "{}"), got);
    EXPECT_EQ(log.count("Payload size exceeds maximum"), 1u);
    clock.advance(stl::time::Sec(60));
    feed(receiver, cat({one, frameWith(5, "[5]")}), got);
    EXPECT_EQ(got.streams, std::vector<uint32_t>({4, 5}));
    EXPECT_EQ(receiver.oversizedHeaders(), 1001u);
    EXPECT_EQ(log.all(), std::vector<std::string>({"3 Payload size exceeds maximum: 16777217",
                                                   "3 Payload size exceeds maximum: 16777217 (1000 refused from the "
                                                   "cloud in the last 60 s)"}));
}

// A frame of the largest accepted payload, with its header, fits the buffer and is delivered,
// however the input is cut; a frame after it follows.
TEST(WSFrameReceiver, LargestFrameFits)
{
    FrameFields fields;
    fields.streamId = 5;
    fields.dataType = 2;
    fields.payload.assign(kMaxReceivePayload, 0x61);
    std::vector<uint8_t> const all = cat({frameOf(fields), frameWith(6, "[]")});
    for (std::size_t const piece : {std::size_t{65592}, all.size()}) {
        WSFrameReceiver receiver;
        Collected got;
        for (std::size_t at = 0; at < all.size(); at += piece) {
            std::size_t const n = std::min(piece, all.size() - at);
            feed(receiver, std::vector<uint8_t>(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n)), got);
        }
        EXPECT_EQ(got.streams, std::vector<uint32_t>({5, 6})) << piece;
        EXPECT_EQ(got.sizes.front(), kHeaderSize + kMaxReceivePayload) << piece;
    }
}

// Higher priorities first, equal priorities in arrival order, at most 1024 frames.
TEST(WSSendQueue, PriorityOrderAndBound)
{
    WSSendQueue queue;
    struct In {
        uint8_t priority;
        uint8_t tag;
    };
    for (In const in : {In{0, 'a'}, In{128, 'b'}, In{0, 'c'}, In{128, 'd'}, In{255, 'e'}, In{128, 'f'}}) {
        ASSERT_TRUE(queue.push(in.priority, {in.tag}));
    }
    std::string order;
    while (!queue.empty()) {
        WSOutgoingMessage const out = queue.pop();
        order += static_cast<char>(out.frame[0]);
    }
    EXPECT_EQ(order, "ebdfac");

    for (std::size_t i = 0; i < WSSendQueue::kMaxFrames; ++i) {
        ASSERT_TRUE(queue.push(static_cast<uint8_t>(i % 2 == 0 ? 0 : 128), {1}));
    }
    EXPECT_FALSE(queue.push(255, {2}));
    EXPECT_EQ(queue.size(), WSSendQueue::kMaxFrames);
}

// Server URLs: scheme, default ports, path, bracketed IPv6; a port that is not a number in 1..65535
// is refused rather than cut to 16 bits.
TEST(WSUrl, ParseTable)
{
    struct Case {
        std::string url;
        bool ok;
        bool tls;
        std::string host;
        uint16_t port;
        std::string path;
    };
    for (Case const& c : {
             Case{"wss://server:20020", true, true, "server", 20020, "/"},
             Case{"ws://server:8080/x/y", true, false, "server", 8080, "/x/y"},
             Case{"wss://server", true, true, "server", 443, "/"},
             Case{"server", true, false, "server", 80, "/"},
             Case{"wss://127.0.0.1:1/", true, true, "127.0.0.1", 1, "/"},
             Case{"wss://[::1]:20020", true, true, "::1", 20020, "/"},
             Case{"wss://[2001:db8::7]/p", true, true, "2001:db8::7", 443, "/p"},
             Case{"wss://server:65535", true, true, "server", 65535, "/"},
             Case{"wss://server:abc", false, false, "", 0, ""},
             Case{"wss://server:70000", false, false, "", 0, ""},
             Case{"wss://server:65536", false, false, "", 0, ""},
             Case{"wss://server:0", false, false, "", 0, ""},
             Case{"wss://server:-1", false, false, "", 0, ""},
             Case{"wss://server:8080x", false, false, "", 0, ""},
             Case{"wss://server:", false, false, "", 0, ""},
             Case{"wss://server:99999999999", false, false, "", 0, ""},
             Case{"wss://[::1", false, false, "", 0, ""},
             Case{"wss://[::1]x", false, false, "", 0, ""},
             Case{"wss://:20020", false, false, "", 0, ""},
         }) {
        WSUrl url;
        ASSERT_EQ(parseWsUrl(c.url, url) == stl::ErrorE::Ok, c.ok) << c.url;
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(url.tls, c.tls) << c.url;
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.path, c.path) << c.url;
    }
}

// A refused URL leaves the connection Disconnected; disconnect is harmless in any state.
TEST(WSConnection, RefusedUrlAndRepeatedDisconnect)
{
    WSConnection connection;
    connection.disconnect();
    connection.disconnect();
    EXPECT_EQ(connection.state(), WSConnection::StateE::Disconnected);
    for (char const* url : {"wss://server:abc", "wss://server:70000"}) {
        WSClientConfig config;
        config.url = url;
        EXPECT_EQ(connection.connect(config), stl::ErrorE::InvalidArgument) << url;
        EXPECT_EQ(connection.state(), WSConnection::StateE::Disconnected) << url;
    }
    WSClientConfig config;
    config.url = "wss://127.0.0.1:9";
    config.caPath.clear();
    EXPECT_EQ(connection.connect(config), stl::ErrorE::InvalidArgument);
    uint8_t const frame[40] = {};
    EXPECT_EQ(connection.send(frame, sizeof(frame), 128), stl::ErrorE::ConnectionError);
}

} // namespace
