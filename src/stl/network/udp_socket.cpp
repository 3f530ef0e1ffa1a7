#include "stl/network/udp_socket.h"

#include <sys/socket.h>

#include <utility>

#include "stl/assert.h"

namespace network {

stl::ErrorE ConnectionlessClientSocketBase::sendTo(NetworkAddress const& destination, unsigned char const* data,
                                                   unsigned long length, unsigned long& sent)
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
    ssize_t const count = ::sendto(m_container->fd, data, length, 0, destination.sockAddr(), destination.size());
    // Nothing to send is done at once: a zero count is then no failure.
    if (count > 0 || (count == 0 && length == 0)) {
        sent = static_cast<unsigned long>(count);
        return stl::ErrorE::Ok;
    }
    sent = 0;
    NETWORK_SET_SYS_ERROR();
    return translateSysError();
}

stl::ErrorE ConnectionlessClientSocketBase::receiveFrom(unsigned char* buffer, unsigned long length,
                                                        NetworkAddress& from, unsigned long& received)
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
    socklen_t fromLength = NetworkAddress::sizeMax();
    ssize_t const count = ::recvfrom(m_container->fd, buffer, length, 0, from.sockAddr(), &fromLength);
    if (count > 0) {
        received = static_cast<unsigned long>(count);
        return stl::ErrorE::Ok;
    }
    if (count == 0) {
        return stl::ErrorE::ConnectionClosed;
    }
    received = 0;
    NETWORK_SET_SYS_ERROR();
    return translateSysError();
}

ConnectionlessClientSocket::ConnectionlessClientSocket(ConnectionlessClientSocket&& other) noexcept
    : SocketBase(std::move(other))
{
}

ConnectionlessClientSocket& ConnectionlessClientSocket::operator=(ConnectionlessClientSocket&& other) noexcept
{
    SocketBase::operator=(std::move(other));
    return *this;
}

ConnectionlessServerSocket::ConnectionlessServerSocket(ConnectionlessServerSocket&& other) noexcept
    : SocketBase(std::move(other))
{
}

ConnectionlessServerSocket& ConnectionlessServerSocket::operator=(ConnectionlessServerSocket&& other) noexcept
{
    SocketBase::operator=(std::move(other));
    return *this;
}

} // namespace network
