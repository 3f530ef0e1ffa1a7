#include "stl/network/tcp_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/logger.h"
#include "stl/assert.h"

namespace network {

namespace {

constexpr int kConnectStepMs = 1000; // one wait for writability while connecting [ms]

} // namespace

stl::ErrorE ConnectionOrientedClientSocketBase::send(unsigned char const* data, unsigned long length,
                                                     unsigned long& sent)
{
    STL_ASSERT(data != nullptr);
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    if (length > kMaxLength) {
        return stl::ErrorE::InvalidParam;
    }
    if (m_container->fd == -1) {
        return stl::ErrorE::InvalidSocket;
    }
    ssize_t const count = ::send(m_container->fd, data, length, 0);
    // Nothing to send is done at once: a zero count is then no failure.
    if (count > 0 || (count == 0 && length == 0)) {
        sent = static_cast<unsigned long>(count);
        return stl::ErrorE::Ok;
    }
    sent = 0;
    NETWORK_SET_SYS_ERROR();
    stl::ErrorE const result = translateSysError();
    if (result != stl::ErrorE::OpWouldBlock && result != stl::ErrorE::Ok) {
        m_connected = false;
    }
    return result;
}

stl::ErrorE ConnectionOrientedClientSocketBase::receive(unsigned char* buffer, unsigned long length,
                                                        unsigned long& received)
{
    STL_ASSERT(buffer != nullptr);
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    if (length > kMaxLength) {
        return stl::ErrorE::InvalidParam;
    }
    if (m_container->fd == -1) {
        return stl::ErrorE::InvalidSocket;
    }
    ssize_t const count = ::recv(m_container->fd, buffer, length, 0);
    if (count > 0) {
        received = static_cast<unsigned long>(count);
        return stl::ErrorE::Ok;
    }
    if (count == 0) {
        received = 0;
        m_connected = false;
        return stl::ErrorE::ConnectionClosed;
    }
    NETWORK_SET_SYS_ERROR();
    stl::ErrorE const result = translateSysError();
    if (result != stl::ErrorE::OpWouldBlock && result != stl::ErrorE::Ok) {
        m_connected = false;
    }
    return result;
}

ConnectionOrientedClientSocket::ConnectionOrientedClientSocket()
    : m_connectTimeout(stl::time::Millis(kConnectTimeoutMs))
{
}

ConnectionOrientedClientSocket::ConnectionOrientedClientSocket(ConnectionOrientedClientSocket&& other) noexcept
    : SocketBase(std::move(other)), m_connectTimeout(other.m_connectTimeout)
{
}

ConnectionOrientedClientSocket& ConnectionOrientedClientSocket::operator=(
    ConnectionOrientedClientSocket&& other) noexcept
{
    SocketBase::operator=(std::move(other));
    m_connectTimeout = other.m_connectTimeout;
    return *this;
}

stl::ErrorE ConnectionOrientedClientSocket::postConnectAction()
{
    return stl::ErrorE::Ok;
}

stl::ErrorE ConnectionOrientedClientSocket::connect(IPv4 const& address, uint16_t port)
{
    NetworkAddress target;
    target.set(address, port);
    return connectSockAddr(target, stl::String(address.ipStr()), false);
}

stl::ErrorE ConnectionOrientedClientSocket::connect(IPv6 const& address, uint16_t port)
{
    NetworkAddress target;
    target.set(address, port);
    return connectSockAddr(target, stl::String(address.ipStr()), true);
}

stl::ErrorE ConnectionOrientedClientSocket::connect(NetworkAddress const& address)
{
    m_address = address;
    switch (address.getIPVer()) {
    case IPVerE::IPv4:
        return connect(address.getAsIPv4(), address.getPort());
    case IPVerE::IPv6:
        return connect(address.getAsIPv6(), address.getPort());
    default:
        return stl::ErrorE::InvalidParam;
    }
}

stl::ErrorE ConnectionOrientedClientSocket::connectSockAddr(NetworkAddress const& target,
                                                            stl::String const& peerText, bool bracketed)
{
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    m_connected = false;
    int const fd = m_container->fd;
    int const result = ::connect(fd, target.sockAddr(), target.size());
    int const err = errno;
    m_connectTimeout.reset();
    if (result == 0) {
        if (bracketed) {
            LOG_INFO("Connected to [{}]:{}", peerText, target.getPort());
        } else {
            LOG_INFO("Connected to {}:{}", peerText, target.getPort());
        }
        m_connected = true;
        return stl::ErrorE::Ok;
    }
    if (err != EINPROGRESS) {
        NETWORK_SET_SYS_ERROR_NUM(err);
        return translateSysError();
    }

    bool writable = false;
    while (!writable) {
        // poll rather than select: descriptors above FD_SETSIZE must not overrun an fd_set.
        pollfd entry{fd, POLLOUT, 0};
        int const ready = ::poll(&entry, 1, kConnectStepMs);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            NETWORK_SET_SYS_ERROR();
            return translateSysError();
        }
        if (ready > 0) {
            writable = true;
        } else if (!m_connectTimeout.isRunning()) {
            break;
        }
    }
    if (!writable) {
        // Still in progress when the time-out passed: no connection, whatever SO_ERROR says.
        NETWORK_SET_SYS_ERROR_NUM(ETIMEDOUT);
        return stl::ErrorE::OperationTimedOut;
    }

    int pending = 0;
    socklen_t length = sizeof(pending);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    if (pending != 0) {
        NETWORK_SET_SYS_ERROR_NUM(pending);
        return translateSysError();
    }
    LOG_DEBUG("Connected to {}:{}", peerText, target.getPort());
    m_connected = true;
    return stl::ErrorE::Ok;
}

stl::ErrorE ConnectionOrientedClientSocket::connect(char const* host, uint16_t port)
{
    if (host == nullptr || host[0] == '\0') {
        return stl::ErrorE::InvalidParam;
    }
    IPVerE const literal = NetworkAddress::detectIpVersion(host);
    if (literal == IPVerE::IPv4 || literal == IPVerE::IPv6) {
        NetworkAddress address;
        if (address.set(host, port)) {
            return connect(address);
        }
    }

    addrinfo hints{};
    hints.ai_family = m_ipVer == IPVerE::IPv4 ? AF_INET : (m_ipVer == IPVerE::IPv6 ? AF_INET6 : AF_UNSPEC);
    int const typeIndex = static_cast<int>(m_comType);
    int const protoIndex = static_cast<int>(m_proto);
    hints.ai_socktype = typeIndex >= 0 && typeIndex <= 2 ? _typeLUT[typeIndex] : 0;
    hints.ai_protocol = protoIndex >= 0 && protoIndex <= 2 ? _protoLUT[protoIndex] : 0;
    stl::String const service = stl::string::toString<unsigned int>(port);
    addrinfo* answers = nullptr;
    int const lookup = ::getaddrinfo(host, service.c_str(), &hints, &answers);
    if (lookup != 0) {
        LOG_ERROR("DNS resolution failed for \"{}\": {}", host, ::gai_strerror(lookup));
        return stl::ErrorE::HostNotFound;
    }
    if (answers == nullptr) {
        return stl::ErrorE::HostNotFound;
    }

    stl::ErrorE result = stl::ErrorE::HostNotFound;
    for (addrinfo* answer = answers; answer != nullptr; answer = answer->ai_next) {
        if (answer->ai_family != AF_INET && answer->ai_family != AF_INET6) {
            continue;
        }
        if (answer->ai_addrlen > NetworkAddress::sizeMax()) {
            continue;
        }
        NetworkAddress address;
        std::memcpy(address.sockAddr(), answer->ai_addr, answer->ai_addrlen);
        if (answer->ai_family == AF_INET) {
            LOG_DEBUG("Trying to connect to {} (IPv4: {})", host, address.getIPStr());
        } else {
            LOG_DEBUG("Trying to connect to {} (IPv6: {})", host, address.getIPStr());
        }
        result = connect(address);
        if (result == stl::ErrorE::Ok) {
            break;
        }
    }
    ::freeaddrinfo(answers);
    return result;
}

ServerClientSocket::ServerClientSocket() = default;

ServerClientSocket::ServerClientSocket(stl::UniquePtr<SocketDataContainer> container)
    : SocketBase(std::move(container))
{
    LOG_DEBUG("ServerClientSocket SocketContainerT const");
}

ServerClientSocket::ServerClientSocket(ServerClientSocket&& other) noexcept : SocketBase(std::move(other)) {}

ServerClientSocket& ServerClientSocket::operator=(ServerClientSocket&& other) noexcept
{
    SocketBase::operator=(std::move(other));
    return *this;
}

stl::ErrorE ServerClientSocket::postAcceptAction()
{
    return stl::ErrorE::Ok;
}

} // namespace network
