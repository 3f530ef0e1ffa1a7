#pragma once
// Helpers of the socket tests: a capture of the process logger's lines, loopback addresses and
// a probe whether IPv6 loopback works here.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/logger.h"
#include "stl/network/network_address.h"
#include "support/log_capture.h"

namespace nettest {

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Collects every line of the process logger while it lives.
class LogCapture {
public:
    LogCapture() : m_capture(spdlog::level::trace) {}
    LogCapture(LogCapture const&) = delete;
    LogCapture& operator=(LogCapture const&) = delete;

    std::vector<LogLine> lines() const
    {
        std::vector<LogLine> out;
        for (auto& entry : m_capture.entries()) {
            out.push_back({entry.level, std::move(entry.message)});
        }
        return out;
    }
    void clear() { m_capture.clear(); }
    // Lines that contain `part`, at `level`.
    std::size_t count(spdlog::level::level_enum level, std::string const& part) const
    {
        std::size_t n = 0;
        for (auto const& line : lines()) {
            if (line.level == level && line.text.find(part) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    // Lines that contain `part`, at any level.
    std::size_t count(std::string const& part) const
    {
        std::size_t n = 0;
        for (auto const& line : lines()) {
            if (line.text.find(part) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    std::string dump() const
    {
        std::string all;
        for (auto const& line : lines()) {
            all += std::to_string(static_cast<int>(line.level)) + " " + line.text + "\n";
        }
        return all;
    }

private:
    qelt::test::LogCapture m_capture;
};

// Whether a socket can bind ::1 here (IPv6 loopback configured and enabled).
inline bool ipv6LoopbackAvailable()
{
    int const fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool const ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// A loopback TCP port on which nothing listens: bound once to learn a free number, then released.
inline uint16_t closedLoopbackPort(int family = AF_INET)
{
    int const fd = ::socket(family, SOCK_STREAM, 0);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    }
    ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    ::close(fd);
    return family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// Whether `fd` still names an open descriptor.
inline bool descriptorOpen(int fd)
{
    return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

} // namespace nettest
