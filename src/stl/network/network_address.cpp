#include "stl/network/network_address.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/logger.h"
#include "stl/hex.h"

namespace network {

int const _afLUT[2] = {AF_INET, AF_INET6};

namespace {

constexpr char kIPv4EmptyText[] = "0.0.0.0";
constexpr char kIPv6EmptyText[] = "::0";

bool isDecDigit(char c) { return c >= '0' && c <= '9'; }

// Outcome of reading one dotted-decimal field of an IPv4 text.
enum class FieldE {
    Ok,
    Refused,    // no number, a minus sign, or characters left over: fails quietly
    OutOfRange  // 256 or more: fails with the critical line
};

// Decimal reading of one field of at most 3 characters, with the rules of the library's
// unsigned text conversion: blanks and tabs before a '-' refuse the field, otherwise strtoull
// (which skips white space and takes a '+'); every character must be consumed.
FieldE readIPv4Field(char const* field, std::size_t length, unsigned char& value)
{
    char buffer[4];
    std::memcpy(buffer, field, length);
    buffer[length] = '\0';

    std::size_t i = 0;
    while (buffer[i] == ' ' || buffer[i] == '\t') {
        ++i;
    }
    if (buffer[i] == '-') {
        return FieldE::Refused;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long number = std::strtoull(buffer, &end, 10);
    if (end == buffer) {
        return FieldE::Refused;
    }
    if (errno == ERANGE || number >= 256) {
        return FieldE::OutOfRange;
    }
    if (static_cast<std::size_t>(end - buffer) != length) {
        return FieldE::Refused;
    }
    value = static_cast<unsigned char>(number);
    return FieldE::Ok;
}

// Reads the dotted IPv4 tail of an IPv6 text at `p` into 4 bytes; `p` ends after the last
// octet. Logs and returns false when the tail is malformed.
bool readEmbeddedIPv4(char const*& p, unsigned char* out)
{
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (*p != '.') {
                LOG_ERROR("IPv6 parse: IPv4 requires '.' delimiter");
                return false;
            }
            ++p;
        }
        if (!isDecDigit(*p)) {
            LOG_ERROR("IPv6 parse: IPv4 segment does not start with digit");
            return false;
        }
        unsigned value = 0;
        int digits = 0;
        while (isDecDigit(*p)) {
            if (++digits > 3) {
                LOG_ERROR("IPv6 parse: IPv4 octet too long");
                return false;
            }
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (value > 255) {
            LOG_ERROR("IPv6 parse: IPv4 octet out of range");
            return false;
        }
        out[octet] = static_cast<unsigned char>(value);
    }
    return true;
}

// Whether the group starting at `p` (up to the next ':' or the end) holds a '.'.
bool isIPv4Tail(char const* p)
{
    for (; *p != '\0' && *p != ':'; ++p) {
        if (*p == '.') {
            return true;
        }
    }
    return false;
}

// Reads 1 to 4 hex digits at `p` (the caller checked the first); `p` ends after them.
uint16_t readHexGroup(char const*& p)
{
    unsigned value = 0;
    for (int digits = 0; digits < 4 && stl::string::hexToNibble(*p) >= 0; ++digits, ++p) {
        value = (value << 4) | static_cast<unsigned>(stl::string::hexToNibble(*p));
    }
    return static_cast<uint16_t>(value);
}

void putGroup(unsigned char* bytes, std::size_t& count, uint16_t group)
{
    bytes[count++] = static_cast<unsigned char>(group >> 8);
    bytes[count++] = static_cast<unsigned char>(group & 0xff);
}

// Groups after a leading "::": they end the address at byte 15.
bool parseAfterLeadingCompression(char const* p, unsigned char* address)
{
    unsigned char tail[16];
    std::size_t count = 0;
    if (*p == ':') {
        LOG_ERROR("IPv6 parse: multiple '::' not allowed");
        return false;
    }
    for (;;) {
        if (isIPv4Tail(p)) {
            if (count > 12) {
                LOG_ERROR("IPv6 parse: not enough space for embedded IPv4 in left side");
                return false;
            }
            if (!readEmbeddedIPv4(p, tail + count)) {
                return false;
            }
            if (*p != '\0') {
                LOG_ERROR("IPv6 parse: IPv4 tail must end the address");
                return false;
            }
            count += 4;
            break;
        }
        if (stl::string::hexToNibble(*p) < 0) {
            LOG_ERROR("IPv6 parse: empty hextet");
            return false;
        }
        if (count + 2 > sizeof(tail)) {
            LOG_ERROR("IPv6 parse: unexpected trailing characters");
            return false;
        }
        putGroup(tail, count, readHexGroup(p));
        if (*p == '\0') {
            break;
        }
        if (*p != ':') {
            LOG_ERROR("IPv6 parse: expected ':' between hextets");
            return false;
        }
        if (p[1] == '\0') {
            LOG_ERROR("IPv6 parse: trailing ':' is invalid");
            return false;
        }
        if (p[1] == ':') {
            LOG_ERROR("IPv6 parse: multiple '::' not allowed");
            return false;
        }
        ++p;
    }
    std::memcpy(address + 16 - count, tail, count);
    return true;
}

// Groups after a "::" that follows `leftCount` bytes of groups: they end the address at byte 15.
bool parseRightSide(char const* p, std::size_t leftCount, unsigned char* address)
{
    unsigned char tail[16];
    std::size_t count = 0;
    std::size_t const room = 16 - leftCount;
    for (;;) {
        if (isIPv4Tail(p)) {
            if (room - count < 4) {
                LOG_ERROR("IPv6 parse: not enough room for embedded IPv4 on right side");
                return false;
            }
            if (!readEmbeddedIPv4(p, tail + count)) {
                return false;
            }
            if (*p != '\0') {
                LOG_ERROR("IPv6 parse: embedded IPv4 must terminate the address");
                return false;
            }
            count += 4;
            break;
        }
        if (stl::string::hexToNibble(*p) < 0) {
            LOG_ERROR("IPv6 parse: empty hextet on right side");
            return false;
        }
        if (count + 2 > room) {
            LOG_ERROR("IPv6 parse: unexpected trailing characters");
            return false;
        }
        putGroup(tail, count, readHexGroup(p));
        if (*p == '\0') {
            break;
        }
        if (*p != ':') {
            LOG_ERROR("IPv6 parse: expected ':' between right hextets");
            return false;
        }
        if (p[1] == '\0') {
            LOG_ERROR("IPv6 parse: trailing ':' is invalid");
            return false;
        }
        ++p;
    }
    std::memcpy(address + 16 - count, tail, count);
    return true;
}

// RFC 4291 text with at most one "::" and an optional dotted IPv4 tail, into 16 bytes.
bool parseIPv6Text(char const* text, unsigned char* address)
{
    std::memset(address, 0, 16);
    if (text == nullptr || *text == '\0') {
        LOG_ERROR("IPv6 parse: empty input");
        return false;
    }
    char const* p = text;
    if (*p == ':') {
        if (p[1] != ':') {
            LOG_ERROR("IPv6 parse: leading single ':' is invalid");
            return false;
        }
        if (p[2] == '\0') {
            return true;
        }
        return parseAfterLeadingCompression(p + 2, address);
    }

    std::size_t count = 0;
    for (;;) {
        if (isIPv4Tail(p)) {
            if (count > 12) {
                LOG_ERROR("IPv6 parse: not enough space for embedded IPv4 in left side");
                return false;
            }
            if (!readEmbeddedIPv4(p, address + count)) {
                return false;
            }
            if (*p != '\0') {
                LOG_ERROR("IPv6 parse: IPv4 tail must end the address");
                return false;
            }
            count += 4;
            break;
        }
        if (stl::string::hexToNibble(*p) < 0) {
            LOG_ERROR("IPv6 parse: empty hextet");
            return false;
        }
        putGroup(address, count, readHexGroup(p));
        if (*p == '\0') {
            break;
        }
        if (*p != ':') {
            LOG_ERROR("IPv6 parse: expected ':' between hextets");
            return false;
        }
        if (p[1] == ':') {
            if (p[2] == '\0') {
                return true;
            }
            return parseRightSide(p + 2, count, address);
        }
        if (p[1] == '\0') {
            LOG_ERROR("IPv6 parse: trailing ':' is invalid");
            return false;
        }
        if (count == 16) {
            LOG_ERROR("IPv6 parse: unexpected trailing characters");
            return false;
        }
        ++p;
    }
    if (count != 16) {
        LOG_ERROR("IPv6 parse: address must be exactly 16 bytes without compression");
        return false;
    }
    return true;
}

// Canonical RFC 5952 text of 16 bytes into `out` (at least 40 bytes); returns its length.
std::size_t formatIPv6(unsigned char const* bytes, char* out)
{
    uint16_t groups[8];
    bool allZero = true;
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
        allZero = allZero && groups[i] == 0;
    }
    if (allZero) {
        std::memcpy(out, "::", 3);
        return 2;
    }

    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && groups[i] == 0) {
            ++i;
        }
        if (i - start > bestLength) {
            bestStart = start;
            bestLength = i - start;
        }
    }
    if (bestLength < 2) {
        bestStart = -1;
    }

    bool const mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                        groups[5] == 0xffff;
    int const hexGroups = mapped ? 6 : 8;

    std::size_t length = 0;
    auto put = [&](char const* fmt, unsigned value) {
        length += static_cast<std::size_t>(std::snprintf(out + length, 40 - length, fmt, value));
    };
    for (int i = 0; i < hexGroups; ++i) {
        if (i == bestStart) {
            out[length++] = ':';
            out[length++] = ':';
            i += bestLength - 1;
            continue;
        }
        if (length > 0 && out[length - 1] != ':') {
            out[length++] = ':';
        }
        put("%x", groups[i]);
    }
    if (mapped) {
        out[length++] = ':';
        for (int i = 12; i < 16; ++i) {
            put(i == 12 ? "%u" : ".%u", bytes[i]);
        }
    }
    out[length] = '\0';
    return length;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// IPv4

IPv4::IPv4() { reset(); }

IPv4::IPv4(unsigned int netAddr) { set(netAddr); }

IPv4::IPv4(char const* text) { parse(text); }

IPv4::IPv4(stl::String const& text) { parse(text); }

void IPv4::set(uint32_t netAddr)
{
    m_netAddr = netAddr;
    unsigned char bytes[4];
    std::memcpy(bytes, &netAddr, sizeof(bytes));
    int length = std::snprintf(m_ipStr, sizeof(m_ipStr), "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    m_ipStrLen = static_cast<uint64_t>(length);
}

bool IPv4::parse(stl::String const& text) { return parse(text.c_str()); }

bool IPv4::parse(char const* text)
{
    reset();
    if (text == nullptr) {
        LOG_ERROR("IPv4 parse: null text");
        return false;
    }

    // Split at '.'; only the field boundaries are judged here.
    char const* fields[4];
    std::size_t lengths[4];
    std::size_t fieldCount = 0;
    bool badShape = false;
    char const* start = text;
    for (char const* p = text;; ++p) {
        if (*p != '.' && *p != '\0') {
            continue;
        }
        std::size_t length = static_cast<std::size_t>(p - start);
        if (fieldCount == 4 || length == 0 || length > 3) {
            badShape = true;
            break;
        }
        fields[fieldCount] = start;
        lengths[fieldCount] = length;
        ++fieldCount;
        if (*p == '\0') {
            break;
        }
        start = p + 1;
    }
    if (badShape || fieldCount != 4) {
        LOG_CRITICAL("Failed to parse IPv4 address from \"{}\"", text);
        return false;
    }

    unsigned char bytes[4];
    for (std::size_t i = 0; i < 4; ++i) {
        FieldE result = readIPv4Field(fields[i], lengths[i], bytes[i]);
        if (result == FieldE::OutOfRange) {
            LOG_CRITICAL("Failed to parse IPv4 address from \"{}\"", text);
            return false;
        }
        if (result != FieldE::Ok) {
            return false;
        }
    }

    std::memcpy(&m_netAddr, bytes, sizeof(bytes));
    std::size_t length = std::strlen(text);
    std::memcpy(m_ipStr, text, length + 1);
    m_ipStrLen = length;
    return true;
}

void IPv4::reset()
{
    m_netAddr = 0;
    std::memcpy(m_ipStr, kIPv4EmptyText, sizeof(kIPv4EmptyText));
    m_ipStrLen = sizeof(kIPv4EmptyText) - 1;
}

// ---------------------------------------------------------------------------------------------
// IPv6

IPv6::IPv6() { reset(); }

IPv6::IPv6(unsigned char const* netAddr) { set(netAddr); }

void IPv6::set(unsigned char const* netAddr)
{
    if (netAddr == nullptr) {
        LOG_ERROR("IPv6 set: netAddr is null");
        std::memset(m_netAddr, 0, sizeof(m_netAddr));
        m_ipStr[0] = '\0';
        m_ipStrLen = 0;
        return;
    }
    std::memmove(m_netAddr, netAddr, sizeof(m_netAddr));
    m_ipStrLen = formatIPv6(m_netAddr, m_ipStr);
}

bool IPv6::parse(stl::String const& text) { return parse(text.c_str()); }

bool IPv6::parse(char const* text)
{
    unsigned char bytes[kAddrSize];
    if (!parseIPv6Text(text, bytes)) {
        reset();
        return false;
    }
    std::memcpy(m_netAddr, bytes, sizeof(bytes));
    std::size_t length = std::strlen(text);
    if (length > kTextSize - 1) {
        length = kTextSize - 1;
    }
    std::memcpy(m_ipStr, text, length);
    m_ipStr[length] = '\0';
    m_ipStrLen = length;
    return true;
}

void IPv6::reset()
{
    std::memset(m_netAddr, 0, sizeof(m_netAddr));
    std::memcpy(m_ipStr, kIPv6EmptyText, sizeof(kIPv6EmptyText));
    m_ipStrLen = sizeof(kIPv6EmptyText) - 1;
}

// ---------------------------------------------------------------------------------------------
// NetworkAddress

NetworkAddress::NetworkAddress() : m_valid(true) { std::memset(&m_storage, 0, sizeof(m_storage)); }

NetworkAddress::NetworkAddress(char const* ip, uint16_t port) : NetworkAddress() { set(ip, port); }

NetworkAddress::NetworkAddress(stl::String const& ip, uint16_t port) : NetworkAddress() { set(ip, port); }

bool NetworkAddress::set(IPv4 const& ip, uint16_t port)
{
    std::memset(&m_storage, 0, sizeof(m_storage));
    m_storage.v4.sin_family = AF_INET;
    m_storage.v4.sin_port = htons(port);
    m_storage.v4.sin_addr.s_addr = ip.netAddr();
    m_valid = true;
    return true;
}

bool NetworkAddress::set(IPv6 const& ip, uint16_t port)
{
    std::memset(&m_storage, 0, sizeof(m_storage));
    m_storage.v6.sin6_family = AF_INET6;
    m_storage.v6.sin6_port = htons(port);
    std::memcpy(m_storage.v6.sin6_addr.s6_addr, ip.netAddr(), IPv6::kAddrSize);
    m_valid = true;
    return true;
}

bool NetworkAddress::set(stl::String const& ip, uint16_t port) { return set(ip.c_str(), port); }

bool NetworkAddress::set(char const* ip, uint16_t port)
{
    switch (detectIpVersion(ip)) {
    case IPVerE::IPv4: {
        IPv4 value;
        if (!value.parse(ip)) {
            LOG_WARN("Could not parse IPv4 address \"{}\".", ip);
            m_valid = false;
            return false;
        }
        return set(value, port);
    }
    case IPVerE::IPv6: {
        IPv6 value;
        if (!value.parse(ip)) {
            LOG_WARN("Could not parse IPv6 address \"{}\".", ip);
            m_valid = false;
            return false;
        }
        return set(value, port);
    }
    default:
        LOG_WARN("Could not detect IP version for address \"{}\".", ip != nullptr ? ip : "");
        m_valid = false;
        return false;
    }
}

IPVerE NetworkAddress::detectIpVersion(char const* text)
{
    if (text == nullptr || *text == '\0') {
        LOG_ERROR("detectIpVersion: empty string");
        return IPVerE::Unknown;
    }
    std::size_t dots = 0;
    for (char const* p = text; *p != '\0'; ++p) {
        if (*p == ':') {
            return IPVerE::IPv6;
        }
        if (*p == '.') {
            ++dots;
        }
    }
    if (dots == 3) {
        return IPVerE::IPv4;
    }
    if (dots > 0) {
        LOG_ERROR("detectIpVersion: malformed IPv4 candidate");
        return IPVerE::Unknown;
    }
    LOG_ERROR("detectIpVersion: neither ':' nor '.' present");
    return IPVerE::Unknown;
}

IPVerE NetworkAddress::getIPVer() const
{
    switch (m_storage.sa.sa_family) {
    case AF_INET:
        return IPVerE::IPv4;
    case AF_INET6:
        return IPVerE::IPv6;
    default:
        return IPVerE::Unknown;
    }
}

socklen_t NetworkAddress::size() const
{
    switch (getIPVer()) {
    case IPVerE::IPv4:
        return static_cast<socklen_t>(sizeof(sockaddr_in));
    case IPVerE::IPv6:
        return static_cast<socklen_t>(sizeof(sockaddr_in6));
    default:
        return 0;
    }
}

uint16_t NetworkAddress::getPort() const
{
    // sin_port and sin6_port share the same place in both layouts.
    return getIPVer() == IPVerE::Unknown ? 0 : ntohs(m_storage.v4.sin_port);
}

IPv4 NetworkAddress::getAsIPv4() const { return IPv4(getIPv4NetworkAddr()); }

void NetworkAddress::getAsIPv4(IPv4& out) const { out.set(getIPv4NetworkAddr()); }

IPv6 NetworkAddress::getAsIPv6() const { return IPv6(getIPv6NetworkAddr()); }

void NetworkAddress::getAsIPv6(IPv6& out) const { out.set(getIPv6NetworkAddr()); }

uint32_t NetworkAddress::getIPv4NetworkAddr() const { return m_storage.v4.sin_addr.s_addr; }

unsigned char const* NetworkAddress::getIPv6NetworkAddr() const { return m_storage.v6.sin6_addr.s6_addr; }

stl::String NetworkAddress::getIPStr() const
{
    switch (getIPVer()) {
    case IPVerE::IPv4:
        return stl::String(getAsIPv4().ipStr());
    case IPVerE::IPv6:
        return stl::String(getAsIPv6().ipStr());
    default:
        return stl::String();
    }
}

// ---------------------------------------------------------------------------------------------
// Free functions

bool isValidIPv4(char const* text)
{
    in_addr address;
    return text != nullptr && *text != '\0' && inet_pton(AF_INET, text, &address) == 1;
}

bool isValidIPv4(stl::String const& text) { return isValidIPv4(text.c_str()); }

bool isValidIPv6(char const* text)
{
    in6_addr address;
    return text != nullptr && *text != '\0' && inet_pton(AF_INET6, text, &address) == 1;
}

bool isValidIPv6(stl::String const& text) { return isValidIPv6(text.c_str()); }

} // namespace network

namespace stl {
namespace string {

template <>
String toString<network::IPVerE>(network::IPVerE const& value)
{
    switch (value) {
    case network::IPVerE::IPv4:
        return String("IPv4");
    case network::IPVerE::IPv6:
        return String("IPv6");
    default:
        return String("<unknown IP version>");
    }
}

template <>
String toString<network::IPv4>(network::IPv4 const& value)
{
    return String(value.ipStr());
}

template <>
String toString<network::IPv6>(network::IPv6 const& value)
{
    return String(value.ipStr());
}

template <>
String toString<network::NetworkAddress>(network::NetworkAddress const& value)
{
    if (value.getIPVer() == network::IPVerE::Unknown) {
        return String("<unknown address version>");
    }
    return value.getIPStr() + ":" + toString<unsigned int>(value.getPort());
}

} // namespace string
} // namespace stl
