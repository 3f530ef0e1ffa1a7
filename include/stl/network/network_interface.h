#pragma once
// The host's network interfaces and their addresses, asked from the system afresh on each call.

#include <cstdint>
#include <vector>

#include "stl/error.h"
#include "stl/network/network_address.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace network {

// One entry of the system's interface-address list (an interface has one per address:
// link layer, each IPv4, each IPv6). Missing addresses keep the empty NetworkAddress.
struct InterfaceInfo {
    stl::String name;
    NetworkAddress address;
    NetworkAddress netmask;
    NetworkAddress broadcast;
    uint32_t flags = 0; // IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, IFF_MULTICAST, ...
};

// Replaces the list in `out` with the current one; on failure `out` is left as it was.
stl::ErrorE getInterfaceAddrs(stl::Optional<std::vector<InterfaceInfo>>& out);

// Addresses of the entries that are up and not loopback, of `version` (Unknown: any).
stl::ErrorE getLocalIPAddresses(std::vector<NetworkAddress>& out, IPVerE version);

// IPv4 broadcast address of one interface (SIOCGIFBRDADDR).
stl::ErrorE getBroadcastAddr(stl::String const& ifName, stl::Optional<NetworkAddress>& out);

namespace utils {

// Details of one interface looked up by name. gateway: the IPv4 default gateway the machine sends
// through (its default route through this interface if it has one, else the one of the lowest
// metric), empty where there is no default route; mac: the interface's hardware address as the
// kernel writes it ("02:42:ac:11:00:02"), empty where it has none. Both are read from the kernel's
// files (/proc/net/route, /sys/class/net) under the host root.
struct InterfaceInfo {
    NetworkAddress address;
    NetworkAddress netmask;
    stl::String name;
    NetworkAddress gateway;
    stl::String mac;
};

// One name per address entry, so a name may appear several times. Always Ok.
stl::ErrorE getInterfaceNames(std::vector<stl::String>& out);

// NotFound when no entry has that (case-sensitive) name; the last matching IPv4 entry wins.
stl::ErrorE getInterfaceInfo(stl::String const& ifName, InterfaceInfo& out);

} // namespace utils
} // namespace network
