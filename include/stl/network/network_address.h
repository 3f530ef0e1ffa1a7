#pragma once
// IP addresses with their text forms, socket addresses and name resolution.
//
// All three value types are fixed-size and never allocate, so they can be copied freely into
// records and containers. A NetworkAddress holds its address in the layout the Linux socket
// calls take: pass sockAddr() and size() to bind, sendto, connect and friends.
//
//     network::NetworkAddress addr("192.168.1.5", 80);
//     if (addr.getIPVer() == network::IPVerE::IPv4) { ... addr.getIPStr() ... }

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "stl/error.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace network {

enum class IPVerE : int {
    IPv4 = 0,
    IPv6 = 1,
    Unknown = 2
};

// Address family of each IP version, indexed by IPVerE (AF_INET, AF_INET6).
extern int const _afLUT[2];

class IPv4 {
public:
    IPv4();
    // Address in network byte order (first octet at the lowest address).
    explicit IPv4(unsigned int netAddr);
    // Dotted-decimal text; an invalid text leaves the empty value 0.0.0.0.
    IPv4(char const* text);
    IPv4(stl::String const& text);
    IPv4(IPv4 const& other) = default;
    IPv4(IPv4&& other) = default;
    IPv4& operator=(IPv4 const& other) = default;
    IPv4& operator=(IPv4&& other) = default;

    // Stores the network-order address and writes its canonical dotted text.
    void set(uint32_t netAddr);
    // On success keeps the text exactly as written; on failure resets to the empty value.
    bool parse(char const* text);
    bool parse(stl::String const& text);
    void reset();

    uint32_t netAddr() const { return m_netAddr; }
    char const* ipStr() const { return m_ipStr; }
    uint64_t ipStrLen() const { return m_ipStrLen; }

    static constexpr std::size_t kTextSize = 16; // text buffer incl. terminator [bytes]

private:
    uint32_t m_netAddr;
    char m_ipStr[kTextSize];
    uint64_t m_ipStrLen;
};

class IPv6 {
public:
    IPv6();
    // 16 bytes in network byte order.
    explicit IPv6(unsigned char const* netAddr);
    IPv6(IPv6 const& other) = default;
    IPv6(IPv6&& other) = default;
    IPv6& operator=(IPv6 const& other) = default;
    IPv6& operator=(IPv6&& other) = default;

    // Stores the 16 bytes and writes the canonical (RFC 5952) text.
    void set(unsigned char const* netAddr);
    // On success keeps the text as written (cut to 39 characters); on failure resets.
    bool parse(char const* text);
    bool parse(stl::String const& text);
    void reset();

    unsigned char const* netAddr() const { return m_netAddr; }
    char const* ipStr() const { return m_ipStr; }
    uint64_t ipStrLen() const { return m_ipStrLen; }

    static constexpr std::size_t kAddrSize = 16; // [bytes]
    static constexpr std::size_t kTextSize = 40; // text buffer incl. terminator [bytes]

private:
    unsigned char m_netAddr[kAddrSize];
    char m_ipStr[kTextSize];
    uint64_t m_ipStrLen;
};

class NetworkAddress {
public:
    // Family 0 (version Unknown), valid flag set.
    NetworkAddress();
    // From an IP literal; host names are not resolved here (see network::resolve).
    NetworkAddress(char const* ip, uint16_t port);
    NetworkAddress(stl::String const& ip, uint16_t port);
    NetworkAddress(NetworkAddress const& other) = default;
    NetworkAddress(NetworkAddress&& other) = default;
    NetworkAddress& operator=(NetworkAddress const& other) = default;
    NetworkAddress& operator=(NetworkAddress&& other) = default;

    bool set(IPv4 const& ip, uint16_t port);
    bool set(IPv6 const& ip, uint16_t port);
    // A failure only clears the valid flag; the stored address stays as it was.
    bool set(char const* ip, uint16_t port);
    bool set(stl::String const& ip, uint16_t port);

    // Judges only the separators: any ':' is IPv6, exactly three '.' is IPv4.
    static IPVerE detectIpVersion(char const* text);

    IPVerE getIPVer() const;
    // Length of the used storage for the socket calls: 16 (IPv4), 28 (IPv6), 0 (none).
    socklen_t size() const;
    static socklen_t sizeMax() { return static_cast<socklen_t>(sizeof(Storage)); }
    sockaddr* sockAddr() { return &m_storage.sa; }
    sockaddr const* sockAddr() const { return &m_storage.sa; }

    // Host byte order; 0 when the version is Unknown.
    uint16_t getPort() const;

    // These read the address bytes whatever the family; ask getIPVer() first.
    IPv4 getAsIPv4() const;
    void getAsIPv4(IPv4& out) const;
    IPv6 getAsIPv6() const;
    void getAsIPv6(IPv6& out) const;
    uint32_t getIPv4NetworkAddr() const;
    unsigned char const* getIPv6NetworkAddr() const;

    // Canonical text of the stored address; "" when the version is Unknown.
    stl::String getIPStr() const;

    // False after a set() from text that failed.
    bool isValid() const { return m_valid; }

private:
    union Storage {
        sockaddr sa;
        sockaddr_in v4;
        sockaddr_in6 v6;
        unsigned char raw[28];
    };
    static_assert(sizeof(sockaddr_in6) == 28, "Linux sockaddr_in6 layout expected");

    Storage m_storage;
    bool m_valid;
};

// Host name or IP literal to socket addresses (port 0). A literal is answered without any
// lookup. `out` gets the first address of the wanted version (IPv4 unless IPv6 is wanted),
// else the first of the other; `all`, when given, receives every answer, the wanted version
// first. InvalidParam for an empty host, HostNotFound when nothing usable was found; `out`
// is left as it was on failure.
stl::ErrorE resolve(char const* host, stl::Optional<NetworkAddress>& out, IPVerE wanted,
                    std::vector<NetworkAddress>* all = nullptr);
stl::ErrorE resolve(stl::String const& host, stl::Optional<NetworkAddress>& out, IPVerE wanted,
                    std::vector<NetworkAddress>* all = nullptr);

// Whether the system's inet_pton accepts the text; null or empty is false.
bool isValidIPv4(char const* text);
bool isValidIPv4(stl::String const& text);
bool isValidIPv6(char const* text);
bool isValidIPv6(stl::String const& text);

} // namespace network

namespace stl {
namespace string {

// "IPv4", "IPv6", "<unknown IP version>".
template <>
String toString<network::IPVerE>(network::IPVerE const& value);
template <>
String toString<network::IPv4>(network::IPv4 const& value);
template <>
String toString<network::IPv6>(network::IPv6 const& value);
// "<ip>:<port>" (IPv6 not bracketed); "<unknown address version>" for version Unknown.
template <>
String toString<network::NetworkAddress>(network::NetworkAddress const& value);

} // namespace string
} // namespace stl
