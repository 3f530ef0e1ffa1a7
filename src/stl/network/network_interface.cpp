#include "stl/network/network_interface.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/logger.h"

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
    return matched ? stl::ErrorE::Ok : stl::ErrorE::NotFound;
}

} // namespace utils
} // namespace network
