#pragma once
// TCP reachability probe: a non-blocking connect that waits at most the given time.
// Ok when the peer accepts, ConnectionRefused, OperationTimedOut when nothing answered within
// the time-out, NetworkNotReachable for any other failure. Nothing is logged.

#include <cstdint>

#include "stl/error.h"
#include "stl/network/network_address.h"

namespace network {

stl::ErrorE isReachable(NetworkAddress const& address, uint32_t timeoutMs);
// The host is resolved first (any failure: HostNotFound); a port other than 0 is used instead
// of the resolved one.
stl::ErrorE isReachable(char const* host, unsigned short port, uint32_t timeoutMs);

} // namespace network
