#include "qelt/http/station_http_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/logger.h"

namespace qelt::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;
constexpr int64_t kStopCheckMs = 100;          // a long wait looks at the server's stop this often [ms]
constexpr int64_t kLingerMs = 1000;            // unread bytes drained after a last answer, at most [ms]
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kTrimAfterBytes = 256 * 1024; // a request this large gives its memory back

thread_local bool t_closeAfterAnswer = false;

int64_t msSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void numericName(sockaddr_storage const& address, socklen_t length, std::string& ip, int& port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr const*>(&address), length, host, sizeof host, service, sizeof service,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(service);
    }
}

} // namespace

// One connection's stream: reads ahead into a buffer that lives as long as the connection (so a
// pipelined request is not lost), and bounds each request by its deadline.
class StationHttpServer::ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(StationHttpServer& server, int sock) : m_server(server), m_sock(sock)
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            numericName(address, length, m_remoteIp, m_remotePort);
        }
        m_readTimeoutMs = static_cast<int64_t>(server.read_timeout_sec_) * 1000 + server.read_timeout_usec_ / 1000;
        m_writeTimeoutMs = static_cast<int64_t>(server.write_timeout_sec_) * 1000 + server.write_timeout_usec_ / 1000;
    }

    bool hasBuffered() const { return m_offset < m_size; }
    std::string const& remoteIp() const { return m_remoteIp; }

    void beginRequest()
    {
        m_deadline = Clock::now() + std::chrono::milliseconds(kRequestDeadlineMs);
        m_requestBytes = 0;
    }
    std::size_t requestBytes() const { return m_requestBytes; }

    bool is_readable() const override
    {
        return hasBuffered() || const_cast<ConnectionStream*>(this)->waitForBytes();
    }

    bool is_writable() const override
    {
        pollfd out {m_sock, POLLOUT, 0};
        int const ready = ::poll(&out, 1, static_cast<int>(m_writeTimeoutMs));
        return ready > 0 && (out.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }

    ssize_t read(char* ptr, size_t size) override
    {
        if (!hasBuffered()) {
            if (!waitForBytes()) {
                return -1;
            }
            ssize_t const n = ::recv(m_sock, m_buffer, sizeof m_buffer, 0);
            if (n <= 0) {
                return n;
            }
            m_offset = 0;
            m_size = static_cast<std::size_t>(n);
        }
        std::size_t const taken = std::min(size, m_size - m_offset);
        std::memcpy(ptr, m_buffer + m_offset, taken);
        m_offset += taken;
        m_requestBytes += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(char const* ptr, size_t size) override
    {
        if (!is_writable()) {
            return -1;
        }
        return ::send(m_sock, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_remoteIp;
        port = m_remotePort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getsockname(m_sock, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            numericName(address, length, ip, port);
        }
    }

    socket_t socket() const override { return m_sock; }

private:
    // The next bytes of the request, within the read time-out and the request's deadline.
    bool waitForBytes()
    {
        int64_t const left =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        if (left <= 0) {
            LOG_WARN("HTTP client {} did not send its request within {} ms: connection dropped", m_remoteIp,
                     kRequestDeadlineMs);
            return false;
        }
        return m_server.waitReadable(m_sock, m_remoteIp, std::min(m_readTimeoutMs, left), true);
    }

    StationHttpServer& m_server;
    int m_sock;
    std::string m_remoteIp;
    int m_remotePort = 0;
    int64_t m_readTimeoutMs = 5000;
    int64_t m_writeTimeoutMs = 5000;
    Clock::time_point m_deadline = Clock::now();
    std::size_t m_requestBytes = 0;
    char m_buffer[kReadChunk];
    std::size_t m_offset = 0;
    std::size_t m_size = 0;
};

StationHttpServer::StationHttpServer()
{
    // Exclusive: without SO_REUSEPORT a second station on the port fails its bind instead of
    // taking part of the requests. SO_REUSEADDR lets a restart bind while old connections linger.
    set_socket_options([this](socket_t sock) {
        int const yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        m_listenFd.store(sock);
    });
}

void StationHttpServer::closeAfterAnswer()
{
    t_closeAfterAnswer = true;
}

bool StationHttpServer::raiseBacklog()
{
    std::lock_guard<std::mutex> lock(m_listenMutex);
    int const sock = m_listenFd.load();
    if (sock < 0 || svr_sock_ == INVALID_SOCKET) {
        return false;
    }
    // On Linux a second listen() on a listening socket sets its backlog anew.
    return ::listen(sock, kListenBacklog) == 0;
}

void StationHttpServer::stop()
{
    std::lock_guard<std::mutex> lock(m_listenMutex);
    httplib::Server::stop();
}

std::size_t StationHttpServer::stalledConnections(std::string const& address) const
{
    std::lock_guard<std::mutex> lock(m_stalledMutex);
    auto const it = m_stalled.find(address);
    return it == m_stalled.end() ? 0 : it->second;
}

bool StationHttpServer::markStalled(std::string const& address)
{
    std::lock_guard<std::mutex> lock(m_stalledMutex);
    std::size_t& count = m_stalled[address];
    if (count >= kMaxStalledPerAddress) {
        if (count == 0) {
            m_stalled.erase(address);
        }
        return false;
    }
    ++count;
    return true;
}

void StationHttpServer::unmarkStalled(std::string const& address)
{
    std::lock_guard<std::mutex> lock(m_stalledMutex);
    auto const it = m_stalled.find(address);
    if (it != m_stalled.end() && --it->second == 0) {
        m_stalled.erase(it);
    }
}

bool StationHttpServer::waitReadable(socket_t sock, std::string const& address, int64_t timeoutMs, bool counts)
{
    auto const start = Clock::now();
    bool stalled = false;
    bool readable = false;
    for (;;) {
        if (svr_sock_ == INVALID_SOCKET) {
            break; // the server stops
        }
        int64_t const elapsed = msSince(start);
        if (elapsed >= timeoutMs) {
            break;
        }
        if (counts && !stalled && elapsed >= kStallGraceMs) {
            if (!markStalled(address)) {
                LOG_WARN("HTTP client {} holds {} waiting connections: one more dropped", address,
                         kMaxStalledPerAddress);
                break;
            }
            stalled = true;
        }
        // The first slice ends at the grace, later ones look at the server's stop.
        int64_t const slice =
            std::min(timeoutMs - elapsed, stalled || !counts ? kStopCheckMs : kStallGraceMs - elapsed);
        pollfd in {sock, POLLIN, 0};
        int const ready = ::poll(&in, 1, static_cast<int>(std::max<int64_t>(slice, 1)));
        if (ready > 0) {
            readable = true; // bytes, or the end of the connection, which the read then sees
            break;
        }
        if (ready < 0 && errno != EINTR) {
            break;
        }
    }
    if (stalled) {
        unmarkStalled(address);
    }
    return readable;
}

bool StationHttpServer::process_and_close_socket(socket_t sock)
{
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    bool ret = false;
    {
        ConnectionStream stream(*this, sock);
        std::size_t count = keep_alive_max_count_;
        bool first = true;
        bool lastAnswer = false;
        while (svr_sock_ != INVALID_SOCKET && count > 0) {
            // A new connection that sends nothing counts as stalled; between requests the
            // keep-alive idle time-out alone applies.
            if (!stream.hasBuffered() &&
                !waitReadable(sock, stream.remoteIp(), static_cast<int64_t>(keep_alive_timeout_sec_) * 1000, first)) {
                break;
            }
            first = false;
            stream.beginRequest();
            t_closeAfterAnswer = false;
            bool connectionClosed = false;
            ret = process_request(stream, count == 1, connectionClosed, nullptr);
            if (stream.requestBytes() >= kTrimAfterBytes) {
                // A large body's memory goes back to the system rather than staying with the heap.
                ::malloc_trim(0);
            }
            lastAnswer = t_closeAfterAnswer;
            t_closeAfterAnswer = false;
            if (!ret || connectionClosed || lastAnswer) {
                break;
            }
            --count;
        }
        if (lastAnswer) {
            // The client may still be sending the body nobody read: closing on unread bytes would
            // reset the connection and could destroy the answer before the client read it.
            ::shutdown(sock, SHUT_WR);
            auto const start = Clock::now();
            std::size_t drained = 0;
            char sink[kReadChunk];
            while (drained < kLingerBytes && msSince(start) < kLingerMs) {
                pollfd in {sock, POLLIN, 0};
                if (::poll(&in, 1, static_cast<int>(kLingerMs - msSince(start))) <= 0) {
                    break;
                }
                ssize_t const n = ::recv(sock, sink, sizeof sink, 0);
                if (n <= 0) {
                    break;
                }
                drained += static_cast<std::size_t>(n);
            }
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ret;
}

} // namespace qelt::http
