#include "stl/network/socket_base.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "log/logger.h"

namespace network {

int const _typeLUT[3] = {SOCK_STREAM, SOCK_DGRAM, SOCK_RAW};
int const _protoLUT[3] = {IPPROTO_TCP, IPPROTO_UDP, IPPROTO_RAW};
int const _dirLUT[3] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
uint8_t const SocketBase::m_dirBitLUT[3] = {1, 2, 3};

namespace {

constexpr uint8_t kAllDirections = 3;
constexpr int kIsPollMs = 1;       // look of is() [ms]
constexpr int kWaitForPollMs = 10; // wait of waitFor() and readReady() [ms]
constexpr short kHangUpEvents = POLLERR | POLLHUP | POLLNVAL | POLLRDHUP;

// strerror_r comes in a GNU form (returns the text) and a POSIX form (fills the buffer).
[[maybe_unused]] char const* errorText(char* (*)(int, char*, size_t), int err, char* buffer, size_t size)
{
    return strerror_r(err, buffer, size);
}
[[maybe_unused]] char const* errorText(int (*)(int, char*, size_t), int err, char* buffer, size_t size)
{
    return strerror_r(err, buffer, size) == 0 ? buffer : "Unknown error";
}

bool isNetworkWarning(int err)
{
    switch (err) {
    case EPIPE:
    case ENETDOWN:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        return true;
    default:
        return false;
    }
}

short pollEvents(SockEventE event)
{
    switch (event) {
    case SockEventE::Readable:
        return POLLIN;
    case SockEventE::Writable:
        return POLLOUT;
    default:
        return POLLIN | POLLOUT;
    }
}

bool validEvent(SockEventE event)
{
    return static_cast<int>(event) >= 0 && static_cast<int>(event) <= 2;
}

} // namespace

SocketBase::SocketBase() : m_container(stl::makeUnique<SocketDataContainer>()) {}

SocketBase::SocketBase(stl::UniquePtr<SocketDataContainer> container)
    : m_container(std::move(container)), m_openDirs(kAllDirections), m_connected(true)
{
}

SocketBase::SocketBase(SocketBase&& other) noexcept
{
    takeOver(other);
}

SocketBase& SocketBase::operator=(SocketBase&& other) noexcept
{
    if (this != &other) {
        // Dropping the container alone would leak the descriptor.
        if (isOpen()) {
            close();
        }
        takeOver(other);
    }
    return *this;
}

void SocketBase::takeOver(SocketBase& other)
{
    LOG_INFO("SocketBase move const");
    m_container = std::move(other.m_container);
    m_ipVer = other.m_ipVer;
    m_comType = other.m_comType;
    m_proto = other.m_proto;
    m_openDirs = other.m_openDirs;
    m_lastSysError = other.m_lastSysError;
    m_address = other.m_address;
    m_blocking = other.m_blocking;
    m_connected = other.m_connected;
    other.m_connected = false;
    other.m_openDirs = 0;
}

SocketBase::~SocketBase()
{
    if (isOpen()) {
        // Direct call: an unconnected socket refusing the shutdown is no news at destruction.
        ::shutdown(m_container->fd, SHUT_RDWR);
        close();
    }
}

stl::ErrorE SocketBase::preCloseAction()
{
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::setString(StringE, stl::String const&)
{
    return stl::ErrorE::UnsupportedParam;
}

int SocketBase::fd() const
{
    return m_container ? m_container->fd : -1;
}

bool SocketBase::isOpen() const
{
    return m_container && m_container->fd != -1;
}

stl::ErrorE SocketBase::requireOpen() const
{
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    if (m_container->fd == -1) {
        return stl::ErrorE::InvalidSocket;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::translateSysError() const
{
    return translateSysError(m_lastSysError);
}

stl::ErrorE SocketBase::translateSysError(int sysError)
{
    switch (sysError) {
    case 0:
        return stl::ErrorE::Ok;
    case EINTR:
    case EAGAIN:
        return stl::ErrorE::OpWouldBlock;
    case ENETDOWN:
        return stl::ErrorE::NetworkDown;
    case ENETUNREACH:
        return stl::ErrorE::NetworkNotReachable;
    case ECONNRESET:
        return stl::ErrorE::ConnectionReset;
    case ECONNREFUSED:
        return stl::ErrorE::ConnectionRefused;
    default:
        return stl::ErrorE::UnknownError;
    }
}

void SocketBase::setSysError(char const* file, int line)
{
    setSysError(file, line, errno);
}

void SocketBase::setSysError(char const* file, int line, int sysError)
{
    m_lastSysError = sysError;
    if (sysError == 0 || sysError == EAGAIN || sysError == EINPROGRESS) {
        return;
    }
    char buffer[256];
    char const* text = errorText(&strerror_r, sysError, buffer, sizeof(buffer));
    spdlog::level::level_enum const level = isNetworkWarning(sysError) ? spdlog::level::warn : spdlog::level::err;
    logging::getLogger()->log(spdlog::source_loc{file, line, ""}, level, "[{}] Network error: [{}] {} #{}",
                              stl::string::toString(m_address), sysError, text, line);
}

stl::ErrorE SocketBase::close()
{
    LOG_WARN("Socket closed");
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    int const result = ::close(m_container->fd);
    int const err = errno;
    m_container->fd = -1;
    m_connected = false;
    if (result != 0) {
        NETWORK_SET_SYS_ERROR_NUM(err);
        return translateSysError();
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::shutdown(SockDirE direction)
{
    LOG_WARN("Calling shutdown..");
    int const dir = static_cast<int>(direction);
    if (dir < 0 || dir > 2) {
        return stl::ErrorE::InvalidParam;
    }
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    m_openDirs = static_cast<uint8_t>(m_openDirs & ~m_dirBitLUT[dir]);
    if (::shutdown(m_container->fd, _dirLUT[dir]) != 0) {
        m_connected = false;
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::bind(NetworkAddress const& address)
{
    m_address = address;
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    if (!sameVersion(address)) {
        return stl::ErrorE::InconsistentAddress;
    }
    if (::bind(m_container->fd, address.sockAddr(), address.size()) != 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::blocking(bool on)
{
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    int const flags = ::fcntl(m_container->fd, F_GETFL, 0);
    if (flags == -1) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    int const wanted = on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(m_container->fd, F_SETFL, wanted) == -1) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    m_blocking = on;
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::getPeerName(NetworkAddress& address)
{
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    socklen_t length = NetworkAddress::sizeMax();
    if (::getpeername(m_container->fd, address.sockAddr(), &length) != 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::getSockName(NetworkAddress& address)
{
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    socklen_t length = NetworkAddress::sizeMax();
    if (::getsockname(m_container->fd, address.sockAddr(), &length) != 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::setBool(BoolE option, bool value)
{
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    int const on = value ? 1 : 0;
    int const fd = m_container->fd;
    switch (option) {
    case BoolE::ReuseAddress:
        return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 ? stl::ErrorE::Ok
                                                                                 : stl::ErrorE::UnknownError;
    case BoolE::MulticastLoop: {
        int const result = m_ipVer == IPVerE::IPv6
                               ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &on, sizeof(on))
                               : ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof(on));
        return result == 0 ? stl::ErrorE::Ok : stl::ErrorE::UnknownError;
    }
    case BoolE::NoDelay:
        if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            NETWORK_SET_SYS_ERROR();
            return stl::ErrorE::UnknownError;
        }
        return stl::ErrorE::Ok;
    case BoolE::KeepAlive:
        if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) != 0) {
            NETWORK_SET_SYS_ERROR();
            return stl::ErrorE::UnknownError;
        }
        return stl::ErrorE::Ok;
    }
    return stl::ErrorE::UnsupportedParam;
}

stl::ErrorE SocketBase::setU8(U8E option, uint8_t value)
{
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    if (option != U8E::MulticastTTL) {
        return stl::ErrorE::UnsupportedParam;
    }
    int result = 0;
    if (m_ipVer == IPVerE::IPv6) {
        int const hops = value;
        result = ::setsockopt(m_container->fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops));
    } else {
        unsigned char const ttl = value;
        result = ::setsockopt(m_container->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl));
    }
    return result == 0 ? stl::ErrorE::Ok : stl::ErrorE::UnknownError;
}

stl::ErrorE SocketBase::setU32(U32E option, uint32_t value)
{
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    int level = 0;
    int name = 0;
    switch (option) {
    case U32E::SendBuffer:
        level = SOL_SOCKET;
        name = SO_SNDBUF;
        break;
    case U32E::ReceiveBuffer:
        level = SOL_SOCKET;
        name = SO_RCVBUF;
        break;
    case U32E::KeepAliveIdle:
        level = IPPROTO_TCP;
        name = TCP_KEEPIDLE;
        break;
    case U32E::KeepAliveInterval:
        level = IPPROTO_TCP;
        name = TCP_KEEPINTVL;
        break;
    case U32E::KeepAliveCount:
        level = IPPROTO_TCP;
        name = TCP_KEEPCNT;
        break;
    default:
        return stl::ErrorE::UnsupportedParam;
    }
    int const intValue = static_cast<int>(value);
    if (::setsockopt(m_container->fd, level, name, &intValue, sizeof(intValue)) != 0) {
        NETWORK_SET_SYS_ERROR();
        return stl::ErrorE::UnknownError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::setKeepAlive(KeepAliveConfig const& config)
{
    stl::ErrorE result = setBool(BoolE::KeepAlive, config.enable);
    if (result != stl::ErrorE::Ok || !config.enable) {
        return result;
    }
    result = setU32(U32E::KeepAliveIdle, config.idle);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    result = setU32(U32E::KeepAliveInterval, config.interval);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    return setU32(U32E::KeepAliveCount, config.count);
}

stl::ErrorE SocketBase::joinMulticast(IPv4 const& group)
{
    return joinMulticast(group, IPv4(static_cast<unsigned int>(htonl(INADDR_ANY))));
}

stl::ErrorE SocketBase::joinMulticast(IPv4 const& group, IPv4 const& interfaceAddress)
{
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    ip_mreq request{};
    request.imr_multiaddr.s_addr = group.netAddr();
    request.imr_interface.s_addr = interfaceAddress.netAddr();
    if (::setsockopt(m_container->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
        if (errno == EADDRINUSE) {
            return stl::ErrorE::ItemAlreadyExists;
        }
        NETWORK_SET_SYS_ERROR();
        return stl::ErrorE::UnknownError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::joinMulticast(IPv6 const& group)
{
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    ipv6_mreq request{};
    std::memcpy(&request.ipv6mr_multiaddr, group.netAddr(), IPv6::kAddrSize);
    request.ipv6mr_interface = 0;
    if (::setsockopt(m_container->fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof(request)) != 0) {
        NETWORK_SET_SYS_ERROR();
        return stl::ErrorE::UnknownError;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::is(SockEventE event, bool& ready)
{
    if (!validEvent(event)) {
        return stl::ErrorE::InvalidParam;
    }
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    pollfd entry{m_container->fd, static_cast<short>(pollEvents(event) | POLLRDHUP), 0};
    int const result = ::poll(&entry, 1, kIsPollMs);
    if (result < 0) {
        if (errno == EINTR) {
            ready = false;
            return stl::ErrorE::Ok;
        }
        NETWORK_SET_SYS_ERROR();
        return stl::ErrorE::UnknownError;
    }
    if (result == 0) {
        return stl::ErrorE::OpWouldBlock;
    }
    if ((entry.revents & kHangUpEvents) != 0) {
        errno = ECONNRESET;
        return stl::ErrorE::ConnectionReset;
    }
    ready = (entry.revents & pollEvents(event)) != 0;
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::waitFor(SockEventE event)
{
    if (!validEvent(event)) {
        return stl::ErrorE::InvalidParam;
    }
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    pollfd entry{m_container->fd, static_cast<short>(pollEvents(event) | POLLRDHUP), 0};
    int result = 0;
    do {
        entry.revents = 0;
        result = ::poll(&entry, 1, kWaitForPollMs);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        NETWORK_SET_SYS_ERROR();
        return stl::ErrorE::UnknownError;
    }
    if (result == 0) {
        return stl::ErrorE::OpWouldBlock;
    }
    if ((entry.revents & kHangUpEvents) != 0) {
        errno = ECONNRESET;
        return stl::ErrorE::ConnectionReset;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE SocketBase::readReady()
{
    stl::ErrorE const state = requireOpen();
    if (state != stl::ErrorE::Ok) {
        return state;
    }
    // poll rather than select: descriptors above FD_SETSIZE must not overrun an fd_set.
    // An error or end of stream counts as readable, as select reports it.
    pollfd entry{m_container->fd, POLLIN | POLLPRI, 0};
    int const result = ::poll(&entry, 1, kWaitForPollMs);
    if (result < 0) {
        NETWORK_SET_SYS_ERROR();
        return translateSysError();
    }
    if ((entry.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        return stl::ErrorE::Ok;
    }
    return stl::ErrorE::OperationTimedOut;
}

stl::ErrorE SocketBase::select()
{
    return stl::ErrorE::UnsupportedFunction;
}

stl::ErrorE SocketBase::poll()
{
    return stl::ErrorE::UnsupportedFunction;
}

stl::ErrorE SocketBase::getStats(SocketStats& stats)
{
    if (!m_container) {
        return stl::ErrorE::NotInitialized;
    }
    stats = SocketStats{};
    stats.connected = m_connected;
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(m_container->fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
        stats.rttMs = info.tcpi_rtt / 1000u;
        stats.congestionWindow = info.tcpi_snd_cwnd;
    }
    return stl::ErrorE::Ok;
}

} // namespace network
