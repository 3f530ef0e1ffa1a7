#pragma once
// The common base of every socket of the network library: one Linux socket descriptor, its
// options, waiting for events and the recording of system errors.
//
// All socket classes share one SocketBase through virtual inheritance. Every outcome is a
// stl::ErrorE; the errno of the last failing system call stays readable for the caller's log:
//
//     network::ConnectionlessServerSocket server;
//     server.open(network::IPVerE::IPv4, network::ComTypeE::Connectionless, network::IPProtoE::UDP);
//     if (server.joinMulticast(group) == stl::ErrorE::UnknownError) {
//         LOG_ERROR("join failed: {}", server.getLastSysError());
//     }
//
// A socket is used by one thread at a time; it has no lock.

#include <cstdint>

#include "stl/error.h"
#include "stl/memory.h"
#include "stl/network/network_address.h"
#include "stl/string.h"

namespace network {

enum class ComTypeE : int {
    ConnectionOriented = 0, // SOCK_STREAM
    Connectionless = 1,     // SOCK_DGRAM
    Raw = 2,                // SOCK_RAW
    None = 3
};

enum class IPProtoE : int {
    TCP = 0,
    UDP = 1,
    RAW = 2,
    None = 3
};

enum class SockDirE : int {
    Read = 0,
    Write = 1,
    Both = 2
};

enum class SockEventE : int {
    Readable = 0,
    Writable = 1,
    Any = 2
};

// System constants indexed by the enumerations above.
extern int const _typeLUT[3];  // SOCK_STREAM, SOCK_DGRAM, SOCK_RAW
extern int const _protoLUT[3]; // IPPROTO_TCP, IPPROTO_UDP, IPPROTO_RAW
extern int const _dirLUT[3];   // SHUT_RD, SHUT_WR, SHUT_RDWR

struct KeepAliveConfig {
    bool enable = false;
    uint32_t idle = 0;     // quiet time before the first probe [s]
    uint32_t interval = 0; // between probes [s]
    uint32_t count = 0;    // unanswered probes before the connection is dropped
};

struct SocketStats {
    uint64_t bytesSent = 0;     // not counted by the library: always 0
    uint64_t bytesReceived = 0; // not counted by the library: always 0
    uint32_t rttMs = 0;         // smoothed round-trip time [ms]
    uint32_t congestionWindow = 0; // [segments]
    bool connected = false;
};

class SocketBase {
public:
    enum class BoolE : int {
        ReuseAddress = 0,
        MulticastLoop = 1,
        NoDelay = 2,
        KeepAlive = 3
    };
    enum class U8E : int {
        MulticastTTL = 0
    };
    enum class U32E : int {
        SendBuffer = 0,
        ReceiveBuffer = 1,
        KeepAliveIdle = 2,
        KeepAliveInterval = 3,
        KeepAliveCount = 4
    };
    // Text options; the library itself handles none.
    enum class StringE : int {
    };

    // Heap cell of the descriptor, so that a descriptor can pass from one socket object to
    // another (an accepted connection).
    struct SocketDataContainer {
        int fd = -1;
    };

    // Not open (descriptor -1).
    SocketBase();
    // Takes the descriptor over; the socket counts as connected.
    explicit SocketBase(stl::UniquePtr<SocketDataContainer> container);
    SocketBase(SocketBase const&) = delete;
    SocketBase& operator=(SocketBase const&) = delete;
    // The source is left without a container: it never closes the descriptor it gave away.
    SocketBase(SocketBase&& other) noexcept;
    // Closes the descriptor this socket held before it takes the other's over.
    SocketBase& operator=(SocketBase&& other) noexcept;
    // Shuts an open descriptor down in both directions and closes it.
    virtual ~SocketBase();

    // Hook for sockets that must say goodbye before closing; nothing calls it here.
    virtual stl::ErrorE preCloseAction();
    // Readable within 10 ms: Ok; nothing: OperationTimedOut.
    virtual stl::ErrorE readReady();
    virtual stl::ErrorE setString(StringE option, stl::String const& value);

    int fd() const;
    bool isOpen() const;
    int getLastSysError() const { return m_lastSysError; }
    stl::ErrorE translateSysError() const;
    static stl::ErrorE translateSysError(int sysError);
    // Records errno (or `sysError`) as the last system error and logs it, naming the failing
    // call by source file and line. 0, EAGAIN and EINPROGRESS are recorded silently.
    void setSysError(char const* file, int line);
    void setSysError(char const* file, int line, int sysError);

    IPVerE ipVersion() const { return m_ipVer; }
    ComTypeE comType() const { return m_comType; }
    IPProtoE protocol() const { return m_proto; }
    // Bits 1 (read) and 2 (write) of the directions not shut down.
    uint8_t openDirections() const { return m_openDirs; }
    NetworkAddress const& address() const { return m_address; }
    bool isBlocking() const { return m_blocking; }
    bool isConnected() const { return m_connected; }

    // Closes the descriptor in every case; a failing close is reported.
    stl::ErrorE close();
    stl::ErrorE shutdown(SockDirE direction);

    // Remembers the address (it names the socket in error lines) and binds it.
    stl::ErrorE bind(NetworkAddress const& address);
    stl::ErrorE blocking(bool on);
    // Fill the storage of `address`; its validity flag is left as it was.
    stl::ErrorE getPeerName(NetworkAddress& address);
    stl::ErrorE getSockName(NetworkAddress& address);

    stl::ErrorE setBool(BoolE option, bool value);
    stl::ErrorE setU8(U8E option, uint8_t value);
    stl::ErrorE setU32(U32E option, uint32_t value);
    stl::ErrorE setKeepAlive(KeepAliveConfig const& config);

    // Ok, or ItemAlreadyExists when this socket is already a member of the group there.
    stl::ErrorE joinMulticast(IPv4 const& group);
    stl::ErrorE joinMulticast(IPv4 const& group, IPv4 const& interfaceAddress);
    stl::ErrorE joinMulticast(IPv6 const& group);

    // One 1 ms look: Ok with `ready` true when the event is there, OpWouldBlock when not,
    // ConnectionReset on an error or hang-up condition.
    stl::ErrorE is(SockEventE event, bool& ready);
    // One 10 ms wait (repeated only when interrupted).
    stl::ErrorE waitFor(SockEventE event);
    stl::ErrorE select();
    stl::ErrorE poll();

    stl::ErrorE getStats(SocketStats& stats);

protected:
    // Not initialised: NotInitialized; descriptor -1: InvalidSocket; else Ok.
    stl::ErrorE requireOpen() const;
    // Socket and address of the same IP version.
    bool sameVersion(NetworkAddress const& address) const { return address.getIPVer() == m_ipVer; }

    static uint8_t const m_dirBitLUT[3];

    stl::UniquePtr<SocketDataContainer> m_container;
    IPVerE m_ipVer = IPVerE::Unknown;
    ComTypeE m_comType = ComTypeE::None;
    IPProtoE m_proto = IPProtoE::None;
    uint8_t m_openDirs = 0;
    int m_lastSysError = 0;
    NetworkAddress m_address;
    bool m_blocking = true;
    bool m_connected = false;

private:
    void takeOver(SocketBase& other);
};

} // namespace network

// Records errno for the failing call on this line.
#define NETWORK_SET_SYS_ERROR() setSysError(__FILE__, __LINE__)
#define NETWORK_SET_SYS_ERROR_NUM(err) setSysError(__FILE__, __LINE__, (err))
