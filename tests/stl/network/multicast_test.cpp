// Multicast membership and delivery, inside a network namespace that the test creates: the
// host's lo carries no multicast and no test traffic may reach a real interface.

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "stl/network/udp_socket.h"

namespace {

using network::ComTypeE;
using network::IPProtoE;
using network::IPVerE;
using network::NetworkAddress;
using network::SocketBase;
using stl::ErrorE;

constexpr char kGroup[] = "239.255.0.1";
constexpr uint16_t kPort = 25400; // free to use: the namespace has nothing else
constexpr int kReadAttempts = 300; // 10 ms waits before giving the datagram up

// What the child saw, sent back through a pipe; plain data only.
struct Report {
    char setupError[160];
    int firstJoin;
    int secondJoin;
    int interfaceJoin;
    int nonGroupJoin;
    int nonGroupErrno;
    int sent;
    int received;
    char payload[32];
    unsigned long payloadLength;
};

void setupFailed(Report& report, char const* step)
{
    std::snprintf(report.setupError, sizeof(report.setupError), "%s failed: %s", step, std::strerror(errno));
}

bool routeByCommand()
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        char const* argv[] = {"ip", "route", "add", "224.0.0.0/4", "dev", "lo", nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A namespace of its own with lo up, multicast-capable and routing the multicast range.
bool enterPrivateNetwork(Report& report)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        setupFailed(report, "unshare(CLONE_NEWNET)");
        return false;
    }
    // Guard: the new namespace must hold no interface but its own lo.
    struct if_nameindex* interfaces = ::if_nameindex();
    bool onlyLoopback = interfaces != nullptr;
    for (struct if_nameindex* entry = interfaces; entry != nullptr && entry->if_index != 0; ++entry) {
        onlyLoopback = onlyLoopback && std::strcmp(entry->if_name, "lo") == 0;
    }
    if (interfaces != nullptr) {
        ::if_freenameindex(interfaces);
    }
    if (!onlyLoopback) {
        std::snprintf(report.setupError, sizeof(report.setupError), "the new namespace shows more than lo");
        return false;
    }
    int const fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        setupFailed(report, "socket for ioctl");
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        setupFailed(report, "SIOCGIFFLAGS lo");
        ::close(fd);
        return false;
    }
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        setupFailed(report, "SIOCSIFFLAGS lo up multicast");
        ::close(fd);
        return false;
    }
    rtentry route{};
    auto* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    destination->sin_family = AF_INET;
    ::inet_pton(AF_INET, "224.0.0.0", &destination->sin_addr);
    mask->sin_family = AF_INET;
    ::inet_pton(AF_INET, "240.0.0.0", &mask->sin_addr);
    route.rt_flags = RTF_UP;
    char device[] = "lo";
    route.rt_dev = device;
    bool const routed = ::ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST || routeByCommand();
    ::close(fd);
    if (!routed) {
        setupFailed(report, "route 224.0.0.0/4 dev lo");
        return false;
    }
    return true;
}

// The discovery server's and client's way of using the sockets, inside the namespace.
void runScenario(Report& report)
{
    network::ConnectionlessServerSocket server;
    server.open(IPVerE::IPv4, ComTypeE::Connectionless, IPProtoE::UDP);
    server.setU8(SocketBase::U8E::MulticastTTL, 1);
    server.setBool(SocketBase::BoolE::MulticastLoop, true);
    server.setBool(SocketBase::BoolE::ReuseAddress, true);
    server.bind(NetworkAddress("0.0.0.0", kPort));
    server.blocking(false);
    report.firstJoin = static_cast<int>(server.joinMulticast(network::IPv4(kGroup)));
    report.secondJoin = static_cast<int>(server.joinMulticast(network::IPv4(kGroup)));
    report.interfaceJoin =
        static_cast<int>(server.joinMulticast(network::IPv4(kGroup), network::IPv4("127.0.0.1")));
    report.nonGroupJoin = static_cast<int>(server.joinMulticast(network::IPv4("127.0.0.1")));
    report.nonGroupErrno = server.getLastSysError();

    network::ConnectionlessClientSocket client;
    client.open(IPVerE::IPv4, ComTypeE::Connectionless, IPProtoE::UDP);
    client.setU8(SocketBase::U8E::MulticastTTL, 1);
    client.setBool(SocketBase::BoolE::MulticastLoop, true);
    client.blocking(false);
    unsigned char const announce[] = "announce";
    unsigned long sent = 0;
    report.sent = static_cast<int>(client.sendTo(NetworkAddress(kGroup, kPort), announce, 8, sent));

    report.received = static_cast<int>(ErrorE::OpWouldBlock);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (server.waitFor(network::SockEventE::Readable) != ErrorE::Ok) {
            continue;
        }
        NetworkAddress from;
        unsigned long received = 0;
        unsigned char buffer[sizeof(report.payload)] = {};
        ErrorE const result = server.receiveFrom(buffer, sizeof(buffer) - 1, from, received);
        report.received = static_cast<int>(result);
        if (result == ErrorE::Ok) {
            std::memcpy(report.payload, buffer, received);
            report.payloadLength = received;
        }
        break;
    }
}

// Runs the scenario in a child process inside its own network namespace.
bool runInPrivateNetwork(Report& report, std::string& failure)
{
    int channel[2];
    if (::pipe(channel) != 0) {
        failure = "pipe failed";
        return false;
    }
    pid_t const pid = ::fork();
    if (pid < 0) {
        failure = "fork failed";
        return false;
    }
    if (pid == 0) {
        ::close(channel[0]);
        Report child{};
        if (enterPrivateNetwork(child)) {
            runScenario(child);
        }
        ssize_t const written = ::write(channel[1], &child, sizeof(child));
        ::_exit(written == static_cast<ssize_t>(sizeof(child)) ? 0 : 1);
    }
    ::close(channel[1]);
    std::memset(&report, 0, sizeof(report));
    std::size_t total = 0;
    while (total < sizeof(report)) {
        ssize_t const n = ::read(channel[0], reinterpret_cast<char*>(&report) + total, sizeof(report) - total);
        if (n <= 0) {
            break;
        }
        total += static_cast<std::size_t>(n);
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (total != sizeof(report)) {
        failure = "the namespace child ended without a report";
        return false;
    }
    return true;
}

// Joining a group works once; a second join of the same group on the same interface, by any
// address or by the interface's own address, reports ItemAlreadyExists; a unicast address as
// group is refused with the system error kept; a datagram sent to the group with loopback on
// reaches the member.
TEST(MulticastTest, MembershipAndDeliveryInPrivateNamespace)
{
    Report report{};
    std::string failure;
    ASSERT_TRUE(runInPrivateNetwork(report, failure)) << failure;
    if (report.setupError[0] != '\0') {
        GTEST_SKIP() << "Multicast needs a private network namespace with a multicast lo, which could not be "
                        "made here: "
                     << report.setupError;
    }
    EXPECT_EQ(static_cast<ErrorE>(report.firstJoin), ErrorE::Ok);
    EXPECT_EQ(static_cast<ErrorE>(report.secondJoin), ErrorE::ItemAlreadyExists);
    EXPECT_EQ(static_cast<ErrorE>(report.interfaceJoin), ErrorE::ItemAlreadyExists);
    EXPECT_EQ(static_cast<ErrorE>(report.nonGroupJoin), ErrorE::UnknownError);
    EXPECT_EQ(report.nonGroupErrno, EINVAL);
    EXPECT_EQ(static_cast<ErrorE>(report.sent), ErrorE::Ok);
    ASSERT_EQ(static_cast<ErrorE>(report.received), ErrorE::Ok);
    EXPECT_EQ(std::string(report.payload, report.payloadLength), "announce");
}

} // namespace
