// Discovery confined to the interface QELT_DISCOVERY_INTERFACE names, and a station that never
// dials its own listener. The test's own network namespace holds loopback and one end of a veth
// pair (10.66.0.1/24); the other end (10.66.0.2/24) lives in a second namespace the test makes,
// from which a thread sends as another machine of the site would.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "private_network.h"
#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/discovery/discovery_packet.h"
#include "qelt/coordination/discovery/qelt_discovery_client.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/device/device_group_config.h"
#include "shell_command.h"
#include "test_clock.h"
#include "wait_until.h"

namespace {

using namespace qelt::coordination;
using namespace qelt::coordination::discovery;
using nlohmann::json;

constexpr char kNear[] = "10.66.0.1"; // this namespace's end of the veth pair
constexpr char kFar[] = "10.66.0.2";  // the other namespace's end

std::vector<uint8_t> packetOf(std::string const& serial, int websocketPort = 25433)
{
    return encodePacket(packetText({{"device", {{"serial_number", serial}}}, {"websocket_port", websocketPort}}));
}

// One datagram from `source` to `destination`:25400 in the calling thread's namespace.
bool sendFrom(std::string const& source, std::string const& destination, std::vector<uint8_t> const& bytes)
{
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDiscoveryPort);
    ::inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
    bool const ok = ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0 &&
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
            static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

// The addresses the sender's announce lists.
std::vector<std::string> announcedAddresses()
{
    std::vector<std::string> ips;
    for (json const& entry : QELTDiscoveryClient::networkInterfaces()) {
        ips.push_back(entry.at("ip").get<std::string>());
    }
    return ips;
}

class DiscoveryInterface : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each case sets the confinement it means; one inherited from the shell that runs the
        // tests (the run script exports QELT_DISCOVERY_INTERFACE=127.0.0.1) must not decide it.
        ::unsetenv("QELT_DISCOVERY_INTERFACE");
        std::string why;
        if (!qelt::test::enterPrivateNetwork(why)) {
            GTEST_SKIP() << why;
        }
        m_netns = "qelt-disc-" + std::to_string(::getpid());
        qelt::test::ShellResult const made = qelt::test::runShell(
            "ip netns add " + m_netns + " && ip link add qva type veth peer name qvb && ip link set qvb netns " +
            m_netns + " && ip addr add " + kNear + "/24 dev qva && ip link set qva up && ip -n " + m_netns +
            " addr add " + kFar + "/24 dev qvb && ip -n " + m_netns + " link set qvb up && ip -n " + m_netns +
            " link set lo up");
        ASSERT_EQ(made.status, 0) << made.text();
    }

    void TearDown() override
    {
        QELTDiscoveryServer::instance().stop();
        ::unsetenv("QELT_DISCOVERY_INTERFACE");
        if (!m_netns.empty()) {
            qelt::test::runShell("ip netns del " + m_netns);
        }
    }

    // A datagram sent from the other namespace, as another machine on the veth link.
    void sendFromFar(std::vector<uint8_t> const& bytes)
    {
        bool sent = false;
        std::thread sender([&] {
            int const ns = ::open(("/run/netns/" + m_netns).c_str(), O_RDONLY | O_CLOEXEC);
            sent = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0 && sendFrom(kFar, kNear, bytes);
            if (ns >= 0) {
                ::close(ns);
            }
        });
        sender.join();
        ASSERT_TRUE(sent);
    }

    void startListener(char const* confinedTo)
    {
        ::setenv("QELT_DISCOVERY_INTERFACE", confinedTo, 1);
        ASSERT_TRUE(QELTDiscoveryServer::instance().start());
        ASSERT_TRUE(qelt::test::waitUntil([this] { return m_log.has("Discovery server started."); })) << m_log.text();
    }

    static bool heard(char const* serial)
    {
        return QELTDiscoveryServer::instance().table().count(serial) == 1;
    }

    qelt::test::TestClock m_clock;
    qelt::test::LogCapture m_log{spdlog::level::debug};
    std::string m_netns;
};

} // namespace

// Confined to loopback, the listener hears packets that arrive on loopback and drops those that
// arrive on the veth link; confined to the veth address it is the other way round.
TEST_F(DiscoveryInterface, ListenerHearsOnlyItsInterface)
{
    startListener("127.0.0.1");
    sendFromFar(packetOf("FAR"));
    ASSERT_TRUE(sendFrom("127.0.0.5", "127.0.0.1", packetOf("NEAR")));
    ASSERT_TRUE(qelt::test::waitUntil([] { return heard("NEAR"); })) << m_log.text();
    ASSERT_TRUE(qelt::test::waitUntil([this] { return m_log.has("arrived on another interface"); }))
        << m_log.text();
    EXPECT_FALSE(heard("FAR"));
    EXPECT_EQ(QELTDiscoveryServer::instance().messagesReceived(), 1u);
    QELTDiscoveryServer::instance().stop();

    m_log.clear();
    startListener(kNear);
    ASSERT_TRUE(sendFrom("127.0.0.6", "127.0.0.1", packetOf("NEAR")));
    sendFromFar(packetOf("FAR"));
    ASSERT_TRUE(qelt::test::waitUntil([] { return heard("FAR"); })) << m_log.text();
    EXPECT_FALSE(heard("NEAR"));
}

// The announce lists the confined interface's address alone (loopback included when it is the
// one named); without a confinement every usable interface but loopback.
TEST_F(DiscoveryInterface, AnnounceListsOnlyItsInterface)
{
    EXPECT_EQ(announcedAddresses(), std::vector<std::string>{kNear});
    ::setenv("QELT_DISCOVERY_INTERFACE", "127.0.0.1", 1);
    EXPECT_EQ(announcedAddresses(), std::vector<std::string>{"127.0.0.1"});
    ::setenv("QELT_DISCOVERY_INTERFACE", kNear, 1);
    EXPECT_EQ(announcedAddresses(), std::vector<std::string>{kNear});
}

// The interface may be named as well as given by its address; a value that names nothing of this
// machine confines discovery to nothing, with one error line however often it is read, rather
// than widening it to every interface.
TEST_F(DiscoveryInterface, InterfaceByNameOrRefused)
{
    struct Case {
        char const* value;
        std::vector<std::string> announced;
    };
    std::vector<Case> const cases = {
        {"qva", {kNear}},
        {"lo", {"127.0.0.1"}},
        {"eth9", {}},       // no such interface here
        {"10.66.0.1x", {}}, // neither an address nor a name
    };
    for (Case const& c : cases) {
        ::setenv("QELT_DISCOVERY_INTERFACE", c.value, 1);
        EXPECT_EQ(announcedAddresses(), c.announced) << c.value;
        EXPECT_EQ(announcedAddresses(), c.announced) << c.value;
    }
    for (char const* refused : {"eth9", "10.66.0.1x"}) {
        EXPECT_EQ(m_log.count(std::string("error QELT_DISCOVERY_INTERFACE \"") + refused + "\" is neither"), 1u)
            << m_log.text();
    }

    // A listener confined by name hears its interface alone; one refused hears nothing.
    startListener("qva");
    ASSERT_TRUE(sendFrom("127.0.0.7", "127.0.0.1", packetOf("NEAR")));
    sendFromFar(packetOf("FAR"));
    ASSERT_TRUE(qelt::test::waitUntil([] { return heard("FAR"); })) << m_log.text();
    EXPECT_FALSE(heard("NEAR"));
    QELTDiscoveryServer::instance().stop();

    m_log.clear();
    startListener("eth9");
    sendFromFar(packetOf("FAR-2"));
    ASSERT_TRUE(sendFrom("127.0.0.8", "127.0.0.1", packetOf("NEAR-2")));
    ASSERT_TRUE(qelt::test::waitUntil([this] { return m_log.count("arrived on another interface") >= 2; }))
        << m_log.text();
    EXPECT_TRUE(QELTDiscoveryServer::instance().table().empty());
}

// A station heard at one of this machine's addresses with the port of the own listener is the
// own station, whatever serial number it gives: it is not dialled. Another machine's address,
// or another port of this machine (a second station process), is.
TEST_F(DiscoveryInterface, NeverDialsItsOwnListener)
{
    class Transport : public qelt::test::RecordingTransport {
    public:
        uint16_t listenerPort() const override { return 25433; }
    };
    auto const hear = [this](char const* serial, char const* ip, int port) {
        m_clock.advance(stl::time::Sec(2)); // past the listener's per-address rate limit
        std::vector<uint8_t> const packet = packetOf(serial, port);
        ASSERT_TRUE(QELTDiscoveryServer::instance().processDatagram(packet.data(), packet.size(),
                                                                    network::NetworkAddress(ip, 40000)));
    };
    hear("ME", "10.66.0.3", 25433);
    hear("COPY-OF-ME", kNear, 25433);
    hear("SECOND-PROCESS", kNear, 25500);
    hear("NEIGHBOUR", kFar, 25433);

    qelt::test::GroupKey const key = qelt::test::groupKey(21);
    Transport wire;
    StationCoordinationService service;
    ASSERT_TRUE(service.authenticator().loadKeyFromString(qelt::test::str(key.privatePem)));
    service.setStationId("ME");
    qelt::DeviceGroupConfig group;
    group.discovery_enabled.set(true);
    service.initialize(group);
    service.setTransport(&wire);
    service.dialDiscoveredPeers();
    std::vector<std::string> dialled;
    for (auto const& sent : wire.sent()) {
        if (sent.kind == "dial") {
            dialled.push_back(sent.target);
        }
    }
    // In serial-number order: NEIGHBOUR, SECOND-PROCESS.
    EXPECT_EQ(dialled, (std::vector<std::string>{std::string(kFar) + ":25433", std::string(kNear) + ":25500"}));
}
