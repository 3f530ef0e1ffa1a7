// The local websocket service against a real websocket client (Node.js `ws`) over loopback: the
// handshake, the retained events of a new client, the publisher's queue, client messages, the
// client table, the listen that fails and the limits that protect the station's memory.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/config_manager.h"
#include "qelt/qelt_device_info.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "qelt/ws/websocket_message_event.h"
#include "stl/event/event_channel.h"
#include "stl/time.h"
#include "support/log_capture.h"
#include "support/parse_cost.h"
#include "support/station_scratch.h"
#include "support/test_backend.h"
#include "support/ws_peer.h"
#include "support/peer_requirement.h"

namespace {

using qelt::test::LogCapture;
using qelt::test::WsPeer;
using qelt::ws::QELTWebsocketService;

// A serializable event whose id and coalesce mode the case chooses.
class TestEvent : public stl::event::SerializableEventBase {
public:
    TestEvent(uint32_t id, uint32_t mode, std::string name, std::size_t padding = 0)
        : SerializableEventBase(id, mode), m_name(std::move(name)), m_padding(padding)
    {
    }
    stl::UniquePtr<stl::event::EventBase> clone() const override
    {
        return stl::UniquePtr<stl::event::EventBase>(new TestEvent(*this));
    }
    std::string serialize() const override
    {
        return nlohmann::json{{"event", m_name}, {"pad", std::string(m_padding, 'x')}}.dump();
    }

private:
    TestEvent(TestEvent const&) = default;
    std::string m_name;
    std::size_t m_padding;
};

bool waitFor(std::function<bool()> const& condition, std::chrono::seconds bound = std::chrono::seconds(15))
{
    auto const deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

std::string eventName(std::string const& frame)
{
    nlohmann::json const json = nlohmann::json::parse(frame, nullptr, false);
    return json.is_object() ? json.value("event", std::string()) : std::string();
}

class WebsocketService : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string const reason = WsPeer::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
    }

    void TearDown() override { QELTWebsocketService::instance().stop(); }

    // Writes the station's configuration with the given "websocket" object and loads it.
    void configure(nlohmann::json const& websocket)
    {
        nlohmann::json config = {{"version", "1.0"}, {"services", {{"websocket", websocket}}}};
        qelt::test::writeFile(m_station.path("config.json"), config.dump());
        m_station.initConfig();
    }

    // Starts the service on a port the system picks and waits until it listens.
    QELTWebsocketService& startOnLoopback()
    {
        configure({{"port", 0}, {"ip", "127.0.0.1"}});
        QELTWebsocketService& service = QELTWebsocketService::instance();
        EXPECT_TRUE(service.start());
        EXPECT_TRUE(waitFor([&] { return service.running(); }));
        return service;
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(QELTWebsocketService::instance().port()); }

    // Frames of one connection are handled in the order they came: once the coordination
    // callback has seen the heartbeat a client sends after its messages, all of them were handled.
    void countHeartbeats(QELTWebsocketService& service)
    {
        service.setCoordinationMessageCallback([this](nlohmann::json const&, stl::String const&) {
            ++m_heartbeats;
            return true;
        });
    }
    // Sends a heartbeat and waits until it is the `count`th one seen.
    bool handled(WsPeer& peer, int count)
    {
        peer.send(R"({"type":"HEARTBEAT"})");
        return waitFor([&] { return m_heartbeats.load() == count; });
    }
    // The client messages waiting for the subscriber, taken.
    static std::vector<nlohmann::json> messagesTaken(stl::event::channel::EventReceiver& subscriber)
    {
        std::vector<nlohmann::json> taken;
        while (auto event = subscriber.receive()) {
            taken.push_back(static_cast<qelt::ws::WebsocketMessageEvent const&>(**event).getJSON());
        }
        return taken;
    }

    std::atomic<int> m_heartbeats{0};

    LogCapture m_log{spdlog::level::debug};
    qelt::test::ScratchStation m_station;
};

// A new client gets the retained station status ("device_event") before anything else, then the
// charging-point push that its connection triggers.
TEST_F(WebsocketService, NewClientGetsRetainedDeviceEventThenStatusPush)
{
    qelt::DeviceStatus status;
    status.status.set(qelt::device::StateE::Operational);
    QELTWebsocketService& service = startOnLoopback();
    ASSERT_TRUE(service.emit(stl::makeUnique<qelt::DeviceStatusEvent>(status)));
    // The publisher takes it and sends it to nobody; it stays retained.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    auto const first = peer.nextFrame();
    ASSERT_TRUE(first);
    nlohmann::json const device = nlohmann::json::parse(*first);
    EXPECT_EQ(device.value("event", ""), "device_event");
    EXPECT_EQ(device["payload"]["status"]["status"], "operational") << *first;
    auto const second = peer.nextFrame();
    ASSERT_TRUE(second);
    nlohmann::json const push = nlohmann::json::parse(*second);
    EXPECT_EQ(push.value("event", ""), "charge_point_event");
    EXPECT_TRUE(push["payload"].is_array());
    for (char const* key : {"energymeter_status", "maintenance_mode", "station_disabled_reason", "auto_authorize",
                            "timer_active"}) {
        EXPECT_TRUE(push.contains(key)) << key;
    }
    EXPECT_FALSE(push.contains("elatec_flash")) << "the reader flasher is idle";
}

// The publisher's queue: an event of replace mode takes the place of a waiting one with its id;
// append-mode events all go out, in order.
TEST_F(WebsocketService, QueuedEventsCoalesceByIdAndMode)
{
    QELTWebsocketService& service = startOnLoopback();
    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    ASSERT_TRUE(peer.nextFrameWith("charge_point_event"));

    // Right after a pass's push the publisher sleeps its 100 ms: the burst lands in one wait.
    // A pass takes one event: should one still come while the burst is being emitted (the push
    // reached the test late), it takes the leading event and leaves the rest waiting together.
    ASSERT_TRUE(service.emit(stl::makeUnique<TestEvent>(7, 1, "marker")));
    ASSERT_TRUE(peer.nextFrameWith("\"marker\""));
    ASSERT_TRUE(peer.nextFrameWith("charge_point_event"));
    service.emit(stl::makeUnique<TestEvent>(8, stl::event::kCoalesceAppend, "leading"));
    service.emit(stl::makeUnique<TestEvent>(100, stl::event::kCoalesceReplace, "rfid_card_pending"));
    service.emit(stl::makeUnique<TestEvent>(30, stl::event::kCoalesceAppend, "first_message"));
    service.emit(stl::makeUnique<TestEvent>(100, stl::event::kCoalesceReplace, "rfid_card_accepted"));
    service.emit(stl::makeUnique<TestEvent>(30, stl::event::kCoalesceAppend, "second_message"));
    service.emit(stl::makeUnique<TestEvent>(7, 1, "end"));

    std::vector<std::string> names;
    while (names.empty() || names.back() != "end") {
        auto const frame = peer.nextFrame();
        ASSERT_TRUE(frame) << "after " << names.size() << " events";
        std::string const name = eventName(*frame);
        if (name != "charge_point_event") {
            names.push_back(name);
        }
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"leading", "rfid_card_accepted", "first_message", "second_message", "end"}));
    // A null event queues nothing.
    EXPECT_FALSE(service.emit(stl::UniquePtr<TestEvent>()));
}

// Without events and without the dirty flag the checks (and so the status push) still run on every
// 51st pass: 51 sleeps of 100 ms (5.1 s) apart, less only by delivery jitter.
TEST_F(WebsocketService, ChecksForcedEveryFiftyFirstPass)
{
    startOnLoopback();
    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    ASSERT_TRUE(peer.nextFrameWith("charge_point_event"));
    // The pass counter stands anywhere when the client connects: measure between two forced pushes.
    ASSERT_TRUE(peer.nextFrameWith("charge_point_event", std::chrono::seconds(20)));
    auto const from = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.nextFrameWith("charge_point_event", std::chrono::seconds(20)));
    auto const gap = std::chrono::steady_clock::now() - from;
    EXPECT_GE(gap, std::chrono::milliseconds(4000)) << "forced sooner than every 51st pass";
    EXPECT_LE(gap, std::chrono::seconds(15));
}

// What clients send: text that is not JSON is dropped and the connection stays; coordination
// types go to the coordination callback only; anything else reaches the message subscribers.
TEST_F(WebsocketService, ClientMessagesRouteToCoordinationOrSubscribers)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = startOnLoopback();
    stl::event::channel::EventReceiver subscriber;
    service.subscribe(subscriber);
    std::mutex mutex;
    std::vector<std::pair<nlohmann::json, std::string>> coordination;
    service.setCoordinationMessageCallback([&](nlohmann::json const& message, stl::String const& key) {
        std::lock_guard<std::mutex> lock(mutex);
        coordination.emplace_back(message, key.c_str());
        return true;
    });

    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    peer.send("this is {not json");
    peer.send(R"({"type":"HEARTBEAT","station_id":"B"})");
    peer.send(R"({"payload":{"leds":[]}})");
    peer.send(R"({"type":"heartbeat"})");
    peer.send(R"([1,2])");
    peer.send("42");

    std::vector<nlohmann::json> received;
    ASSERT_TRUE(waitFor([&] {
        while (auto event = subscriber.receive()) {
            auto const& message = static_cast<qelt::ws::WebsocketMessageEvent const&>(**event);
            received.push_back(message.getJSON());
        }
        return received.size() >= 4;
    }));
    EXPECT_EQ(received, (std::vector<nlohmann::json>{nlohmann::json::parse(R"({"payload":{"leds":[]}})"),
                                                     nlohmann::json::parse(R"({"type":"heartbeat"})"),
                                                     nlohmann::json::parse("[1,2]"), nlohmann::json(42)}));
    EXPECT_EQ(nlohmann::json::parse(qelt::ws::WebsocketMessageEvent(received[0]).serialize()), received[0]);
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(coordination.size(), 1u);
        EXPECT_EQ(coordination[0].first.value("type", ""), "HEARTBEAT");
        // The sender key is the peer's address and its own port.
        EXPECT_EQ(coordination[0].second.rfind("127.0.0.1:", 0), 0u) << coordination[0].second;
    }
    EXPECT_TRUE(log.has("warning Failed to parse websocket message"));
    // Received payloads are never logged above debug.
    for (auto const& entry : log.entries()) {
        if (entry.message.find("not json") != std::string::npos) {
            EXPECT_EQ(entry.level, spdlog::level::debug) << entry.message;
        }
    }
    // The connection is still open: a new push still reaches it.
    service.m_dirty.store(true);
    EXPECT_TRUE(peer.nextFrameWith("charge_point_event"));
}

// Client messages that wait for the subscribers are bounded per client and in all: past its bound
// a client's messages are dropped with one warning, another client still gets through, and once
// the subscriber took what waited the client is heard again. Coordination messages are not held
// back by it. Frames are handled in the order they came, so a heartbeat after the others tells
// that all before it were handled.
TEST_F(WebsocketService, WaitingClientMessagesAreBounded)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = startOnLoopback();
    stl::event::channel::EventReceiver subscriber;
    service.subscribe(subscriber);
    countHeartbeats(service);
    auto const take = [&subscriber] { return messagesTaken(subscriber); };

    WsPeer flood;
    ASSERT_TRUE(flood.connect(url()));
    std::size_t const sent = QELTWebsocketService::kMaxInboundMessagesPerClient * 3;
    for (std::size_t i = 0; i < sent; ++i) {
        flood.send(nlohmann::json{{"n", i}}.dump());
    }
    ASSERT_TRUE(handled(flood, 1));
    EXPECT_EQ(log.count("sends more than is taken"), 1u) << log.text();
    WsPeer other;
    ASSERT_TRUE(other.connect(url()));
    other.send(R"({"from":"other"})");
    ASSERT_TRUE(handled(other, 2));

    std::vector<nlohmann::json> taken = take();
    ASSERT_EQ(taken.size(), QELTWebsocketService::kMaxInboundMessagesPerClient + 1);
    for (std::size_t i = 0; i < QELTWebsocketService::kMaxInboundMessagesPerClient; ++i) {
        EXPECT_EQ(taken[i], (nlohmann::json{{"n", i}})) << "the first ones are kept, in order";
    }
    EXPECT_EQ(taken.back(), (nlohmann::json{{"from", "other"}}));

    flood.send(R"({"n":"again"})");
    ASSERT_TRUE(handled(flood, 3));
    taken = take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0], (nlohmann::json{{"n", "again"}}));

    // In all: clients each within their own bytes, together over the total.
    std::size_t const large = QELTWebsocketService::kMaxInboundBytesPerClient - 64;
    std::size_t const fit = QELTWebsocketService::kMaxInboundBytes / large;
    std::vector<std::unique_ptr<WsPeer>> peers;
    for (std::size_t i = 0; i <= fit; ++i) {
        peers.push_back(std::make_unique<WsPeer>());
        ASSERT_TRUE(peers.back()->connect(url()));
        peers.back()->send(nlohmann::json{{"pad", std::string(large - 16, 'x')}}.dump());
        ASSERT_TRUE(handled(*peers.back(), static_cast<int>(4 + i)));
    }
    EXPECT_EQ(take().size(), fit);
    EXPECT_EQ(log.count("sends more than is taken"), 2u) << "the client past the total, once";
}

// One message as large as the frame cap allows gets through, although it is larger than a
// client's byte bound; while it waits, the bounds hold: the same client's next message and, the
// total being full, another client's are dropped. Once it was taken both are heard again.
TEST_F(WebsocketService, MessageUpToTheFrameCapGetsThrough)
{
    QELTWebsocketService& service = startOnLoopback();
    stl::event::channel::EventReceiver subscriber;
    service.subscribe(subscriber);
    countHeartbeats(service);
    auto const take = [&subscriber] { return messagesTaken(subscriber); };

    static_assert(QELTWebsocketService::kMaxMessageBytes > QELTWebsocketService::kMaxInboundBytesPerClient);
    std::string const pad(QELTWebsocketService::kMaxMessageBytes - std::string(R"({"pad":""})").size(), 'x');
    std::string const largest = nlohmann::json{{"pad", pad}}.dump();
    ASSERT_EQ(largest.size(), QELTWebsocketService::kMaxMessageBytes);

    WsPeer big;
    ASSERT_TRUE(big.connect(url()));
    WsPeer other;
    ASSERT_TRUE(other.connect(url()));
    big.send(largest);
    big.send(R"({"n":"behind"})");
    ASSERT_TRUE(handled(big, 1));
    other.send(R"({"from":"other"})");
    ASSERT_TRUE(handled(other, 2));
    std::vector<nlohmann::json> taken = take();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].value("pad", std::string()).size(), pad.size());

    big.send(R"({"n":"again"})");
    ASSERT_TRUE(handled(big, 3));
    other.send(R"({"from":"other"})");
    ASSERT_TRUE(handled(other, 4));
    taken = take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], (nlohmann::json{{"n", "again"}}));
    EXPECT_EQ(taken[1], (nlohmann::json{{"from", "other"}}));
}

// A frame of the largest size the server takes (1 MiB) made of empty objects side by side is read
// in time linear in its size, before any check of what it holds: the message after it is handled
// within the usual wait (one walk of the array per object kept the service's thread for tens of
// seconds), and a client connecting afterwards is answered and heard.
TEST_F(WebsocketService, FrameOfSiblingObjectsDoesNotHoldTheService)
{
    QELTWebsocketService& service = startOnLoopback();
    countHeartbeats(service);
    WsPeer flood;
    ASSERT_TRUE(flood.connect(url()));
    std::string const frame = qelt::test::siblingObjects(QELTWebsocketService::kMaxMessageBytes / 3);
    ASSERT_LE(frame.size(), QELTWebsocketService::kMaxMessageBytes);
    flood.send(frame);
    ASSERT_TRUE(handled(flood, 1));
    WsPeer other;
    ASSERT_TRUE(other.connect(url()));
    ASSERT_TRUE(handled(other, 2));
}

// The client table: one entry per open connection keyed by its remote address text, removed by
// its close; the default listener (IPv6 wildcard) writes an IPv4 peer as a mapped IPv6 address.
TEST_F(WebsocketService, ConnectionInfoFollowsOpenAndClose)
{
    configure({{"port", 0}});
    QELTWebsocketService& service = QELTWebsocketService::instance();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] { return service.running(); }));
    EXPECT_FALSE(service.start()) << "started once per process";

    WsPeer first;
    WsPeer second;
    ASSERT_TRUE(first.connect(url()));
    ASSERT_TRUE(second.connect(url()));
    ASSERT_TRUE(waitFor([&] { return service.connectionInfoCopy().size() == 2; }));
    for (auto const& entry : service.connectionInfoCopy()) {
        std::string const key = entry.first.c_str();
        EXPECT_EQ(key.rfind("[::ffff:127.0.0.1]:", 0), 0u) << key;
        EXPECT_EQ(std::string(entry.second.remoteAddress.c_str()), key);
        EXPECT_FALSE(entry.second.announced);
    }
    first.close();
    EXPECT_EQ(first.closed(), 1000);
    EXPECT_TRUE(waitFor([&] { return service.connectionInfoCopy().size() == 1; }));
    second.close();
    EXPECT_TRUE(waitFor([&] { return service.connectionInfoCopy().empty(); }));
}

namespace {

// A websocket client by hand: the opening handshake and one text frame, then the socket is closed
// without a close frame, as a client that goes away does.
bool visitAndLeave(uint16_t port)
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string const request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[512];
    while (ok && answer.find("\r\n\r\n") == std::string::npos) {
        ssize_t const n = ::recv(fd, buffer, sizeof(buffer), 0);
        ok = n > 0;
        if (ok) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ok = ok && answer.rfind("HTTP/1.1 101", 0) == 0;
    // A masked text frame (RFC 6455): the mask key 0 leaves the payload as it is.
    std::string const payload = R"({"note":"hello"})";
    std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
    frame += payload;
    ok = ok && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    ::close(fd);
    return ok;
}

// What the process writes to its standard error while it lives.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture() { restore(); }
    std::string text()
    {
        restore();
        std::string all;
        std::rewind(m_file);
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), m_file)) > 0;) {
            all.append(buffer, n);
        }
        return all;
    }

private:
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    int m_saved = -1;
    std::FILE* m_file = nullptr;
};

} // namespace

// Clients that leave without a close frame are a normal state, not an error: the websocket
// library's line about each goes through the station's logger at debug, once and then as a count,
// and nothing of the library reaches standard error.
TEST_F(WebsocketService, ClientsLeavingWithoutCloseFrameLogQuietly)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = startOnLoopback();
    StderrCapture stderrText;
    constexpr int kClients = 30;
    for (int i = 0; i < kClients; ++i) {
        ASSERT_TRUE(visitAndLeave(service.port())) << i;
    }
    ASSERT_TRUE(waitFor([&] { return log.count("Client removed") == kClients; })) << log.text();
    std::string const written = stderrText.text();
    EXPECT_EQ(written.find("handle_read_frame"), std::string::npos) << written;
    std::size_t lines = 0;
    for (auto const& entry : log.entries()) {
        if (entry.message.find("Websocket library") != std::string::npos) {
            EXPECT_EQ(entry.level, spdlog::level::debug) << entry.message;
            lines += entry.message.find("handle_read_frame") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(lines, 1u) << log.text();
}

// The port belongs to another listener: the service says so once at critical, reports itself not
// running, keeps trying at a lower level, and listens as soon as the port is free.
TEST_F(WebsocketService, PortTakenIsReportedAndRetried)
{
    int const holder = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
    int const port = ntohs(address.sin_port);

    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    configure({{"port", port}, {"ip", "127.0.0.1"}});
    QELTWebsocketService& service = QELTWebsocketService::instance();
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(waitFor([&] { return log.count("Websocket service error [") >= 2; }, std::chrono::seconds(30)))
        << log.text();
    EXPECT_FALSE(service.running());
    EXPECT_EQ(log.count("critical Websocket service error ["), 1u) << log.text();
    EXPECT_GE(log.count("warning Websocket service error ["), 1u) << log.text();

    close(holder);
    ASSERT_TRUE(waitFor([&] { return service.running(); }, std::chrono::seconds(30)));
    EXPECT_EQ(service.port(), port);
    WsPeer peer;
    EXPECT_TRUE(peer.connect(url()));
}

// "port" is taken only as a JSON unsigned number within the port range; anything else leaves 25433.
TEST_F(WebsocketService, PortConfigurationTypes)
{
    configure({{"port", "8080"}});
    EXPECT_EQ(QELTWebsocketService::instance().port(), 25433);
}

TEST_F(WebsocketService, NegativePortIgnored)
{
    configure({{"port", -1}});
    EXPECT_EQ(QELTWebsocketService::instance().port(), 25433);
}

TEST_F(WebsocketService, PortBeyondRangeIgnored)
{
    configure({{"port", 70000}});
    EXPECT_EQ(QELTWebsocketService::instance().port(), 25433);
}

TEST_F(WebsocketService, UnsignedPortTaken)
{
    configure({{"port", 25500}});
    EXPECT_EQ(QELTWebsocketService::instance().port(), 25500);
}

// A process that ends without stopping the service (an exit path that skips the stop) ends the
// publisher before anything made before its start is destroyed, among them the managers its
// checks read: the object made here stands for them and finds the publisher gone.
TEST_F(WebsocketService, ExitWithoutStopEndsThePublisherFirst)
{
    EXPECT_EXIT(
        {
            configure({{"port", 0}, {"ip", "127.0.0.1"}});
            QELTWebsocketService& service = QELTWebsocketService::instance();
            struct MadeBeforeStart {
                ~MadeBeforeStart()
                {
                    if (QELTWebsocketService::instance().publishing()) {
                        std::fputs("publisher still running\n", stderr);
                        std::_Exit(3);
                    }
                }
            };
            static MadeBeforeStart const before;
            if (!service.start() || !waitFor([&] { return service.publishing(); })) {
                std::_Exit(4);
            }
            service.m_dirty.store(true);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A frame above the size limit ends that client's connection and the service forgets it; the
// station goes on. The close frame (1009, message too big) races the rest of the frame the client
// is still sending, so the client may see the connection reset (1006) before it reads that frame.
TEST_F(WebsocketService, OversizedFrameClosesTheClient)
{
    QELTWebsocketService& service = startOnLoopback();
    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    ASSERT_TRUE(waitFor([&] { return service.connectionInfoCopy().size() == 1; }));
    peer.send(std::string(QELTWebsocketService::kMaxMessageBytes + 1, 'a'));
    int const code = peer.closed(std::chrono::seconds(30));
    EXPECT_TRUE(code == 1009 || code == 1006) << code;
    EXPECT_TRUE(waitFor([&] { return service.connectionInfoCopy().empty(); }));
    WsPeer other;
    EXPECT_TRUE(other.connect(url()));
    EXPECT_TRUE(service.running());
}

// A client that stops reading is closed once its unsent frames pass the bound, rather than
// being buffered for without end.
TEST_F(WebsocketService, ClientThatDoesNotReadIsClosed)
{
    LogCapture& log = m_log; // outlives the service threads (stopped in TearDown)
    QELTWebsocketService& service = startOnLoopback();
    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    ASSERT_TRUE(peer.nextFrameWith("charge_point_event"));
    peer.pause();
    std::size_t const frame = 1024 * 1024;
    std::size_t const frames = QELTWebsocketService::kMaxQueuedBytes / frame + 24; // beyond socket buffers too
    for (std::size_t i = 0; i < frames; ++i) {
        service.emit(stl::makeUnique<TestEvent>(50, stl::event::kCoalesceAppend, "bulk", frame - 64));
    }
    ASSERT_TRUE(waitFor([&] { return log.has("Closing websocket client"); }, std::chrono::seconds(60))) << log.text();
    EXPECT_TRUE(waitFor([&] { return service.connectionInfoCopy().empty(); }, std::chrono::seconds(30)));
}

// With charging points registered: the push through the real charging-point core.
class WebsocketStatusPush : public WebsocketService {
protected:
    void SetUp() override
    {
        WebsocketService::SetUp();
        m_backend.install();
    }

    // The next push that describes `count` charging points.
    static nlohmann::json nextPush(WsPeer& peer, std::size_t count)
    {
        for (int i = 0; i < 50; ++i) {
            auto const frame = peer.nextFrameWith("charge_point_event");
            if (!frame) {
                break;
            }
            nlohmann::json const push = nlohmann::json::parse(*frame);
            if (push["payload"].size() == count) {
                return push;
            }
        }
        return {};
    }

    qelt::test::TestBackend m_backend;
};

// Connector ids 2, 1 and 0 are pushed in the order 1, 2, 0; an authorization countdown shows on
// its connector while it runs and is gone once the countdowns are replaced by an empty map.
TEST_F(WebsocketStatusPush, OrderByConnectorAndCountdowns)
{
    for (uint32_t connector : {2u, 1u, 0u}) {
        ASSERT_TRUE(m_backend.createCP(qelt::cp::common::CurrentFlowE::AC, connector).isValid());
    }
    QELTWebsocketService& service = startOnLoopback();
    WsPeer peer;
    ASSERT_TRUE(peer.connect(url()));
    nlohmann::json push = nextPush(peer, 3);
    ASSERT_FALSE(push.is_null());
    std::vector<uint32_t> connectors;
    for (auto const& entry : push["payload"]) {
        connectors.push_back(entry["connector_id"].get<uint32_t>());
        EXPECT_TRUE(entry["status"].contains("charging_power_series")) << "a new client gets the whole series";
    }
    EXPECT_EQ(connectors, (std::vector<uint32_t>{1, 2, 0}));

    int64_t const deadline = stl::time::getUTCTimestamp().value() + 60'000;
    service.setAuthCountdowns({{2, deadline}});
    service.m_dirty.store(true);
    push = nextPush(peer, 3);
    ASSERT_FALSE(push.is_null());
    ASSERT_TRUE(push["payload"][1]["status"].contains("auth_timeout_deadline_ms")) << push.dump();
    EXPECT_EQ(push["payload"][1]["status"]["auth_timeout_deadline_ms"], deadline);
    EXPECT_LE(push["payload"][1]["status"]["auth_timeout_remaining_sec"].get<int64_t>(), 60);
    EXPECT_FALSE(push["payload"][0]["status"].contains("auth_timeout_deadline_ms"));
    EXPECT_FALSE(push["payload"][1]["status"].contains("charging_power_series")) << "not whole a second time";

    service.setAuthCountdowns({});
    service.m_dirty.store(true);
    push = nextPush(peer, 3);
    ASSERT_FALSE(push.is_null());
    EXPECT_FALSE(push["payload"][1]["status"].contains("auth_timeout_deadline_ms"));
}

} // namespace
