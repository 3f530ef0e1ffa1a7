#include "stl/network/network_interface.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/logger.h"
#include "stl/host_path.h"

namespace {

using network::InterfaceInfo;
using network::IPVerE;
using network::NetworkAddress;

// Collects the lines of the process logger as "level|text" while it lives.
class LogCapture {
public:
    LogCapture() : m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512))
    {
        m_sink->set_pattern("%l|%v");
        logging::getLogger()->sinks().push_back(m_sink);
        logging::getLogger()->set_level(spdlog::level::trace);
    }
    ~LogCapture()
    {
        auto& sinks = logging::getLogger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    }
    bool hasPrefix(std::string const& prefix) const
    {
        for (std::string const& line : m_sink->last_formatted()) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> m_sink;
};

std::string text(NetworkAddress const& address)
{
    return address.getIPVer() == IPVerE::Unknown ? "-" : address.getIPStr().c_str();
}

// A scratch board tree as QELT_HOST_ROOT while it lives, for the kernel's files that the lookup
// reads: the IPv4 route table (/proc/net/route) and the interfaces' hardware addresses.
class ScratchHostRoot {
public:
    ScratchHostRoot()
    {
        char path[] = "/tmp/qelt-netif-XXXXXX";
        EXPECT_NE(::mkdtemp(path), nullptr);
        m_root = path;
        std::filesystem::create_directories(m_root / "proc/net");
        ::setenv(stl::filesystem::kHostRootEnv, m_root.c_str(), 1);
    }
    ~ScratchHostRoot()
    {
        ::unsetenv(stl::filesystem::kHostRootEnv);
        std::filesystem::remove_all(m_root);
    }

    // The table as the kernel writes it: a header line, then one line per route.
    void routes(std::vector<std::string> const& lines)
    {
        std::ofstream table(m_root / "proc/net/route");
        table << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
        for (std::string const& line : lines) {
            table << line << "\n";
        }
    }

    void mac(std::string const& ifName, std::string const& text)
    {
        std::filesystem::create_directories(m_root / "sys/class/net" / ifName);
        std::ofstream(m_root / "sys/class/net" / ifName / "address") << text;
    }

private:
    std::filesystem::path m_root;
};

// An address as the route table writes it: the four bytes in network order, printed as a number of
// this machine in eight hex digits.
std::string tableHex(char const* address)
{
    in_addr parsed{};
    EXPECT_EQ(::inet_pton(AF_INET, address, &parsed), 1) << address;
    char text[9];
    std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(parsed.s_addr));
    return text;
}

// One line of the table: interface, destination, gateway, flags, metric and mask.
std::string route(char const* ifName, char const* destination, char const* gateway, char const* flags, int metric,
                  char const* mask)
{
    return std::string(ifName) + "\t" + tableHex(destination) + "\t" + tableHex(gateway) + "\t" + flags + "\t0\t0\t" +
           std::to_string(metric) + "\t" + tableHex(mask) + "\t0\t0\t0";
}

std::vector<InterfaceInfo> listAll()
{
    stl::Optional<std::vector<InterfaceInfo>> list;
    EXPECT_EQ(network::getInterfaceAddrs(list), stl::ErrorE::Ok);
    EXPECT_TRUE(list.hasValue());
    return list.hasValue() ? *list : std::vector<InterfaceInfo>{};
}

// ---------------------------------------------------------------------------------------------
// This machine: only lo can be relied on.

// The loopback interface appears with its link-layer record and its 127.0.0.1/8 record.
TEST(InterfaceAddrsTest, ListsLoopback)
{
    std::vector<InterfaceInfo> all = listAll();
    bool linkRecord = false;
    bool ipv4Record = false;
    for (InterfaceInfo const& record : all) {
        if (record.name != "lo") {
            continue;
        }
        EXPECT_NE(record.flags & IFF_LOOPBACK, 0u);
        if (record.address.getIPVer() == IPVerE::Unknown) {
            linkRecord = true;
            EXPECT_EQ(record.netmask.getIPVer(), IPVerE::Unknown);
        }
        if (text(record.address) == "127.0.0.1") {
            ipv4Record = true;
            EXPECT_EQ(text(record.netmask), "255.0.0.0");
            EXPECT_EQ(record.address.getPort(), 0u);
        }
    }
    EXPECT_TRUE(linkRecord);
    EXPECT_TRUE(ipv4Record);
}

// Every IPv6 address the kernel lists in /proc/net/if_inet6 has its record, without netmask
// or broadcast.
TEST(InterfaceAddrsTest, AgreesWithKernelIPv6List)
{
    std::ifstream kernel("/proc/net/if_inet6");
    if (!kernel) {
        GTEST_SKIP() << "no IPv6 on this machine";
    }
    std::vector<InterfaceInfo> all = listAll();
    std::string hex, index, prefix, scope, flags, name;
    int checked = 0;
    while (kernel >> hex >> index >> prefix >> scope >> flags >> name) {
        unsigned char bytes[16];
        for (int i = 0; i < 16; ++i) {
            bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        }
        std::string expected = network::IPv6(bytes).ipStr();
        auto found = std::find_if(all.begin(), all.end(), [&](InterfaceInfo const& r) {
            return r.name == name.c_str() && text(r.address) == expected;
        });
        ASSERT_NE(found, all.end()) << name << " " << expected;
        EXPECT_EQ(found->netmask.getIPVer(), IPVerE::Unknown);
        EXPECT_EQ(found->broadcast.getIPVer(), IPVerE::Unknown);
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// A successful query replaces whatever list the optional held.
TEST(InterfaceAddrsTest, ReplacesEarlierList)
{
    InterfaceInfo stale;
    stale.name = "stale0";
    stl::Optional<std::vector<InterfaceInfo>> list = std::vector<InterfaceInfo>{stale};
    ASSERT_EQ(network::getInterfaceAddrs(list), stl::ErrorE::Ok);
    for (InterfaceInfo const& record : *list) {
        EXPECT_NE(record.name, "stale0");
    }
}

// Local addresses leave out loopback interfaces.
TEST(LocalIPAddressesTest, NeverLoopback)
{
    std::vector<NetworkAddress> out{NetworkAddress("203.0.113.9", 1)};
    ASSERT_EQ(network::getLocalIPAddresses(out, IPVerE::Unknown), stl::ErrorE::Ok);
    for (NetworkAddress const& address : out) {
        EXPECT_NE(text(address), "127.0.0.1");
        EXPECT_NE(text(address), "::1");
        EXPECT_NE(text(address), "203.0.113.9");
    }
}

// Looking up lo by name gives its IPv4 address and netmask, and its hardware address as the kernel
// shows it; a machine without a default route has no gateway.
TEST(InterfaceInfoTest, LoopbackByName)
{
    ScratchHostRoot board;
    board.routes({route("lo", "127.0.0.0", "0.0.0.0", "0001", 0, "255.0.0.0")});
    board.mac("lo", "00:00:00:00:00:00\n");
    network::utils::InterfaceInfo info;
    info.gateway = NetworkAddress("192.0.2.1", 0);
    ASSERT_EQ(network::utils::getInterfaceInfo("lo", info), stl::ErrorE::Ok);
    EXPECT_EQ(info.name, "lo");
    EXPECT_EQ(text(info.address), "127.0.0.1");
    EXPECT_EQ(text(info.netmask), "255.0.0.0");
    EXPECT_EQ(info.gateway.getIPVer(), IPVerE::Unknown);
    EXPECT_EQ(info.mac, "00:00:00:00:00:00");
}

// The gateway is that of the machine's IPv4 default route (destination and mask 0, usable, through
// a gateway): the interface's own one where it has one, else the one of the lowest metric. Other
// routes and malformed lines are no default route.
TEST(InterfaceInfoTest, GatewayOfTheDefaultRoute)
{
    struct Case {
        char const* what;
        std::vector<std::string> table; // the lines after the header
        std::string gateway;            // "-": none
    };
    Case const cases[] = {
        {"one default route", {route("eth9", "0.0.0.0", "192.168.7.1", "0003", 100, "0.0.0.0"),
                               route("eth9", "192.168.7.0", "0.0.0.0", "0001", 100, "255.255.255.0")},
         "192.168.7.1"},
        {"the lowest metric", {route("eth9", "0.0.0.0", "192.168.7.1", "0003", 600, "0.0.0.0"),
                               route("wlan9", "0.0.0.0", "10.1.2.254", "0003", 50, "0.0.0.0"),
                               route("eth8", "0.0.0.0", "172.16.0.1", "0003", 100, "0.0.0.0")},
         "10.1.2.254"},
        {"the interface's own default route", {route("eth9", "0.0.0.0", "192.168.7.1", "0003", 10, "0.0.0.0"),
                                               route("lo", "0.0.0.0", "127.0.0.2", "0003", 900, "0.0.0.0")},
         "127.0.0.2"},
        {"no default route", {route("eth9", "192.168.7.0", "0.0.0.0", "0001", 0, "255.255.255.0"),
                              route("eth9", "10.0.0.0", "192.168.7.1", "0003", 0, "255.0.0.0")},
         "-"},
        {"a route that is down", {route("eth9", "0.0.0.0", "192.168.7.1", "0002", 0, "0.0.0.0")}, "-"},
        {"a default route without gateway", {route("ppp9", "0.0.0.0", "0.0.0.0", "0001", 0, "0.0.0.0")}, "-"},
        {"malformed lines", {"eth9\t00000000\tZZ\t0003\t0\t0\t0\t00000000", "eth9 0 1", "",
                             route("eth9", "0.0.0.0", "192.168.7.9", "0003", 5, "0.0.0.0")},
         "192.168.7.9"},
        {"only the header", {}, "-"},
    };
    for (Case const& c : cases) {
        ScratchHostRoot board;
        board.routes(c.table);
        network::utils::InterfaceInfo info;
        ASSERT_EQ(network::utils::getInterfaceInfo("lo", info), stl::ErrorE::Ok) << c.what;
        EXPECT_EQ(text(info.gateway), c.gateway) << c.what;
        EXPECT_EQ(info.gateway.getPort(), 0u) << c.what;
    }
    ScratchHostRoot noTable;
    std::filesystem::remove(std::filesystem::path(stl::filesystem::hostPath("/proc/net/route")));
    network::utils::InterfaceInfo info;
    ASSERT_EQ(network::utils::getInterfaceInfo("lo", info), stl::ErrorE::Ok);
    EXPECT_EQ(info.gateway.getIPVer(), IPVerE::Unknown);
    EXPECT_TRUE(info.mac.empty()) << "no hardware address shown: none";
}

// An unknown name is NotFound and leaves the record as it was.
TEST(InterfaceInfoTest, UnknownNameIsNotFound)
{
    network::utils::InterfaceInfo info;
    info.name = "keep";
    info.address = NetworkAddress("192.0.2.77", 0);
    EXPECT_EQ(network::utils::getInterfaceInfo("no-such-if0", info), stl::ErrorE::NotFound);
    EXPECT_EQ(info.name, "keep");
    EXPECT_EQ(text(info.address), "192.0.2.77");
    EXPECT_EQ(info.netmask.getIPVer(), IPVerE::Unknown);
}

// The names list holds lo and is refilled from empty on every call.
TEST(InterfaceNamesTest, ContainsLoopback)
{
    std::vector<stl::String> names{stl::String("stale0")};
    EXPECT_EQ(network::utils::getInterfaceNames(names), stl::ErrorE::Ok);
    EXPECT_NE(std::find(names.begin(), names.end(), stl::String("lo")), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), stl::String("stale0")), names.end());
}

// An interface that does not exist has no broadcast address: UnknownError with the error line.
TEST(BroadcastAddrTest, UnknownInterface)
{
    LogCapture log;
    stl::Optional<NetworkAddress> out;
    EXPECT_EQ(network::getBroadcastAddr("no-such-if0", out), stl::ErrorE::UnknownError);
    EXPECT_FALSE(out.hasValue());
    EXPECT_TRUE(log.hasPrefix("error|Could not get broadcast address ["));
}

// ---------------------------------------------------------------------------------------------
// A network namespace of the test's own with a known layout: lo with only 127.0.0.1, and a
// veth pair v0 (up; 10.9.0.2/24 and fd01::2/64) and v1 (down, no address).

class KnownLayoutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::unshare(CLONE_NEWNET) != 0) {
            GTEST_SKIP() << "cannot create a network namespace here";
        }
        ASSERT_TRUE(run("ip link set lo up"));
        std::ofstream("/proc/sys/net/ipv6/conf/lo/disable_ipv6") << "1";
        if (!run("ip link add v0 type veth peer name v1")) {
            GTEST_SKIP() << "no veth support";
        }
        ASSERT_TRUE(run("ip link set v0 addrgenmode none && ip link set v1 addrgenmode none"));
        ASSERT_TRUE(run("ip addr add 10.9.0.2/24 brd + dev v0"));
        ASSERT_TRUE(run("ip -6 addr add fd01::2/64 dev v0 nodad"));
        ASSERT_TRUE(run("ip link set v0 up"));
    }

    static bool run(std::string const& command)
    {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    // "name address netmask broadcast [up] [loopback]", "-" for an empty address.
    static std::string describe(InterfaceInfo const& r)
    {
        std::string out = std::string(r.name.c_str()) + " " + text(r.address) + " " + text(r.netmask) + " " +
                          text(r.broadcast);
        if (r.flags & IFF_UP) {
            out += " up";
        }
        if (r.flags & IFF_LOOPBACK) {
            out += " loopback";
        }
        return out;
    }
};

// One record per address entry: a link-layer record per interface, then one per IPv4 and IPv6
// address; IPv4 records carry netmask and broadcast, the others neither.
TEST_F(KnownLayoutTest, OneRecordPerAddressEntry)
{
    std::vector<std::string> got;
    for (InterfaceInfo const& r : listAll()) {
        got.push_back(describe(r));
    }
    // On loopback the system reports the address itself in the broadcast/destination slot.
    for (std::string& line : got) {
        if (line == "lo 127.0.0.1 255.0.0.0 127.0.0.1 up loopback") {
            line = "lo 127.0.0.1 255.0.0.0 - up loopback";
        }
    }
    std::sort(got.begin(), got.end());
    std::vector<std::string> expected = {
        "lo - - - up loopback",
        "lo 127.0.0.1 255.0.0.0 - up loopback",
        "v0 - - - up",
        "v0 10.9.0.2 255.255.255.0 10.9.0.255 up",
        "v0 fd01::2 - - up",
        "v1 - - -",
    };
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// Local addresses: up, not loopback, of the wanted version; Unknown also takes the link-layer
// record's empty address, which passes the filter.
TEST_F(KnownLayoutTest, LocalAddressesByVersion)
{
    std::vector<NetworkAddress> out;
    ASSERT_EQ(network::getLocalIPAddresses(out, IPVerE::IPv4), stl::ErrorE::Ok);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text(out[0]), "10.9.0.2");

    ASSERT_EQ(network::getLocalIPAddresses(out, IPVerE::IPv6), stl::ErrorE::Ok);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text(out[0]), "fd01::2");

    ASSERT_EQ(network::getLocalIPAddresses(out, IPVerE::Unknown), stl::ErrorE::Ok);
    std::vector<std::string> got;
    for (NetworkAddress const& address : out) {
        got.push_back(text(address));
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"-", "10.9.0.2", "fd01::2"}));
}

// A name is listed once per address entry.
TEST_F(KnownLayoutTest, NamesOncePerAddressEntry)
{
    std::vector<stl::String> names;
    ASSERT_EQ(network::utils::getInterfaceNames(names), stl::ErrorE::Ok);
    std::map<std::string, int> count;
    for (stl::String const& name : names) {
        ++count[name.c_str()];
    }
    EXPECT_EQ(count, (std::map<std::string, int>{{"lo", 2}, {"v0", 3}, {"v1", 1}}));
}

// By name: the IPv4 address and netmask of the interface; its IPv6 entry leaves them. The gateway
// comes from the namespace's own route table, once it has a default route.
TEST_F(KnownLayoutTest, InterfaceInfoByName)
{
    network::utils::InterfaceInfo info;
    ASSERT_EQ(network::utils::getInterfaceInfo("v0", info), stl::ErrorE::Ok);
    EXPECT_EQ(info.name, "v0");
    EXPECT_EQ(text(info.address), "10.9.0.2");
    EXPECT_EQ(text(info.netmask), "255.255.255.0");
    EXPECT_EQ(info.gateway.getIPVer(), IPVerE::Unknown) << "no default route in this namespace yet";

    ASSERT_TRUE(run("ip route add default via 10.9.0.1 dev v0"));
    ASSERT_EQ(network::utils::getInterfaceInfo("v0", info), stl::ErrorE::Ok);
    EXPECT_EQ(text(info.gateway), "10.9.0.1");
    ASSERT_EQ(network::utils::getInterfaceInfo("lo", info), stl::ErrorE::Ok);
    EXPECT_EQ(text(info.gateway), "10.9.0.1") << "the machine's default gateway";
}

// An interface with only an IPv6 address: Ok with the name, the address left as it was; the
// netmask is 0.0.0.0 from the link-layer entry, which has none, and the IPv6 entry leaves it.
TEST_F(KnownLayoutTest, InterfaceInfoIPv6Only)
{
    ASSERT_TRUE(run("ip -6 addr add fd02::1/64 dev v1 nodad"));
    network::utils::InterfaceInfo info;
    info.address = NetworkAddress("192.0.2.77", 0);
    ASSERT_EQ(network::utils::getInterfaceInfo("v1", info), stl::ErrorE::Ok);
    EXPECT_EQ(info.name, "v1");
    EXPECT_EQ(text(info.address), "192.0.2.77");
    EXPECT_EQ(text(info.netmask), "0.0.0.0");
}

// The broadcast address of an IPv4 interface, logged in address:port form.
TEST_F(KnownLayoutTest, BroadcastAddress)
{
    LogCapture log;
    stl::Optional<NetworkAddress> out;
    ASSERT_EQ(network::getBroadcastAddr("v0", out), stl::ErrorE::Ok);
    ASSERT_TRUE(out.hasValue());
    EXPECT_EQ(text(*out), "10.9.0.255");
    EXPECT_EQ(out->getPort(), 0u);
    EXPECT_TRUE(log.hasPrefix("info|Broadcast address: 10.9.0.255:0"));
}

// An interface without an IPv4 address has no broadcast address: UnknownError, optional untouched.
TEST_F(KnownLayoutTest, NoBroadcastWithoutIPv4)
{
    LogCapture log;
    stl::Optional<NetworkAddress> out;
    EXPECT_EQ(network::getBroadcastAddr("v1", out), stl::ErrorE::UnknownError);
    EXPECT_FALSE(out.hasValue());
    EXPECT_TRUE(log.hasPrefix("error|Could not get broadcast address ["));
}

} // namespace
