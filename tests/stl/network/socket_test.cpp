// The common socket base: opening, closing, moving, options, waiting and the error record.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "net_test_support.h"
#include "stl/network/socket_base.h"
#include "stl/network/tcp_socket.h"
#include "stl/network/udp_socket.h"

namespace {

using network::ComTypeE;
using network::IPProtoE;
using network::IPVerE;
using network::NetworkAddress;
using network::SocketBase;
using stl::ErrorE;

void openUdp4(network::SocketOpenerBase& socket)
{
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::Connectionless, IPProtoE::UDP), ErrorE::Ok);
}

uint16_t boundPort(SocketBase& socket)
{
    NetworkAddress local;
    EXPECT_EQ(socket.getSockName(local), ErrorE::Ok);
    return local.getPort();
}

int intOption(int fd, int level, int name)
{
    int value = -1;
    socklen_t length = sizeof(value);
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
}

// A fresh socket is blocking, not open, not connected and has recorded no error.
TEST(SocketBaseTest, DefaultSocketIsClosed)
{
    network::ConnectionlessServerSocket socket;
    EXPECT_FALSE(socket.isOpen());
    EXPECT_EQ(socket.fd(), -1);
    EXPECT_FALSE(socket.isConnected());
    EXPECT_TRUE(socket.isBlocking());
    EXPECT_EQ(socket.getLastSysError(), 0);
    EXPECT_EQ(socket.ipVersion(), IPVerE::Unknown);
}

// open() of an open socket closes the old descriptor first: its bound port is free again.
TEST(SocketBaseTest, ReopenClosesTheOldDescriptor)
{
    nettest::LogCapture log;
    network::ConnectionlessServerSocket socket;
    openUdp4(socket);
    ASSERT_EQ(socket.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    uint16_t const port = boundPort(socket);

    openUdp4(socket);
    EXPECT_TRUE(socket.isOpen());
    EXPECT_EQ(socket.openDirections(), 3);
    EXPECT_EQ(log.count(spdlog::level::warn, "Socket closed"), 1u);
    // Without SO_REUSEADDR a second bind of the port fails while any socket still holds it.
    EXPECT_EQ(socket.bind(NetworkAddress("127.0.0.1", port)), ErrorE::Ok);
}

// A second close() works on descriptor -1: EBADF, logged as an error, gives UnknownError.
TEST(SocketBaseTest, SecondCloseFailsWithBadDescriptor)
{
    network::ConnectionlessClientSocket socket;
    openUdp4(socket);
    EXPECT_EQ(socket.close(), ErrorE::Ok);
    EXPECT_FALSE(socket.isOpen());

    nettest::LogCapture log;
    EXPECT_EQ(socket.close(), ErrorE::UnknownError);
    EXPECT_EQ(socket.getLastSysError(), EBADF);
    EXPECT_EQ(log.count(spdlog::level::err, "Network error: [" + std::to_string(EBADF) + "]"), 1u) << log.dump();
}

// bind() of an IPv6 address to an IPv4 socket is refused before any system call.
TEST(SocketBaseTest, BindOfOtherIpVersionIsInconsistent)
{
    nettest::LogCapture log;
    network::ConnectionlessServerSocket socket;
    openUdp4(socket);
    EXPECT_EQ(socket.bind(NetworkAddress("::1", 0)), ErrorE::InconsistentAddress);
    EXPECT_EQ(socket.getLastSysError(), 0);
    EXPECT_EQ(log.count("Network error"), 0u);
    // The address is remembered all the same: it names the socket in later error lines.
    EXPECT_EQ(socket.address().getIPVer(), IPVerE::IPv6);
}

// System errors map onto result codes; everything without its own code is UnknownError.
TEST(SocketBaseTest, TranslatesSystemErrors)
{
    struct Case {
        int err;
        ErrorE expected;
    };
    Case const cases[] = {
        {0, ErrorE::Ok},
        {EINTR, ErrorE::OpWouldBlock},
        {EAGAIN, ErrorE::OpWouldBlock},
        {ENETDOWN, ErrorE::NetworkDown},
        {ENETUNREACH, ErrorE::NetworkNotReachable},
        {ECONNRESET, ErrorE::ConnectionReset},
        {ECONNREFUSED, ErrorE::ConnectionRefused},
        {EPIPE, ErrorE::UnknownError},
        {EBADF, ErrorE::UnknownError},
        {ETIMEDOUT, ErrorE::UnknownError},
    };
    network::ConnectionlessClientSocket socket;
    for (auto const& c : cases) {
        socket.setSysError(__FILE__, __LINE__, c.err);
        EXPECT_EQ(socket.getLastSysError(), c.err);
        EXPECT_EQ(socket.translateSysError(), c.expected) << "errno " << c.err;
    }
}

// Connection troubles are warnings, other failures errors; would-block and in-progress are silent.
TEST(SocketBaseTest, RecordedErrorsAreLoggedByKind)
{
    struct Case {
        int err;
        int expectedLines; // 0: silent
        spdlog::level::level_enum level;
    };
    Case const cases[] = {
        {0, 0, spdlog::level::off},
        {EAGAIN, 0, spdlog::level::off},
        {EINPROGRESS, 0, spdlog::level::off},
        {EPIPE, 1, spdlog::level::warn},
        {ENETDOWN, 1, spdlog::level::warn},
        {ENETUNREACH, 1, spdlog::level::warn},
        {ECONNABORTED, 1, spdlog::level::warn},
        {ECONNRESET, 1, spdlog::level::warn},
        {ENOTCONN, 1, spdlog::level::warn},
        {ETIMEDOUT, 1, spdlog::level::warn},
        {ECONNREFUSED, 1, spdlog::level::warn},
        {EHOSTDOWN, 1, spdlog::level::warn},
        {EHOSTUNREACH, 1, spdlog::level::warn},
        {EBADF, 1, spdlog::level::err},
        {EINTR, 1, spdlog::level::err},
        {EADDRINUSE, 1, spdlog::level::err},
    };
    network::ConnectionlessClientSocket socket;
    for (auto const& c : cases) {
        nettest::LogCapture log;
        socket.setSysError("socket_x.cpp", 321, c.err);
        auto const lines = log.lines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.expectedLines)) << "errno " << c.err << "\n" << log.dump();
        if (c.expectedLines == 1) {
            EXPECT_EQ(lines[0].level, c.level) << "errno " << c.err;
            // No address yet: the socket is named by the unknown-version text; #321 is the line.
            std::string const head = "[<unknown address version>] Network error: [" + std::to_string(c.err) + "] ";
            EXPECT_EQ(lines[0].text.rfind(head, 0), 0u) << lines[0].text;
            EXPECT_NE(lines[0].text.find(" #321"), std::string::npos) << lines[0].text;
        }
    }
}

// The error line names the socket by the address it was bound to.
TEST(SocketBaseTest, ErrorLineNamesTheBoundAddress)
{
    network::ConnectionlessServerSocket socket;
    openUdp4(socket);
    ASSERT_EQ(socket.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    nettest::LogCapture log;
    socket.setSysError(__FILE__, __LINE__, ECONNRESET);
    EXPECT_EQ(log.count(spdlog::level::warn, "[127.0.0.1:0] Network error: [" + std::to_string(ECONNRESET) + "]"), 1u)
        << log.dump();
}

// Move construction hands the descriptor over: the source is left without one and its end
// closes nothing; the target's end closes the descriptor once.
TEST(SocketBaseTest, MoveConstructionHandsTheDescriptorOver)
{
    nettest::LogCapture log;
    int fd = -1;
    {
        auto source = std::make_unique<network::ConnectionlessServerSocket>();
        openUdp4(*source);
        ASSERT_EQ(source->bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
        fd = source->fd();

        network::ConnectionlessServerSocket target(std::move(*source));
        EXPECT_EQ(target.fd(), fd);
        EXPECT_EQ(target.ipVersion(), IPVerE::IPv4);
        EXPECT_EQ(target.comType(), ComTypeE::Connectionless);
        EXPECT_EQ(target.address().getIPStr(), stl::String("127.0.0.1"));
        EXPECT_FALSE(source->isOpen());
        EXPECT_EQ(source->fd(), -1);
        EXPECT_EQ(log.count(spdlog::level::info, "SocketBase move const"), 1u);

        source.reset();
        EXPECT_TRUE(nettest::descriptorOpen(fd));
        EXPECT_EQ(log.count("Socket closed"), 0u);
        // A moved-from socket has no container to open into.
        network::ConnectionlessServerSocket last(std::move(target));
        EXPECT_EQ(target.open(IPVerE::IPv4, ComTypeE::Connectionless, IPProtoE::UDP), ErrorE::NotInitialized);
        EXPECT_EQ(target.close(), ErrorE::NotInitialized);
        EXPECT_EQ(last.fd(), fd);
    }
    EXPECT_FALSE(nettest::descriptorOpen(fd));
}

// Move assignment into a socket that still holds a descriptor closes that descriptor first.
TEST(SocketBaseTest, MoveAssignmentClosesTheTargetsDescriptor)
{
    network::ConnectionlessClientSocket first;
    network::ConnectionlessClientSocket second;
    openUdp4(first);
    openUdp4(second);
    int const firstFd = first.fd();
    int const secondFd = second.fd();

    first = std::move(second);
    EXPECT_FALSE(nettest::descriptorOpen(firstFd));
    EXPECT_EQ(first.fd(), secondFd);
    EXPECT_TRUE(nettest::descriptorOpen(secondFd));
    EXPECT_EQ(second.fd(), -1);
}

// A moved socket keeps working in its new owner; the source refuses to send.
TEST(SocketBaseTest, MovedSocketKeepsWorking)
{
    network::ConnectionlessServerSocket receiver;
    openUdp4(receiver);
    ASSERT_EQ(receiver.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    NetworkAddress const target("127.0.0.1", boundPort(receiver));

    network::ConnectionlessClientSocket sender;
    openUdp4(sender);
    network::ConnectionlessClientSocket moved(std::move(sender));
    unsigned char const data[3] = {1, 2, 3};
    unsigned long sent = 0;
    EXPECT_EQ(moved.sendTo(target, data, sizeof(data), sent), ErrorE::Ok);
    EXPECT_EQ(sent, 3u);
    EXPECT_EQ(sender.sendTo(target, data, sizeof(data), sent), ErrorE::NotInitialized);

    unsigned char buffer[8] = {};
    NetworkAddress from;
    unsigned long received = 0;
    EXPECT_EQ(receiver.receiveFrom(buffer, sizeof(buffer), from, received), ErrorE::Ok);
    EXPECT_EQ(received, 3u);
}

// Operations that need a descriptor refuse an unopened socket without a system call.
TEST(SocketBaseTest, UnopenedSocketIsRefused)
{
    network::ConnectionlessServerSocket socket;
    bool ready = false;
    unsigned char byte = 0;
    unsigned long count = 0;
    NetworkAddress from;
    EXPECT_EQ(socket.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.blocking(false), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.listen(1), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.is(network::SockEventE::Readable, ready), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.waitFor(network::SockEventE::Readable), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.readReady(), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.receiveFrom(&byte, 1, from, count), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.shutdown(network::SockDirE::Both), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.joinMulticast(network::IPv4("239.255.0.1")), ErrorE::InvalidSocket);
    EXPECT_EQ(socket.getLastSysError(), 0);
}

// blocking() switches O_NONBLOCK on the descriptor both ways.
TEST(SocketBaseTest, BlockingSwitchesTheDescriptorFlag)
{
    network::ConnectionlessClientSocket socket;
    openUdp4(socket);
    ASSERT_EQ(socket.blocking(false), ErrorE::Ok);
    EXPECT_FALSE(socket.isBlocking());
    EXPECT_NE(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_EQ(socket.blocking(true), ErrorE::Ok);
    EXPECT_TRUE(socket.isBlocking());
    EXPECT_EQ(::fcntl(socket.fd(), F_GETFL) & O_NONBLOCK, 0);
}

// Multicast options take the option of the socket's IP version: a byte TTL on IPv4,
// IPV6_MULTICAST_LOOP and hop count on IPv6.
TEST(SocketBaseTest, MulticastOptionsFollowTheIpVersion)
{
    network::ConnectionlessClientSocket v4;
    openUdp4(v4);
    EXPECT_EQ(v4.setU8(SocketBase::U8E::MulticastTTL, 1), ErrorE::Ok);
    unsigned char ttl = 0;
    socklen_t length = sizeof(ttl);
    ASSERT_EQ(::getsockopt(v4.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, &length), 0);
    EXPECT_EQ(ttl, 1);
    EXPECT_EQ(v4.setBool(SocketBase::BoolE::MulticastLoop, false), ErrorE::Ok);
    EXPECT_EQ(intOption(v4.fd(), IPPROTO_IP, IP_MULTICAST_LOOP), 0);

    if (!nettest::ipv6LoopbackAvailable()) {
        GTEST_SKIP() << "IPv6 is not available here: the IPv6 half of this case was not run";
    }
    network::ConnectionlessClientSocket v6;
    ASSERT_EQ(v6.open(IPVerE::IPv6, ComTypeE::Connectionless, IPProtoE::UDP), ErrorE::Ok);
    EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 1);
    EXPECT_EQ(v6.setBool(SocketBase::BoolE::MulticastLoop, false), ErrorE::Ok);
    EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 0);
    EXPECT_EQ(v6.setU8(SocketBase::U8E::MulticastTTL, 3), ErrorE::Ok);
    EXPECT_EQ(intOption(v6.fd(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 3);
}

// Keep-alive switches SO_KEEPALIVE and sets idle, interval and count on a TCP socket.
TEST(SocketBaseTest, KeepAliveSetsAllFourOptions)
{
    network::ConnectionOrientedClientSocket socket;
    ASSERT_EQ(socket.open(IPVerE::IPv4, ComTypeE::ConnectionOriented, IPProtoE::TCP), ErrorE::Ok);
    network::KeepAliveConfig config;
    config.enable = true;
    config.idle = 45;
    config.interval = 7;
    config.count = 4;
    ASSERT_EQ(socket.setKeepAlive(config), ErrorE::Ok);
    EXPECT_EQ(intOption(socket.fd(), SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOption(socket.fd(), IPPROTO_TCP, TCP_KEEPIDLE), 45);
    EXPECT_EQ(intOption(socket.fd(), IPPROTO_TCP, TCP_KEEPINTVL), 7);
    EXPECT_EQ(intOption(socket.fd(), IPPROTO_TCP, TCP_KEEPCNT), 4);

    EXPECT_EQ(socket.setBool(SocketBase::BoolE::NoDelay, true), ErrorE::Ok);
    EXPECT_EQ(intOption(socket.fd(), IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(socket.setBool(SocketBase::BoolE::ReuseAddress, true), ErrorE::Ok);
    EXPECT_EQ(intOption(socket.fd(), SOL_SOCKET, SO_REUSEADDR), 1);
}

// Unknown option enumerators are UnsupportedParam; an option the system refuses is UnknownError
// with the system error recorded.
TEST(SocketBaseTest, OptionFailures)
{
    network::ConnectionlessClientSocket socket;
    openUdp4(socket);
    EXPECT_EQ(socket.setBool(static_cast<SocketBase::BoolE>(9), true), ErrorE::UnsupportedParam);
    EXPECT_EQ(socket.setU8(static_cast<SocketBase::U8E>(1), 1), ErrorE::UnsupportedParam);
    EXPECT_EQ(socket.setU32(static_cast<SocketBase::U32E>(5), 1), ErrorE::UnsupportedParam);
    EXPECT_EQ(socket.setString(static_cast<SocketBase::StringE>(0), "x"), ErrorE::UnsupportedParam);

    // TCP keep-alive timing does not exist for a datagram socket.
    EXPECT_EQ(socket.setU32(SocketBase::U32E::KeepAliveIdle, 10), ErrorE::UnknownError);
    EXPECT_NE(socket.getLastSysError(), 0);
}

// Waiting on a datagram socket: nothing queued is would-block (or a time-out for readReady);
// a queued datagram makes it readable; an event above Any is refused.
TEST(SocketBaseTest, WaitingForReadability)
{
    network::ConnectionlessServerSocket receiver;
    openUdp4(receiver);
    ASSERT_EQ(receiver.bind(NetworkAddress("127.0.0.1", 0)), ErrorE::Ok);
    bool ready = true;
    EXPECT_EQ(receiver.is(network::SockEventE::Readable, ready), ErrorE::OpWouldBlock);
    EXPECT_TRUE(ready) << "ready stays untouched when nothing happened";
    EXPECT_EQ(receiver.waitFor(network::SockEventE::Readable), ErrorE::OpWouldBlock);
    EXPECT_EQ(receiver.readReady(), ErrorE::OperationTimedOut);
    EXPECT_EQ(receiver.available(), 0u);
    EXPECT_EQ(receiver.is(static_cast<network::SockEventE>(3), ready), ErrorE::InvalidParam);
    EXPECT_EQ(receiver.waitFor(static_cast<network::SockEventE>(3)), ErrorE::InvalidParam);

    network::ConnectionlessClientSocket sender;
    openUdp4(sender);
    unsigned char const data[5] = {9, 8, 7, 6, 5};
    unsigned long sent = 0;
    ASSERT_EQ(sender.sendTo(NetworkAddress("127.0.0.1", boundPort(receiver)), data, sizeof(data), sent), ErrorE::Ok);
    // A writable socket is there at once; readability arrives with the datagram.
    ASSERT_EQ(receiver.waitFor(network::SockEventE::Any), ErrorE::Ok);
    ready = false;
    EXPECT_EQ(receiver.is(network::SockEventE::Readable, ready), ErrorE::Ok);
    EXPECT_TRUE(ready);
    EXPECT_EQ(receiver.readReady(), ErrorE::Ok);
    EXPECT_EQ(receiver.available(), 5u);
}

// shutdown() removes the direction's bits; an unknown direction is refused.
TEST(SocketBaseTest, ShutdownClearsDirections)
{
    network::ConnectionlessServerSocket socket;
    openUdp4(socket);
    EXPECT_EQ(socket.shutdown(static_cast<network::SockDirE>(3)), ErrorE::InvalidParam);
    EXPECT_EQ(socket.openDirections(), 3);
    // An unconnected datagram socket: the bits go, the system refuses with ENOTCONN.
    EXPECT_EQ(socket.shutdown(network::SockDirE::Read), ErrorE::UnknownError);
    EXPECT_EQ(socket.getLastSysError(), ENOTCONN);
    EXPECT_EQ(socket.openDirections(), 2);
}

} // namespace
