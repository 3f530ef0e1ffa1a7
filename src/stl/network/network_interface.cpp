#include "stl/network/network_interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "log/logger.h"
#include "stl/host_path.h"

namespace network {

namespace {

// Interface addresses arrive as raw socket addresses; these keep their bytes (port 0).
NetworkAddress fromIPv4(sockaddr const* address)
{
    NetworkAddress result;
    auto const* sin = reinterpret_cast<sockaddr_in const*>(address);
    result.set(IPv4(static_cast<unsigned int>(sin->sin_addr.s_addr)), 0);
    return result;
}

NetworkAddress fromIPv6(sockaddr const* address)
{
    NetworkAddress result;
    auto const* sin6 = reinterpret_cast<sockaddr_in6 const*>(address);
    result.set(IPv6(sin6->sin6_addr.s6_addr), 0);
    return result;
}

bool isFamily(sockaddr const* address, int family) { return address != nullptr && address->sa_family == family; }

// A field of the kernel's route table: eight hex digits of an address in network byte order, read
// as a number of this machine (the kernel prints it so), or a short hex number.
bool hexField(std::string const& text, unsigned long& out)
{
    if (text.empty() || text.size() > 8) {
        return false;
    }
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 16);
    return end != nullptr && *end == '\0';
}

// The IPv4 default route the station sends through: of the usable default routes through a
// gateway in the kernel's table (/proc/net/route), one through `ifName` if there is one, else the
// one of the lowest metric. False where the table holds no default route.
bool defaultGateway(char const* ifName, NetworkAddress& gateway)
{
    std::ifstream table(stl::filesystem::hostPath("/proc/net/route"));
    std::string line;
    if (!std::getline(table, line)) {
        return false; // no table, or not even its header
    }
    bool found = false;
    bool foundOwn = false;
    unsigned long bestMetric = 0;
    unsigned long bestGateway = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, via, flags, references, use, metric, mask;
        if (!(fields >> name >> destination >> via >> flags >> references >> use >> metric >> mask)) {
            continue;
        }
        unsigned long destinationValue = 0, viaValue = 0, flagsValue = 0, maskValue = 0;
        if (!hexField(destination, destinationValue) || !hexField(via, viaValue) || !hexField(flags, flagsValue) ||
            !hexField(mask, maskValue)) {
            continue;
        }
        char* end = nullptr;
        unsigned long const metricValue = std::strtoul(metric.c_str(), &end, 10);
        if (end == nullptr || *end != '\0' || destinationValue != 0 || maskValue != 0 || viaValue == 0 ||
            (flagsValue & (RTF_UP | RTF_GATEWAY)) != (RTF_UP | RTF_GATEWAY)) {
            continue;
        }
        bool const own = name == ifName;
        if (!found || (own && !foundOwn) || (own == foundOwn && metricValue < bestMetric)) {
            found = true;
            foundOwn = own;
            bestMetric = metricValue;
            bestGateway = viaValue;
        }
    }
    if (found) {
        gateway.set(IPv4(static_cast<unsigned int>(bestGateway)), 0);
    }
    return found;
}

// The hardware address the kernel shows for the interface (/sys/class/net/<name>/address), e.g.
// "02:42:ac:11:00:02"; empty where it shows none.
stl::String hardwareAddress(char const* ifName)
{
    std::string const name(ifName);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return stl::String();
    }
    std::ifstream file(stl::filesystem::hostPath("/sys/class/net/" + name + "/address"));
    std::string text;
    std::getline(file, text);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return stl::String(text.c_str());
}

} // namespace

stl::ErrorE getInterfaceAddrs(stl::Optional<std::vector<InterfaceInfo>>& out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_ERROR("Could not get interface addresses [{}]", errno);
        return stl::ErrorE::UnknownError;
    }

    std::vector<InterfaceInfo> records;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        InterfaceInfo record;
        record.name = stl::String(entry->ifa_name != nullptr ? entry->ifa_name : "");
        record.flags = entry->ifa_flags;
        if (entry->ifa_addr->sa_family == AF_INET) {
            record.address = fromIPv4(entry->ifa_addr);
            // ifa_broadaddr and ifa_dstaddr share one slot.
            if (isFamily(entry->ifa_broadaddr, AF_INET)) {
                record.broadcast = fromIPv4(entry->ifa_broadaddr);
            } else {
                LOG_DEBUG("Null IPv4 broadcast address returned");
            }
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            record.address = fromIPv6(entry->ifa_addr);
        }
        if (isFamily(entry->ifa_netmask, AF_INET)) {
            record.netmask = fromIPv4(entry->ifa_netmask);
        }
        records.push_back(std::move(record));
    }
    freeifaddrs(list);

    out = std::move(records);
    return stl::ErrorE::Ok;
}

stl::ErrorE getLocalIPAddresses(std::vector<NetworkAddress>& out, IPVerE version)
{
    stl::Optional<std::vector<InterfaceInfo>> list;
    stl::ErrorE result = getInterfaceAddrs(list);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    out.clear();
    for (InterfaceInfo const& record : *list) {
        if ((record.flags & IFF_UP) == 0 || (record.flags & IFF_LOOPBACK) != 0 || !record.address.isValid()) {
            continue;
        }
        if (version != IPVerE::Unknown && record.address.getIPVer() != version) {
            continue;
        }
        out.push_back(record.address);
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE getBroadcastAddr(stl::String const& ifName, stl::Optional<NetworkAddress>& out)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LOG_ERROR("Could not create socket for ioctl [{}]", errno);
        return stl::ErrorE::UnknownError;
    }

    ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::strncpy(request.ifr_name, ifName.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFBRDADDR, &request) != 0) {
        LOG_ERROR("Could not get broadcast address [{}]", errno);
        ::close(fd);
        return stl::ErrorE::UnknownError;
    }

    NetworkAddress address = fromIPv4(&request.ifr_broadaddr);
    out = address;
    LOG_INFO("Broadcast address: {}", stl::string::toString(address));
    ::close(fd);
    return stl::ErrorE::Ok;
}

namespace utils {

stl::ErrorE getInterfaceNames(std::vector<stl::String>& out)
{
    out.clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return stl::ErrorE::Ok;
    }
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr != nullptr && entry->ifa_name != nullptr) {
            out.emplace_back(entry->ifa_name);
        }
    }
    freeifaddrs(list);
    return stl::ErrorE::Ok;
}

stl::ErrorE getInterfaceInfo(stl::String const& ifName, InterfaceInfo& out)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0 || list == nullptr) {
        return stl::ErrorE::NotFound;
    }

    bool matched = false;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        char const* name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        LOG_DEBUG("Checking interface: {}", name);
        if (entry->ifa_addr == nullptr) {
            LOG_DEBUG("No address found");
            continue;
        }
        if (std::strcmp(name, ifName.c_str()) != 0) {
            continue;
        }
        matched = true;
        out.name = ifName;
        if (entry->ifa_addr->sa_family == AF_INET) {
            NetworkAddress address = fromIPv4(entry->ifa_addr);
            LOG_DEBUG("Found address: {}", address.getIPStr());
            out.address = address;
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            LOG_DEBUG("Found address: {}", fromIPv6(entry->ifa_addr).getIPStr());
        }
        if (entry->ifa_netmask == nullptr) {
            out.netmask = NetworkAddress("0.0.0.0", 0);
        } else if (entry->ifa_netmask->sa_family == AF_INET) {
            out.netmask = fromIPv4(entry->ifa_netmask);
        }
    }
    freeifaddrs(list);
    if (!matched) {
        return stl::ErrorE::NotFound;
    }
    NetworkAddress gateway;
    defaultGateway(ifName.c_str(), gateway);
    out.gateway = gateway;
    out.mac = hardwareAddress(ifName.c_str());
    return stl::ErrorE::Ok;
}

} // namespace utils
} // namespace network
