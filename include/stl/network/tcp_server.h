#pragma once
// The listening side of TCP: the listening socket, one accepted session, and a polled server
// skeleton that a subclass completes with handleConnection().
//
//     class EchoServer : public network::TCPServer {
//         void handleConnection(network::Session&& session) override { ... session.socket() ... }
//     };
//     network::ServerSocket listener;
//     EchoServer server;
//     server.setEndpoint(listener);
//     server.begin(network::NetworkAddress("127.0.0.1", 8080));
//     while (running) { server.update(); } // the handler runs on this thread

#include "stl/error.h"
#include "stl/memory.h"
#include "stl/network/network_address.h"
#include "stl/network/socket_common.h"
#include "stl/network/tcp_socket.h"
#include "stl/timer.h"

namespace network {

class Session;

class ServerSocket : public ServerSocketCommon {
public:
    ServerSocket() = default;
    ServerSocket(ServerSocket&& other) noexcept;
    ServerSocket& operator=(ServerSocket&& other) noexcept;
    ~ServerSocket() override = default;

    // One accept(); the connection replaces (and so closes) whatever `session` held.
    // OpWouldBlock on a non-blocking listener without a pending connection.
    stl::ErrorE accept(Session& session);
};

class Session {
public:
    // The session time-out the handler may use [ms].
    static constexpr int64_t kTimeoutMs = 15000;

    // An unopened socket, ready to take an accepted connection.
    Session();
    Session(stl::UniquePtr<ServerClientSocket> socket, NetworkAddress const& remote);
    Session(Session const&) = delete;
    Session& operator=(Session const&) = delete;
    // A moved-from session may only be destroyed or assigned to.
    Session(Session&& other) noexcept = default;
    // Destroys, and so closes, the socket this session held.
    Session& operator=(Session&& other) noexcept = default;
    ~Session() = default;

    ServerClientSocket& socket() { return *m_socket; }
    NetworkAddress const& remoteAddress() const { return m_remote; }
    stl::timer::Countdown& timeout() { return m_timeout; }

private:
    stl::UniquePtr<ServerClientSocket> m_socket;
    NetworkAddress m_remote;
    stl::timer::Countdown m_timeout;
};

class TCPServer {
public:
    // Backlog of the listening socket.
    static constexpr unsigned long kBacklog = 4096;

    TCPServer() = default;
    TCPServer(TCPServer const&) = delete;
    TCPServer& operator=(TCPServer const&) = delete;
    virtual ~TCPServer() = default;

    // The listening socket stays the caller's.
    void setEndpoint(ServerSocket& endpoint) { m_endpoint = &endpoint; }
    ServerSocket* endpoint() const { return m_endpoint; }

    // Opens, binds and listens on the endpoint (it stays blocking; update() polls first).
    stl::ErrorE begin(NetworkAddress const& address);
    // One pass: accepts at most one pending connection and hands it to handleConnection().
    // Always Ok; failures are logged.
    stl::ErrorE update();
    // Nothing is closed: the caller owns the listening socket.
    stl::ErrorE end();

protected:
    // Serves one connection on the calling thread. The base serves nothing: it closes it.
    virtual void handleConnection(Session&& session);

private:
    ServerSocket* m_endpoint = nullptr;
};

} // namespace network
