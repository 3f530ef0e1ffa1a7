#pragma once
// Stream (TCP) sockets: the client that connects, and one connection accepted by a listener.
//
//     network::ConnectionOrientedClientSocket client;
//     client.open(network::IPVerE::IPv4, network::ComTypeE::ConnectionOriented, network::IPProtoE::TCP);
//     if (client.connect(network::NetworkAddress("127.0.0.1", 8080)) == stl::ErrorE::Ok) {
//         unsigned long sent = 0;
//         client.send(data, length, sent); // one send(): a short count is possible
//     }

#include <cstdint>

#include "stl/error.h"
#include "stl/memory.h"
#include "stl/network/network_address.h"
#include "stl/network/socket_base.h"
#include "stl/network/socket_common.h"
#include "stl/timer.h"

namespace network {

class ConnectionOrientedClientSocketBase : public ClientSocketCommon {
public:
    // Largest length one call takes [bytes].
    static constexpr unsigned long kMaxLength = 2147483647ul;

    ~ConnectionOrientedClientSocketBase() override = default;

    // One send() without flags; any failure but OpWouldBlock clears the connected flag.
    virtual stl::ErrorE send(unsigned char const* data, unsigned long length, unsigned long& sent);
    // One recv(); the peer's close gives ConnectionClosed with `received` 0.
    virtual stl::ErrorE receive(unsigned char* buffer, unsigned long length, unsigned long& received);

protected:
    ConnectionOrientedClientSocketBase() = default;
    ConnectionOrientedClientSocketBase(ConnectionOrientedClientSocketBase&&) noexcept = default;
};

class ConnectionOrientedClientSocket : public virtual ConnectionOrientedClientSocketBase, public SocketOpenerBase {
public:
    // How long a non-blocking connect may stay in progress [ms].
    static constexpr int64_t kConnectTimeoutMs = 30000;

    ConnectionOrientedClientSocket();
    ConnectionOrientedClientSocket(ConnectionOrientedClientSocket&& other) noexcept;
    ConnectionOrientedClientSocket& operator=(ConnectionOrientedClientSocket&& other) noexcept;
    ~ConnectionOrientedClientSocket() override = default;

    // Hook for sockets that must do more once connected; nothing calls it here.
    virtual stl::ErrorE postConnectAction();

    // A non-blocking socket waits up to the connect time-out; a connection still in progress
    // then gives OperationTimedOut.
    stl::ErrorE connect(IPv4 const& address, uint16_t port);
    stl::ErrorE connect(IPv6 const& address, uint16_t port);
    // Remembers the address (it then names the socket in error lines).
    stl::ErrorE connect(NetworkAddress const& address);
    // An IP literal directly; a host name through getaddrinfo, trying each answer in turn.
    stl::ErrorE connect(char const* host, uint16_t port);

private:
    stl::ErrorE connectSockAddr(NetworkAddress const& target, stl::String const& peerText, bool bracketed);

    stl::timer::Countdown m_connectTimeout;
};

class ServerClientSocket : public virtual ConnectionOrientedClientSocketBase {
public:
    // Not open; the slot a session holds before a connection is accepted into it.
    ServerClientSocket();
    // Takes over an accepted descriptor; the socket starts connected.
    explicit ServerClientSocket(stl::UniquePtr<SocketDataContainer> container);
    ServerClientSocket(ServerClientSocket&& other) noexcept;
    ServerClientSocket& operator=(ServerClientSocket&& other) noexcept;
    ~ServerClientSocket() override = default;

    // Hook for sockets that must do more once accepted (a TLS handshake); nothing calls it here.
    virtual stl::ErrorE postAcceptAction();
};

} // namespace network
