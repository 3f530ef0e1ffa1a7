#include "stl/network/network_interface.h"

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

// Looking up lo by name gives its IPv4 address and netmask.
TEST(InterfaceInfoTest, LoopbackByName)
{
    network::utils::InterfaceInfo info;
    ASSERT_EQ(network::utils::getInterfaceInfo("lo", info), stl::ErrorE::Ok);
    EXPECT_EQ(info.name, "lo");
    EXPECT_EQ(text(info.address), "127.0.0.1");
    EXPECT_EQ(text(info.netmask), "255.0.0.0");
    EXPECT_EQ(info.gateway.getIPVer(), IPVerE::Unknown);
    EXPECT_TRUE(info.mac.empty());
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

// By name: the IPv4 address and netmask of the interface; its IPv6 entry leaves them.
TEST_F(KnownLayoutTest, InterfaceInfoByName)
{
    network::utils::InterfaceInfo info;
    ASSERT_EQ(network::utils::getInterfaceInfo("v0", info), stl::ErrorE::Ok);
    EXPECT_EQ(info.name, "v0");
    EXPECT_EQ(text(info.address), "10.9.0.2");
    EXPECT_EQ(text(info.netmask), "255.255.255.0");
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
