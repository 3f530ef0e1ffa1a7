#include "private_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qelt::test {

namespace {

bool failed(std::string& error, char const* step)
{
    error = std::string(step) + " failed: " + std::strerror(errno);
    return false;
}

} // namespace

bool enterPrivateNetwork(std::string& error)
{
    if (::unshare(CLONE_NEWNET) != 0) {
        return failed(error, "unshare(CLONE_NEWNET)");
    }
    // The new namespace must show nothing but its own lo.
    struct if_nameindex* interfaces = ::if_nameindex();
    bool onlyLoopback = interfaces != nullptr;
    for (struct if_nameindex* entry = interfaces; entry != nullptr && entry->if_index != 0; ++entry) {
        onlyLoopback = onlyLoopback && std::strcmp(entry->if_name, "lo") == 0;
    }
    if (interfaces != nullptr) {
        ::if_freenameindex(interfaces);
    }
    if (!onlyLoopback) {
        error = "the new namespace shows more than lo";
        return false;
    }
    int const fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failed(error, "socket");
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (!ok) {
        ::close(fd);
        return failed(error, "lo up");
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
    ok = ::ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST;
    ::close(fd);
    return ok || failed(error, "route 224.0.0.0/4 dev lo");
}

} // namespace qelt::test
