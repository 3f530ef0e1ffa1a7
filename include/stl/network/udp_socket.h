#pragma once
// Datagram (UDP) sockets.
//
//     network::ConnectionlessClientSocket client;
//     client.open(network::IPVerE::IPv4, network::ComTypeE::Connectionless, network::IPProtoE::UDP);
//     client.setU8(network::SocketBase::U8E::MulticastTTL, 1);
//     unsigned long sent = 0;
//     client.sendTo(network::NetworkAddress("239.255.0.1", 25400), data, length, sent);
//
// A server is the same datagram socket with bind(); receiveFrom() reads one datagram per call.

#include "stl/error.h"
#include "stl/network/network_address.h"
#include "stl/network/socket_base.h"
#include "stl/network/socket_common.h"

namespace network {

class ConnectionlessClientSocketBase : public ClientSocketCommon {
public:
    // Largest length one call takes [bytes].
    static constexpr unsigned long kMaxLength = 2147483647ul;

    ~ConnectionlessClientSocketBase() override = default;

    // One sendto(); OpWouldBlock when a non-blocking socket cannot send now.
    virtual stl::ErrorE sendTo(NetworkAddress const& destination, unsigned char const* data, unsigned long length,
                               unsigned long& sent);
    // One datagram (cut to `length` by the system). An empty datagram gives ConnectionClosed
    // with `received` untouched; nothing waiting on a non-blocking socket gives OpWouldBlock.
    virtual stl::ErrorE receiveFrom(unsigned char* buffer, unsigned long length, NetworkAddress& from,
                                    unsigned long& received);

protected:
    ConnectionlessClientSocketBase() = default;
    ConnectionlessClientSocketBase(ConnectionlessClientSocketBase&&) noexcept = default;
};

class ConnectionlessClientSocket : public virtual ConnectionlessClientSocketBase, public virtual SocketOpenerBase {
public:
    ConnectionlessClientSocket() = default;
    ConnectionlessClientSocket(ConnectionlessClientSocket&& other) noexcept;
    ConnectionlessClientSocket& operator=(ConnectionlessClientSocket&& other) noexcept;
    ~ConnectionlessClientSocket() override = default;
};

class ConnectionlessServerSocket : public ServerSocketCommon, public ConnectionlessClientSocketBase {
public:
    ConnectionlessServerSocket() = default;
    ConnectionlessServerSocket(ConnectionlessServerSocket&& other) noexcept;
    ConnectionlessServerSocket& operator=(ConnectionlessServerSocket&& other) noexcept;
    ~ConnectionlessServerSocket() override = default;
};

} // namespace network
