#include <netdb.h>

#include <cstring>

#include "log/logger.h"
#include "stl/network/network_address.h"

namespace network {

stl::ErrorE resolve(stl::String const& host, stl::Optional<NetworkAddress>& out, IPVerE wanted,
                    std::vector<NetworkAddress>* all)
{
    return resolve(host.c_str(), out, wanted, all);
}

stl::ErrorE resolve(char const* host, stl::Optional<NetworkAddress>& out, IPVerE wanted,
                    std::vector<NetworkAddress>* all)
{
    if (host == nullptr || *host == '\0') {
        return stl::ErrorE::InvalidParam;
    }

    // An IP literal needs no lookup, so it also works on a machine without DNS.
    IPVerE literal = NetworkAddress::detectIpVersion(host);
    if (literal == IPVerE::IPv4 || literal == IPVerE::IPv6) {
        NetworkAddress address;
        if (address.set(host, 0)) {
            out = address;
            if (all != nullptr) {
                all->push_back(address);
            }
            return stl::ErrorE::Ok;
        }
    }

    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = wanted == IPVerE::IPv4 ? AF_INET : wanted == IPVerE::IPv6 ? AF_INET6 : AF_UNSPEC;

    addrinfo* answers = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &answers);
    if (rc != 0) {
        LOG_ERROR("DNS resolution failed for \"{}\": {}", host, gai_strerror(rc));
        return stl::ErrorE::HostNotFound;
    }
    if (answers == nullptr) {
        return stl::ErrorE::HostNotFound;
    }

    std::vector<NetworkAddress> v4;
    std::vector<NetworkAddress> v6;
    for (addrinfo* entry = answers; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addr == nullptr) {
            continue;
        }
        NetworkAddress address;
        if (entry->ai_family == AF_INET) {
            auto const* sin = reinterpret_cast<sockaddr_in const*>(entry->ai_addr);
            address.set(IPv4(static_cast<unsigned int>(sin->sin_addr.s_addr)), 0);
            v4.push_back(address);
        } else if (entry->ai_family == AF_INET6) {
            auto const* sin6 = reinterpret_cast<sockaddr_in6 const*>(entry->ai_addr);
            address.set(IPv6(sin6->sin6_addr.s6_addr), 0);
            v6.push_back(address);
        }
    }
    freeaddrinfo(answers);

    bool const v6First = wanted == IPVerE::IPv6;
    std::vector<NetworkAddress> const& first = v6First ? v6 : v4;
    std::vector<NetworkAddress> const& second = v6First ? v4 : v6;
    if (all != nullptr) {
        all->insert(all->end(), first.begin(), first.end());
        all->insert(all->end(), second.begin(), second.end());
    }
    if (!first.empty()) {
        out = first.front();
    } else if (!second.empty()) {
        out = second.front();
    } else {
        return stl::ErrorE::HostNotFound;
    }
    return stl::ErrorE::Ok;
}

} // namespace network
