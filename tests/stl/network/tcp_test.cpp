// Stream client and server sockets, the polled server skeleton and the reachability probe,
// all on loopback.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "support/station_process.h"
#include "stl/network/tcp_reachability.h"
#include "stl/network/tcp_server.h"
#include "stl/network/tcp_socket.h"
#include "stl/thread.h"
#include "stl/time.h"

namespace {

using network::ComTypeE;
using network::ConnectionOrientedClientSocket;
using network::IPProtoE;
using network::IPVerE;
using network::NetworkAddress;
using network::ServerSocket;
using network::Session;
using stl::ErrorE;

char const* loopbackOf(IPVerE version)
{
    return version == IPVerE::IPv6 ? "::1" : "127.0.0.1";
}

// Opens, binds to a free loopback port and listens; returns the port.
uint16_t listenOnLoopback(ServerSocket& listener, IPVerE version, unsigned long backlog)
{
    EXPECT_EQ(listener.open(version, ComTypeE::ConnectionOriented, IPProtoE::TCP), ErrorE::Ok);
    EXPECT_EQ(listener.bind(NetworkAddress(loopbackOf(version), 0)), ErrorE::Ok);
    EXPECT_EQ(listener.listen(backlog), ErrorE::Ok);
    NetworkAddress local;
    EXPECT_EQ(listener.getSockName(local), ErrorE::Ok);
    return local.getPort();
}

void openTcp(ConnectionOrientedClientSocket& socket, IPVerE version = IPVerE::IPv4)
{
    ASSERT_EQ(socket.open(version, ComTypeE::ConnectionOriented, IPProtoE::TCP), ErrorE::Ok);
}

std::string receiveText(network::ConnectionOrientedClientSocketBase& socket, std::size_t length)
{
    std::string text;
    while (text.size() < length) {
        unsigned char buffer[256];
        unsigned long received = 0;
        if (socket.receive(buffer, sizeof(buffer), received) != ErrorE::Ok) {
            break;
        }
        text.append(reinterpret_cast<char*>(buffer), received);
    }
    return text;
}

ErrorE sendText(network::ConnectionOrientedClientSocketBase& socket, std::string const& text)
{
    unsigned long sent = 0;
    ErrorE const result = socket.send(reinterpret_cast<unsigned char const*>(text.data()), text.size(), sent);
    EXPECT_EQ(sent, result == ErrorE::Ok ? text.size() : 0u);
    return result;
}

// Every read of the monotonic clock is 31 s after the previous one: a 30 s time-out that starts at
// one read has passed at the next, so the connect time-out is reached after one real 1 s wait.
class SteppingClock : public stl::time::ClockSource {
public:
    stl::time::TimeValue monotonic() const override
    {
        return stl::time::Sec(1000 + 31 * m_reads.fetch_add(1));
    }
    stl::time::TimeValue utc() const override { return stl::time::Sec(1773043503); }

private:
    mutable std::atomic<int64_t> m_reads{0};
};

// A listener with backlog 0 that never accepts, its one queue place taken: the kernel drops
// further handshakes, so a connect to it stays in progress.
class StalledListener {
public:
    void start()
    {
        m_port = listenOnLoopback(m_listener, IPVerE::IPv4, 0);
        openTcp(m_filler);
        ASSERT_EQ(m_filler.connect(network::IPv4("127.0.0.1"), m_port), ErrorE::Ok);
    }
    uint16_t port() const { return m_port; }

private:
    ServerSocket m_listener;
    ConnectionOrientedClientSocket m_filler;
    uint16_t m_port = 0;
};

class TcpLoopbackTest : public ::testing::TestWithParam<IPVerE> {
protected:
    void SetUp() override
    {
        if (GetParam() == IPVerE::IPv6 && !nettest::ipv6LoopbackAvailable()) {
            GTEST_SKIP() << "IPv6 loopback (::1) is not available here: IPv6 stream case skipped";
        }
    }
};

// A client connects, the listener accepts it into a session, and data passes both ways; both
// ends count as connected and the session knows the client's port.
TEST_P(TcpLoopbackTest, ClientAndServerPassData)
{
    nettest::LogCapture log;
    ServerSocket listener;
    uint16_t const port = listenOnLoopback(listener, GetParam(), 4);
    ConnectionOrientedClientSocket client;
    openTcp(client, GetParam());
    ASSERT_EQ(client.connect(NetworkAddress(loopbackOf(GetParam()), port)), ErrorE::Ok);
    EXPECT_TRUE(client.isConnected());
    std::string const connected = GetParam() == IPVerE::IPv6 ? "Connected to [::1]:" : "Connected to 127.0.0.1:";
    EXPECT_EQ(log.count(spdlog::level::info, connected + std::to_string(port)), 1u) << log.dump();

    Session session;
    ASSERT_EQ(listener.accept(session), ErrorE::Ok);
    EXPECT_TRUE(session.socket().isConnected());
    NetworkAddress clientLocal;
    ASSERT_EQ(client.getSockName(clientLocal), ErrorE::Ok);
    EXPECT_EQ(session.remoteAddress().getPort(), clientLocal.getPort());
    EXPECT_EQ(session.remoteAddress().getIPVer(), GetParam());

    EXPECT_EQ(sendText(client, "request"), ErrorE::Ok);
    EXPECT_EQ(receiveText(session.socket(), 7), "request");
    EXPECT_EQ(sendText(session.socket(), "answer!"), ErrorE::Ok);
    EXPECT_EQ(receiveText(client, 7), "answer!");

    network::SocketStats stats;
    EXPECT_EQ(client.getStats(stats), ErrorE::Ok);
    EXPECT_TRUE(stats.connected);
    EXPECT_EQ(stats.bytesSent, 0u);
}

// A blocking connect to a loopback port where nothing listens is refused, with the network
// warning and without a "Connected" line.
TEST_P(TcpLoopbackTest, ConnectToClosedPortIsRefused)
{
    uint16_t const port = nettest::closedLoopbackPort(GetParam() == IPVerE::IPv6 ? AF_INET6 : AF_INET);
    ConnectionOrientedClientSocket client;
    openTcp(client, GetParam());
    nettest::LogCapture log;
    EXPECT_EQ(client.connect(NetworkAddress(loopbackOf(GetParam()), port)), ErrorE::ConnectionRefused);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.getLastSysError(), ECONNREFUSED);
    EXPECT_EQ(log.count(spdlog::level::warn, "Network error: [" + std::to_string(ECONNREFUSED) + "]"), 1u)
        << log.dump();
    EXPECT_EQ(log.count("Connected to"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, TcpLoopbackTest, ::testing::Values(IPVerE::IPv4, IPVerE::IPv6),
                         [](::testing::TestParamInfo<IPVerE> const& info) {
                             return info.param == IPVerE::IPv6 ? std::string("IPv6") : std::string("IPv4");
                         });

// A non-blocking connect learns the refusal from SO_ERROR after the wait.
TEST(TcpClientTest, NonBlockingConnectToClosedPortIsRefused)
{
    uint16_t const port = nettest::closedLoopbackPort();
    ConnectionOrientedClientSocket client;
    openTcp(client);
    ASSERT_EQ(client.blocking(false), ErrorE::Ok);
    EXPECT_EQ(client.connect(network::IPv4("127.0.0.1"), port), ErrorE::ConnectionRefused);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.getLastSysError(), ECONNREFUSED);
}

// A connect still in progress when the 30 s time-out has passed is a failure: OperationTimedOut,
// not connected, ETIMEDOUT recorded (and logged as a network warning).
TEST(TcpClientTest, ConnectWhoseTimeoutPassedFails)
{
    StalledListener stalled;
    ASSERT_NO_FATAL_FAILURE(stalled.start());
    ConnectionOrientedClientSocket client;
    openTcp(client);
    ASSERT_EQ(client.blocking(false), ErrorE::Ok);

    SteppingClock clock;
    stl::time::setClockSource(&clock);
    nettest::LogCapture log;
    ErrorE const result = client.connect(network::IPv4("127.0.0.1"), stalled.port());
    stl::time::resetClockSource();

    EXPECT_EQ(result, ErrorE::OperationTimedOut);
    EXPECT_FALSE(client.isConnected());
    EXPECT_EQ(client.getLastSysError(), ETIMEDOUT);
    EXPECT_EQ(log.count(spdlog::level::warn, "Network error: [" + std::to_string(ETIMEDOUT) + "]"), 1u)
        << log.dump();
    EXPECT_EQ(log.count("Connected to"), 0u);
}

// A host name is resolved and its answers tried; an IP literal is connected directly and then
// names the socket; an empty host or an address without version is refused.
TEST(TcpClientTest, ConnectByHostText)
{
    ServerSocket listener;
    uint16_t const port = listenOnLoopback(listener, IPVerE::IPv4, 4);

    nettest::LogCapture log;
    ConnectionOrientedClientSocket byName;
    openTcp(byName);
    EXPECT_EQ(byName.connect("localhost", port), ErrorE::Ok);
    EXPECT_TRUE(byName.isConnected());
    EXPECT_EQ(log.count(spdlog::level::debug, "Trying to connect to localhost (IPv4: 127.0.0.1)"), 1u) << log.dump();

    ConnectionOrientedClientSocket byLiteral;
    openTcp(byLiteral);
    EXPECT_EQ(byLiteral.connect("127.0.0.1", port), ErrorE::Ok);
    EXPECT_EQ(stl::string::toString(byLiteral.address()), stl::String(("127.0.0.1:" + std::to_string(port)).c_str()));

    ConnectionOrientedClientSocket refused;
    openTcp(refused);
    EXPECT_EQ(refused.connect(static_cast<char const*>(nullptr), port), ErrorE::InvalidParam);
    EXPECT_EQ(refused.connect("", port), ErrorE::InvalidParam);
    EXPECT_EQ(refused.connect(NetworkAddress()), ErrorE::InvalidParam);
    EXPECT_FALSE(refused.isConnected());
}

// The peer's close reads as ConnectionClosed with nothing received and the flag cleared; an empty
// non-blocking read is only would-block and keeps the connection.
TEST(TcpClientTest, ReceiveSeesWouldBlockThenPeerClose)
{
    ServerSocket listener;
    uint16_t const port = listenOnLoopback(listener, IPVerE::IPv4, 4);
    ConnectionOrientedClientSocket client;
    openTcp(client);
    ASSERT_EQ(client.connect(network::IPv4("127.0.0.1"), port), ErrorE::Ok);
    Session session;
    ASSERT_EQ(listener.accept(session), ErrorE::Ok);

    ASSERT_EQ(client.blocking(false), ErrorE::Ok);
    unsigned char buffer[16];
    unsigned long received = 5;
    EXPECT_EQ(client.receive(buffer, sizeof(buffer), received), ErrorE::OpWouldBlock);
    EXPECT_EQ(received, 5u) << "a failed receive leaves the count";
    EXPECT_TRUE(client.isConnected());

    ASSERT_EQ(session.socket().close(), ErrorE::Ok);
    ASSERT_EQ(client.blocking(true), ErrorE::Ok);
    EXPECT_EQ(client.receive(buffer, sizeof(buffer), received), ErrorE::ConnectionClosed);
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(client.isConnected());
}

// SIGPIPE as the running station process has it: ignored when its process entry ignores it, else
// the default action, which ends this process at the first send to a peer that is gone.
void takeSigpipeFromStation()
{
    qelt::test::StationProcess station({});
    ASSERT_TRUE(station.waitForOut(qelt::test::kStationReadyText)) << station.out() << station.err();
    bool const ignored = (station.ignoredSignals() & (uint64_t{1} << (SIGPIPE - 1))) != 0;
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0);
    std::signal(SIGPIPE, ignored ? SIG_IGN : SIG_DFL);
}

// Writing to a peer that is gone fails (EPIPE or a reset) and clears the connected flag; in the
// station process, which ignores SIGPIPE, nothing else happens.
TEST(TcpClientTest, SendToClosedPeerFails)
{
    ASSERT_NO_FATAL_FAILURE(takeSigpipeFromStation());
    ServerSocket listener;
    uint16_t const port = listenOnLoopback(listener, IPVerE::IPv4, 4);
    ConnectionOrientedClientSocket client;
    openTcp(client);
    ASSERT_EQ(client.connect(network::IPv4("127.0.0.1"), port), ErrorE::Ok);
    {
        Session session;
        ASSERT_EQ(listener.accept(session), ErrorE::Ok);
    }
    // The first write may still be taken; the peer's reset ends the next ones.
    ErrorE result = ErrorE::Ok;
    for (int attempt = 0; attempt < 1000 && result == ErrorE::Ok; ++attempt) {
        result = sendText(client, "x");
        stl::thread::sleepFor(1);
    }
    EXPECT_TRUE(result == ErrorE::UnknownError || result == ErrorE::ConnectionReset) << stlErrorToString(result);
    EXPECT_FALSE(client.isConnected());
    int const err = client.getLastSysError();
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << "errno " << err;
}

// Listener, client and accepted connection are close-on-exec: commands the station runs do not
// inherit its connections.
TEST(TcpServerSocketTest, DescriptorsAreCloseOnExec)
{
    ServerSocket listener;
    uint16_t const port = listenOnLoopback(listener, IPVerE::IPv4, 4);
    ConnectionOrientedClientSocket client;
    openTcp(client);
    ASSERT_EQ(client.connect(network::IPv4("127.0.0.1"), port), ErrorE::Ok);
    Session session;
    ASSERT_EQ(listener.accept(session), ErrorE::Ok);
    for (int fd : {listener.fd(), client.fd(), session.socket().fd()}) {
        ASSERT_GE(fd, 0);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
    }
}

// Accepting into a session that holds a connection closes that connection.
TEST(TcpServerSocketTest, AcceptIntoUsedSessionClosesTheOldConnection)
{
    ServerSocket listener;
    uint16_t const port = listenOnLoopback(listener, IPVerE::IPv4, 4);
    ConnectionOrientedClientSocket first;
    ConnectionOrientedClientSocket second;
    openTcp(first);
    openTcp(second);
    ASSERT_EQ(first.connect(network::IPv4("127.0.0.1"), port), ErrorE::Ok);
    ASSERT_EQ(second.connect(network::IPv4("127.0.0.1"), port), ErrorE::Ok);

    Session session;
    ASSERT_EQ(listener.accept(session), ErrorE::Ok);
    ASSERT_EQ(listener.accept(session), ErrorE::Ok);
    EXPECT_NE(session.socket().fd(), -1);

    unsigned char buffer[4];
    unsigned long received = 9;
    EXPECT_EQ(first.receive(buffer, sizeof(buffer), received), ErrorE::ConnectionClosed);
    EXPECT_EQ(sendText(second, "ok"), ErrorE::Ok);
    EXPECT_EQ(receiveText(session.socket(), 2), "ok");
}

// A non-blocking listener without a pending connection answers would-block.
TEST(TcpServerSocketTest, NonBlockingAcceptWithoutClientWouldBlock)
{
    ServerSocket listener;
    listenOnLoopback(listener, IPVerE::IPv4, 4);
    ASSERT_EQ(listener.blocking(false), ErrorE::Ok);
    nettest::LogCapture log;
    Session session;
    EXPECT_EQ(listener.accept(session), ErrorE::OpWouldBlock);
    EXPECT_EQ(log.count("Network error"), 0u) << log.dump();
    EXPECT_FALSE(session.socket().isOpen());
}

// Keeps every session it is handed.
class KeepingServer : public network::TCPServer {
public:
    std::vector<Session> sessions;

protected:
    void handleConnection(Session&& session) override { sessions.push_back(std::move(session)); }
};

// The skeleton listens where begin() says; a pass without a client does nothing and logs nothing;
// a pass with a client hands its session to the handler.
TEST(TcpServerTest, UpdateHandsAcceptedSessionsToTheHandler)
{
    ServerSocket listener;
    KeepingServer server;
    server.setEndpoint(listener);
    ASSERT_EQ(server.begin(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    NetworkAddress local;
    ASSERT_EQ(listener.getSockName(local), ErrorE::Ok);
    EXPECT_TRUE(listener.isBlocking());

    {
        nettest::LogCapture log;
        EXPECT_EQ(server.update(), ErrorE::Ok);
        EXPECT_TRUE(log.lines().empty()) << log.dump();
        EXPECT_TRUE(server.sessions.empty());
    }

    ConnectionOrientedClientSocket client;
    openTcp(client);
    ASSERT_EQ(client.connect(network::IPv4("127.0.0.1"), local.getPort()), ErrorE::Ok);
    NetworkAddress clientLocal;
    ASSERT_EQ(client.getSockName(clientLocal), ErrorE::Ok);
    ASSERT_EQ(listener.waitFor(network::SockEventE::Readable), ErrorE::Ok);
    nettest::LogCapture log;
    EXPECT_EQ(server.update(), ErrorE::Ok);
    ASSERT_EQ(server.sessions.size(), 1u);
    EXPECT_EQ(server.sessions[0].remoteAddress().getPort(), clientLocal.getPort());
    EXPECT_EQ(log.count(spdlog::level::info, "Client 127.0.0.1:" + std::to_string(clientLocal.getPort()) + " accepted!"),
              1u)
        << log.dump();

    EXPECT_EQ(sendText(client, "ping"), ErrorE::Ok);
    EXPECT_EQ(receiveText(server.sessions[0].socket(), 4), "ping");
    EXPECT_EQ(server.end(), ErrorE::Ok);
    EXPECT_TRUE(listener.isOpen()) << "end() leaves the caller's listening socket open";
}

// The base handler serves nothing: the client sees its connection closed.
TEST(TcpServerTest, BaseHandlerClosesTheConnection)
{
    ServerSocket listener;
    network::TCPServer server;
    server.setEndpoint(listener);
    ASSERT_EQ(server.begin(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    NetworkAddress local;
    ASSERT_EQ(listener.getSockName(local), ErrorE::Ok);

    ConnectionOrientedClientSocket client;
    openTcp(client);
    ASSERT_EQ(client.connect(network::IPv4("127.0.0.1"), local.getPort()), ErrorE::Ok);
    ASSERT_EQ(listener.waitFor(network::SockEventE::Readable), ErrorE::Ok);
    EXPECT_EQ(server.update(), ErrorE::Ok);

    unsigned char buffer[4];
    unsigned long received = 0;
    EXPECT_EQ(client.receive(buffer, sizeof(buffer), received), ErrorE::ConnectionClosed);
}

// begin() reports the failing step: a port another listener holds cannot be bound; without an
// endpoint nothing can start.
TEST(TcpServerTest, BeginReportsBindFailure)
{
    ServerSocket holder;
    uint16_t const port = listenOnLoopback(holder, IPVerE::IPv4, 4);

    ServerSocket listener;
    network::TCPServer server;
    EXPECT_EQ(server.begin(NetworkAddress("127.0.0.1", port)), ErrorE::NotInitialized);
    server.setEndpoint(listener);
    nettest::LogCapture log;
    EXPECT_EQ(server.begin(NetworkAddress("127.0.0.1", port)), ErrorE::UnknownError);
    EXPECT_EQ(listener.getLastSysError(), EADDRINUSE);
    EXPECT_EQ(log.count(spdlog::level::err, "Could not bind address 127.0.0.1:" + std::to_string(port) +
                                                " {UnknownError}"),
              1u)
        << log.dump();
}

// The probe: a listener is reachable, a closed port refuses, a stalled handshake with time-out
// 0 times out, a host name is resolved first and an unusable host is HostNotFound; nothing is
// logged by the probe itself.
TEST(ReachabilityTest, ProbesLoopbackPeers)
{
    ServerSocket listener;
    uint16_t const port = listenOnLoopback(listener, IPVerE::IPv4, 4);
    uint16_t const closedPort = nettest::closedLoopbackPort();
    StalledListener stalled;
    ASSERT_NO_FATAL_FAILURE(stalled.start());

    nettest::LogCapture log;
    EXPECT_EQ(network::isReachable(NetworkAddress("127.0.0.1", port), 1000), ErrorE::Ok);
    EXPECT_EQ(network::isReachable(NetworkAddress("127.0.0.1", closedPort), 1000), ErrorE::ConnectionRefused);
    EXPECT_EQ(network::isReachable(NetworkAddress("127.0.0.1", stalled.port()), 0), ErrorE::OperationTimedOut);
    EXPECT_EQ(network::isReachable("127.0.0.1", port, 1000), ErrorE::Ok);
    EXPECT_TRUE(log.lines().empty()) << log.dump();
    EXPECT_EQ(network::isReachable("localhost", port, 1000), ErrorE::Ok);
    EXPECT_EQ(network::isReachable(static_cast<char const*>(nullptr), port, 1000), ErrorE::HostNotFound);
    EXPECT_EQ(network::isReachable("", port, 1000), ErrorE::HostNotFound);

    if (nettest::ipv6LoopbackAvailable()) {
        ServerSocket v6;
        uint16_t const v6Port = listenOnLoopback(v6, IPVerE::IPv6, 4);
        EXPECT_EQ(network::isReachable(NetworkAddress("::1", v6Port), 1000), ErrorE::Ok);
    }
}

} // namespace
