// The discovery sender inside a network namespace of the test's own, heard by a plain UDP socket
// that joined the group on loopback: when packets leave, to which destinations, and what they
// carry. The send interval runs on the test clock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "private_network.h"
#include "qelt/coordination/discovery/discovery_packet.h"
#include "qelt/coordination/discovery/qelt_discovery_client.h"
#include "qelt/device/device_group_config.h"
#include "qelt/qelt_device.h"
#include "test_clock.h"
#include "wait_until.h"

namespace {

using namespace qelt::coordination::discovery;
using nlohmann::json;

class DiscoverySender : public ::testing::Test {
protected:
    void SetUp() override
    {
        // What the packet says depends on these; the shell that runs the tests may have set them
        // (the run script exports QELT_DISCOVERY_INTERFACE=127.0.0.1).
        ::unsetenv("QELT_DISCOVERY_INTERFACE");
        ::unsetenv("QELT_WEBSOCKET_PORT");
        std::string why;
        if (!qelt::test::enterPrivateNetwork(why)) {
            GTEST_SKIP() << why;
        }
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_fd, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(kDiscoveryPort);
        ASSERT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
        ip_mreq membership{};
        ::inet_pton(AF_INET, kMulticastGroup, &membership.imr_multiaddr);
        ::inet_pton(AF_INET, "127.0.0.1", &membership.imr_interface);
        ASSERT_EQ(::setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)), 0);
    }

    void TearDown() override
    {
        QELTDiscoveryClient::instance().stop();
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    // The next datagram within `limit`, with the destination it was sent to; empty when none came.
    std::vector<uint8_t> receive(std::chrono::milliseconds limit, std::string* destination = nullptr)
    {
        pollfd readable{m_fd, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) <= 0) {
            return {};
        }
        std::vector<uint8_t> bytes(65536);
        char control[256];
        iovec io{bytes.data(), bytes.size()};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        ssize_t const n = ::recvmsg(m_fd, &message, 0);
        bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        if (destination != nullptr) {
            *destination = "";
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    auto const* info = reinterpret_cast<in_pktinfo const*>(CMSG_DATA(c));
                    char text[INET_ADDRSTRLEN] = {};
                    ::inet_ntop(AF_INET, &info->ipi_addr, text, sizeof(text));
                    *destination = text;
                }
            }
        }
        return bytes;
    }

    qelt::test::TestClock m_clock;
    qelt::test::LogCapture m_log{spdlog::level::debug};
    int m_fd = -1;
};

} // namespace

// The first packet leaves one full interval after the start, the next one interval after that
// send; each goes to the group and, as a copy, to 127.0.0.1, and counts once.
TEST_F(DiscoverySender, IntervalAndDestinations)
{
    int on = 1;
    ASSERT_EQ(::setsockopt(m_fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)), 0);
    QELTDiscoveryClient& client = QELTDiscoveryClient::instance();
    ASSERT_TRUE(client.start(stl::timer::Countdown(stl::time::Sec(5))));
    EXPECT_FALSE(client.start(stl::timer::Countdown(stl::time::Sec(5)))) << "already running";
    ASSERT_TRUE(qelt::test::waitUntil([this] { return m_log.has("Discovery client started, sending to 239.255.0.1:25400"); }));

    m_clock.advance(stl::time::Millis(4900));
    EXPECT_TRUE(receive(std::chrono::milliseconds(1200)).empty()) << "nothing before 5 s";
    m_clock.advance(stl::time::Millis(100));
    std::vector<std::string> destinations(2);
    std::vector<uint8_t> const first = receive(std::chrono::seconds(10), &destinations[0]);
    std::vector<uint8_t> const second = receive(std::chrono::seconds(10), &destinations[1]);
    ASSERT_FALSE(first.empty());
    ASSERT_EQ(first, second) << "the same datagram twice";
    std::sort(destinations.begin(), destinations.end());
    EXPECT_EQ(destinations, (std::vector<std::string>{"127.0.0.1", "239.255.0.1"}));
    ASSERT_TRUE(qelt::test::waitUntil([&client] { return client.messagesSent() == 1; }));

    m_clock.advance(stl::time::Millis(4900));
    EXPECT_TRUE(receive(std::chrono::milliseconds(1200)).empty()) << "one interval after the send";
    m_clock.advance(stl::time::Millis(100));
    EXPECT_FALSE(receive(std::chrono::seconds(10)).empty());
    ASSERT_TRUE(qelt::test::waitUntil([&client] { return client.messagesSent() == 2; }));

    // A stop while the worker waits ends it at once.
    auto const before = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_FALSE(client.running());
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    EXPECT_TRUE(m_log.has("Discovery client stopped"));
}

// The packet checks out and describes the station: identity, state, settings, group settings
// without the key, no interface but loopback here (so an empty list), the websocket port.
TEST_F(DiscoverySender, PacketContent)
{
    qelt::DeviceGroupConfig group = qelt::DeviceManager::instance().groupConfig();
    group.energy_group_id.set(12);
    group.group_auth_key.set("-----BEGIN PRIVATE KEY-----\nc2VjcmV0\n-----END PRIVATE KEY-----\n");
    qelt::DeviceManager::instance().groupConfigure(group); // no configuration file here: kept in memory

    ASSERT_TRUE(QELTDiscoveryClient::instance().start(stl::timer::Countdown(stl::time::Sec(5))));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return m_log.has("Discovery client started"); }));
    m_clock.advance(stl::time::Sec(5));
    std::vector<uint8_t> const packet = receive(std::chrono::seconds(10));
    ASSERT_GE(packet.size(), kMinPacketBytes);
    PacketCheck const check = checkPacket(packet.data(), packet.size());
    ASSERT_EQ(check.result, PacketCheckE::Ok);
    ASSERT_EQ(check.length + kMinPacketBytes, packet.size());

    std::string const text(packet.begin() + kHeadBytes, packet.end() - kCrcBytes);
    EXPECT_EQ(text.find("group_auth_key"), std::string::npos);
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
    json const document = json::parse(text);
    EXPECT_EQ(packetText(document), text) << "written in the packet's text form";
    std::vector<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "device", "group", "network", "status", "websocket_port"}));
    EXPECT_EQ(document.at("network"), json::array());
    EXPECT_EQ(document.at("group").at("energy_group_id"), 12);
    EXPECT_EQ(document.at("group").size(), 14u);
    EXPECT_TRUE(document.at("device").contains("serial_number"));
    EXPECT_TRUE(document.at("config").contains("custom_name"));
    EXPECT_TRUE(document.at("status").contains("status"));
    EXPECT_EQ(document.at("websocket_port"), 25433);
}

// Confined to an interface this machine does not have, the sender sends nothing at all (no
// loopback copy either) and says why once, rather than announcing on every interface.
TEST_F(DiscoverySender, UnknownInterfaceSendsNothing)
{
    ::setenv("QELT_DISCOVERY_INTERFACE", "eth9", 1);
    QELTDiscoveryClient& client = QELTDiscoveryClient::instance();
    ASSERT_TRUE(client.start(stl::timer::Countdown(stl::time::Sec(5))));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return m_log.has("Discovery client started"); }));
    for (int packet = 1; packet <= 2; ++packet) {
        m_clock.advance(stl::time::Sec(5));
        ASSERT_TRUE(qelt::test::waitUntil(
            [this, packet] { return m_log.count("Discovery: nothing sent, no interface to send on") == std::size_t(packet); }))
            << m_log.text();
    }
    EXPECT_TRUE(receive(std::chrono::milliseconds(300)).empty());
    EXPECT_EQ(client.messagesSent(), 0u);
    EXPECT_EQ(m_log.count("error QELT_DISCOVERY_INTERFACE \"eth9\" is neither"), 1u) << m_log.text();
}
