#pragma once
// The three intermediate bases of the socket family: the one that opens a descriptor, the
// common base of client sockets and the common base of listening sockets.

#include "stl/error.h"
#include "stl/network/socket_base.h"

namespace network {

class SocketOpenerBase : public virtual SocketBase {
public:
    ~SocketOpenerBase() override = default;

    // Hook for sockets that prepare a fresh descriptor further; the last step of open().
    virtual stl::ErrorE postOpenAction();

    // Closes an open descriptor first; the new one is blocking.
    stl::ErrorE open(IPVerE version, ComTypeE type, IPProtoE protocol);

protected:
    SocketOpenerBase() = default;
    SocketOpenerBase(SocketOpenerBase&&) noexcept = default;
};

class ClientSocketCommon : public virtual SocketBase {
public:
    ~ClientSocketCommon() override = default;

    // Bytes waiting to be read; 0 when that cannot be asked.
    unsigned long available();

protected:
    ClientSocketCommon() = default;
    ClientSocketCommon(ClientSocketCommon&&) noexcept = default;
};

class ServerSocketCommon : public virtual SocketOpenerBase {
public:
    // Largest backlog listen() takes.
    static constexpr unsigned long kMaxBacklog = 4096;

    ~ServerSocketCommon() override = default;

    stl::ErrorE listen(unsigned long backlog);

protected:
    ServerSocketCommon() = default;
    ServerSocketCommon(ServerSocketCommon&&) noexcept = default;
};

} // namespace network
