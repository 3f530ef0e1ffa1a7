#include "stl/network/tcp_reachability.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "stl/optional.h"

namespace network {

namespace {

// Closes the probe descriptor on every way out.
class ProbeDescriptor {
public:
    explicit ProbeDescriptor(int fd) : m_fd(fd) {}
    ProbeDescriptor(ProbeDescriptor const&) = delete;
    ProbeDescriptor& operator=(ProbeDescriptor const&) = delete;
    ~ProbeDescriptor()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

stl::ErrorE isReachable(NetworkAddress const& address, uint32_t timeoutMs)
{
    int const family = address.getIPVer() == IPVerE::IPv6 ? AF_INET6 : AF_INET;
    ProbeDescriptor probe(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (probe.get() < 0) {
        return stl::ErrorE::UnknownError;
    }
    int const flags = ::fcntl(probe.get(), F_GETFL, 0);
    if (flags == -1 || ::fcntl(probe.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
        return stl::ErrorE::UnknownError;
    }
    if (::connect(probe.get(), address.sockAddr(), address.size()) == 0) {
        return stl::ErrorE::Ok;
    }
    if (errno == ECONNREFUSED) {
        // A refusal the system reports at once is the same answer as a late one.
        return stl::ErrorE::ConnectionRefused;
    }
    if (errno != EINPROGRESS) {
        return stl::ErrorE::NetworkNotReachable;
    }
    pollfd entry{probe.get(), POLLOUT, 0};
    int const timeout = timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    int const ready = ::poll(&entry, 1, timeout);
    if (ready == 0) {
        return stl::ErrorE::OperationTimedOut;
    }
    if (ready < 0) {
        return stl::ErrorE::NetworkNotReachable;
    }
    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(probe.get(), SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        return stl::ErrorE::NetworkNotReachable;
    }
    if (pending == 0) {
        return stl::ErrorE::Ok;
    }
    return pending == ECONNREFUSED ? stl::ErrorE::ConnectionRefused : stl::ErrorE::NetworkNotReachable;
}

stl::ErrorE isReachable(char const* host, unsigned short port, uint32_t timeoutMs)
{
    stl::Optional<NetworkAddress> resolved;
    if (resolve(host, resolved, IPVerE::Unknown, nullptr) != stl::ErrorE::Ok) {
        return stl::ErrorE::HostNotFound;
    }
    NetworkAddress address = resolved.value();
    if (port != 0) {
        if (address.getIPVer() == IPVerE::IPv6) {
            address.set(address.getAsIPv6(), port);
        } else {
            address.set(address.getAsIPv4(), port);
        }
    }
    return isReachable(address, timeoutMs);
}

} // namespace network
