// Datagram client and server on loopback.

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "stl/network/udp_socket.h"

namespace {

using network::ComTypeE;
using network::IPProtoE;
using network::IPVerE;
using network::NetworkAddress;
using stl::ErrorE;

// A server bound to a free loopback port and an unbound client of the same IP version.
class UdpFixture : public ::testing::Test {
protected:
    void start(IPVerE version)
    {
        m_version = version;
        m_loopback = version == IPVerE::IPv6 ? "::1" : "127.0.0.1";
        ASSERT_EQ(m_server.open(version, ComTypeE::Connectionless, IPProtoE::UDP), ErrorE::Ok);
        ASSERT_EQ(m_server.bind(NetworkAddress(m_loopback, 0)), ErrorE::Ok);
        NetworkAddress local;
        ASSERT_EQ(m_server.getSockName(local), ErrorE::Ok);
        m_serverAddress = NetworkAddress(m_loopback, local.getPort());
        ASSERT_EQ(m_client.open(version, ComTypeE::Connectionless, IPProtoE::UDP), ErrorE::Ok);
    }

    void sendToServer(std::string const& text)
    {
        unsigned long sent = 0;
        ASSERT_EQ(m_client.sendTo(m_serverAddress, reinterpret_cast<unsigned char const*>(text.data()), text.size(),
                                  sent),
                  ErrorE::Ok);
        ASSERT_EQ(sent, text.size());
    }

    IPVerE m_version = IPVerE::IPv4;
    char const* m_loopback = "127.0.0.1";
    network::ConnectionlessServerSocket m_server;
    network::ConnectionlessClientSocket m_client;
    NetworkAddress m_serverAddress;
};

class UdpLoopbackTest : public UdpFixture, public ::testing::WithParamInterface<IPVerE> {
protected:
    void SetUp() override
    {
        if (GetParam() == IPVerE::IPv6 && !nettest::ipv6LoopbackAvailable()) {
            GTEST_SKIP() << "IPv6 loopback (::1) is not available here: IPv6 datagram case skipped";
        }
        start(GetParam());
    }
};

// A datagram goes to the server, which sees the client's port as sender and answers it there.
TEST_P(UdpLoopbackTest, ClientAndServerExchangeDatagrams)
{
    sendToServer("hello station");

    unsigned char buffer[64] = {};
    NetworkAddress from;
    unsigned long received = 0;
    ASSERT_EQ(m_server.receiveFrom(buffer, sizeof(buffer), from, received), ErrorE::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "hello station");
    NetworkAddress clientLocal;
    ASSERT_EQ(m_client.getSockName(clientLocal), ErrorE::Ok);
    EXPECT_EQ(from.getIPVer(), m_version);
    EXPECT_EQ(from.getPort(), clientLocal.getPort());
    EXPECT_EQ(from.getIPStr(), NetworkAddress(m_loopback, 0).getIPStr());

    unsigned char const reply[2] = {0x00, 0xff};
    unsigned long sent = 0;
    ASSERT_EQ(m_server.sendTo(from, reply, sizeof(reply), sent), ErrorE::Ok);
    EXPECT_EQ(sent, 2u);
    NetworkAddress replier;
    ASSERT_EQ(m_client.receiveFrom(buffer, sizeof(buffer), replier, received), ErrorE::Ok);
    EXPECT_EQ(received, 2u);
    EXPECT_EQ(buffer[0], 0x00);
    EXPECT_EQ(buffer[1], 0xff);
    EXPECT_EQ(replier.getPort(), m_serverAddress.getPort());
}

// Nothing queued on a non-blocking socket: OpWouldBlock, received 0, and not a single log line
// (EAGAIN is recorded silently).
TEST_P(UdpLoopbackTest, WouldBlockReceiveLogsNothing)
{
    ASSERT_EQ(m_server.blocking(false), ErrorE::Ok);
    nettest::LogCapture log;
    unsigned char buffer[16] = {};
    NetworkAddress from;
    unsigned long received = 99;
    EXPECT_EQ(m_server.receiveFrom(buffer, sizeof(buffer), from, received), ErrorE::OpWouldBlock);
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(m_server.getLastSysError(), EAGAIN);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpLoopbackTest, ::testing::Values(IPVerE::IPv4, IPVerE::IPv6),
                         [](::testing::TestParamInfo<IPVerE> const& info) {
                             return info.param == IPVerE::IPv6 ? std::string("IPv6") : std::string("IPv4");
                         });

class UdpTest : public UdpFixture {
protected:
    void SetUp() override { start(IPVerE::IPv4); }
};

// One call reads one datagram; a longer datagram is cut to the buffer and its rest is lost.
TEST_F(UdpTest, OneDatagramPerCallCutToTheBuffer)
{
    sendToServer("0123456789");
    sendToServer("ab");

    unsigned char buffer[4] = {};
    NetworkAddress from;
    unsigned long received = 0;
    ASSERT_EQ(m_server.receiveFrom(buffer, sizeof(buffer), from, received), ErrorE::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "0123");
    ASSERT_EQ(m_server.receiveFrom(buffer, sizeof(buffer), from, received), ErrorE::Ok);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), received), "ab");
}

// An empty datagram reads as ConnectionClosed and leaves the count as it was.
TEST_F(UdpTest, EmptyDatagramIsConnectionClosed)
{
    nettest::LogCapture log;
    unsigned char const none = 0;
    unsigned long sent = 7;
    // Sending nothing is complete success, not a failure with whatever errno held.
    EXPECT_EQ(m_client.sendTo(m_serverAddress, &none, 0, sent), ErrorE::Ok);
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(log.count("Network error"), 0u) << log.dump();

    unsigned char buffer[4] = {};
    NetworkAddress from;
    unsigned long received = 42;
    EXPECT_EQ(m_server.receiveFrom(buffer, sizeof(buffer), from, received), ErrorE::ConnectionClosed);
    EXPECT_EQ(received, 42u);
}

// Lengths beyond the largest signed 32-bit count are refused before any system call.
TEST_F(UdpTest, OversizedLengthsAreRefused)
{
    unsigned char byte = 0;
    unsigned long count = 5;
    NetworkAddress from;
    EXPECT_EQ(m_client.sendTo(m_serverAddress, &byte, 2147483648ul, count), ErrorE::InvalidParam);
    EXPECT_EQ(m_server.receiveFrom(&byte, 2147483648ul, from, count), ErrorE::InvalidParam);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(m_client.getLastSysError(), 0);
    EXPECT_EQ(m_server.getLastSysError(), 0);
}

} // namespace
