#include "qelt/http/station_http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/logger.h"

namespace qelt::http {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;         // one receive [bytes]
constexpr int kReadsPerWake = 4;                       // receives of one connection per wake-up
constexpr int kAcceptsPerWake = 64;
constexpr int kEventsPerWait = 256;
// Connection threads: each waits on its own connections, new ones go to whichever is free first.
constexpr std::size_t kConnectionThreads = 4;
constexpr int64_t kLingerMs = 1000;                    // unread bytes drained after a last answer, at most [ms]
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kTrimAfterBytes = 256 * 1024;    // a request this large gives its memory back
constexpr std::size_t kOutputBytes = 64 * 1024;        // an answer is written in pieces this large [bytes]
constexpr int64_t kAcceptRetryMs = 100;                // after running out of descriptors [ms]
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// How a request is handed to a pool thread.
enum Mode : int {
    kNormal,       // a whole request; the connection goes on unless the answer ends it
    kLast,         // answered with "Connection: close", then the connection ends
    kTooLargeSkip, // its Content-Length is over the limit: answered 413, the body skipped after
    kTooLargeEnd,  // its chunked body passed the limit: answered 413, then the connection ends
};

enum class Phase {
    Fresh,      // accepted, nothing received yet
    Idle,       // between requests (keep-alive)
    Reading,    // a request is arriving
    Discarding, // an over-long body is being skipped
    Serving,    // a pool thread answers it
    Lingering,  // its last answer is written; what the client still sends is drained
};

thread_local bool t_closeAfterAnswer = false;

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

int64_t msUntil(std::chrono::steady_clock::time_point at)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - std::chrono::steady_clock::now()).count();
}

} // namespace

// One connection thread's own: its wait, its connections and their deadlines.
struct StationHttpServer::Loop {
    int epollFd = -1;
    int wakeFd = -1; // a pool thread gave one of its connections back
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::set<TimerKey> timers;
    std::vector<char> scratch = std::vector<char>(kReadChunk);
    bool acceptPaused = false;
    Clock::time_point acceptRetry;
    std::mutex returnMutex;
    std::vector<Connection*> returned; // answered connections, back from the pool
    // Until when the thread sleeps in its wait (max: no deadline); min while it is awake and will
    // look at `returned` before it sleeps again. Under returnMutex.
    Clock::time_point sleepsUntil = Clock::time_point::min();
    std::thread thread;
};

struct StationHttpServer::Connection {
    Connection(int sock, std::size_t maxBody) : fd(sock), framer(kMaxHeadBytes, maxBody) {}

    int fd;
    Loop* loop = nullptr;
    std::string remoteIp;
    int remotePort = 0;
    std::string localIp;
    int localPort = 0;
    Phase phase = Phase::Fresh;
    std::string in;               // received bytes not yet taken
    HttpRequestFramer framer;
    Clock::time_point waitStart;  // since when it waits for a request's bytes
    Clock::time_point deadline;
    Clock::time_point requestDeadline;
    bool stalled = false;
    bool armed = false;
    bool hasTimer = false;
    TimerKey timer;
    bool peerClosed = false;      // the client ended its sending side
    bool continueSent = false;
    uint64_t discardLeft = 0;     // body bytes still to skip [bytes]
    std::size_t lingerLeft = 0;
    std::size_t requestsLeft = 0; // of the keep-alive count
    // Handed to the pool thread and back.
    std::string request;
    int mode = kNormal;
    uint64_t refusedBytes = 0;    // a refused body's length, as far as known [bytes]
    bool keep = false;            // the pool thread's verdict: the connection goes on
    bool rearmed = false;         // the pool thread already waits for its next request
};

// One buffered request for the library's processing; the answer is written to the socket in
// pieces, each within the write time-out, and leaves its wait at once when the server stops.
class StationHttpServer::RequestStream : public httplib::Stream {
public:
    RequestStream(StationHttpServer& server, Connection& conn)
        : m_server(server), m_conn(conn), m_writeTimeoutMs(server.writeTimeoutMs())
    {
    }

    // The library read the request exactly as it arrived: not beyond its end, nothing left over.
    bool readExactly() const { return !m_overrun && m_offset == m_conn.request.size(); }

    bool is_readable() const override { return m_offset < m_conn.request.size(); }
    bool is_writable() const override { return !m_failed; }

    ssize_t read(char* ptr, size_t size) override
    {
        std::size_t const left = m_conn.request.size() - m_offset;
        if (left == 0) {
            m_overrun = true;
            return 0;
        }
        std::size_t const taken = std::min(size, left);
        std::memcpy(ptr, m_conn.request.data() + m_offset, taken);
        m_offset += taken;
        return static_cast<ssize_t>(taken);
    }

    ssize_t write(char const* ptr, size_t size) override
    {
        if (m_failed) {
            return -1;
        }
        m_out.append(ptr, size);
        if (m_out.size() >= kOutputBytes && !flush()) {
            return -1;
        }
        return static_cast<ssize_t>(size);
    }

    // Sends what is buffered; false when the client did not take it in time (or the server stops).
    bool flush()
    {
        std::size_t sent = 0;
        while (!m_failed && sent < m_out.size()) {
            ssize_t const n = ::send(m_conn.fd, m_out.data() + sent, m_out.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd wait[2] = {{m_conn.fd, POLLOUT, 0}, {m_server.m_stopFd, POLLIN, 0}};
                int const ready = ::poll(wait, 2, static_cast<int>(m_writeTimeoutMs));
                if (ready > 0 && wait[1].revents == 0 && (wait[0].revents & POLLOUT) != 0) {
                    continue;
                }
                if (ready < 0 && errno == EINTR) {
                    continue;
                }
            }
            m_failed = true;
        }
        m_out.clear();
        return !m_failed;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_conn.remoteIp;
        port = m_conn.remotePort;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override
    {
        ip = m_conn.localIp;
        port = m_conn.localPort;
    }

    socket_t socket() const override { return m_conn.fd; }

private:
    StationHttpServer& m_server;
    Connection& m_conn;
    int64_t m_writeTimeoutMs;
    std::size_t m_offset = 0;
    bool m_overrun = false;
    bool m_failed = false;
    std::string m_out;
};

StationHttpServer::StationHttpServer()
{
    m_stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Exclusive: without SO_REUSEPORT a second station on the port fails its bind instead of
    // taking part of the requests. SO_REUSEADDR lets a restart bind while old connections linger.
    set_socket_options([this](socket_t sock) {
        int const yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        ::fcntl(sock, F_SETFD, FD_CLOEXEC);
        m_listenFd.store(sock);
    });
}

StationHttpServer::~StationHttpServer()
{
    stop();
    {
        std::lock_guard<std::mutex> lock(m_listenMutex);
        socket_t const sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::close(sock); // bound but never served
        }
        m_listenFd.store(-1);
    }
    ::close(m_stopFd);
}

void StationHttpServer::closeAfterAnswer()
{
    t_closeAfterAnswer = true;
}

bool StationHttpServer::raiseBacklog()
{
    std::lock_guard<std::mutex> lock(m_listenMutex);
    int const sock = m_listenFd.load();
    if (sock < 0 || svr_sock_ == INVALID_SOCKET || m_stopRequested) {
        return false;
    }
    // On Linux a second listen() on a listening socket sets its backlog anew.
    return ::listen(sock, kListenBacklog) == 0;
}

void StationHttpServer::stop()
{
    std::lock_guard<std::mutex> lock(m_listenMutex);
    if (!m_stopRequested) {
        m_stopRequested = true;
        m_stopping.store(true); // what the pool still holds is not answered any more
        uint64_t const one = 1;
        (void)!::write(m_stopFd, &one, sizeof one);
    }
}

std::size_t StationHttpServer::stalledConnections(std::string const& address) const
{
    std::lock_guard<std::mutex> lock(m_stalledMutex);
    auto const it = m_stalled.find(address);
    return it == m_stalled.end() ? 0 : it->second;
}

bool StationHttpServer::markStalled(Connection& conn)
{
    std::lock_guard<std::mutex> lock(m_stalledMutex);
    std::size_t& count = m_stalled[conn.remoteIp];
    if (count >= kMaxStalledPerAddress || m_stalledTotal >= kMaxStalledTotal) {
        if (count == 0) {
            m_stalled.erase(conn.remoteIp);
        }
        return false;
    }
    ++count;
    ++m_stalledTotal;
    conn.stalled = true;
    return true;
}

void StationHttpServer::unmarkStalled(Connection& conn)
{
    if (!conn.stalled) {
        return;
    }
    conn.stalled = false;
    std::lock_guard<std::mutex> lock(m_stalledMutex);
    --m_stalledTotal;
    auto const it = m_stalled.find(conn.remoteIp);
    if (it != m_stalled.end() && --it->second == 0) {
        m_stalled.erase(it);
    }
}

int64_t StationHttpServer::readTimeoutMs() const
{
    return static_cast<int64_t>(read_timeout_sec_) * 1000 + read_timeout_usec_ / 1000;
}

int64_t StationHttpServer::writeTimeoutMs() const
{
    return static_cast<int64_t>(write_timeout_sec_) * 1000 + write_timeout_usec_ / 1000;
}

bool StationHttpServer::listen_after_bind()
{
    int listenFd = -1;
    {
        std::lock_guard<std::mutex> lock(m_listenMutex);
        if (m_stopRequested) {
            return true;
        }
        listenFd = svr_sock_.load();
        if (listenFd == INVALID_SOCKET) {
            return false;
        }
        m_running.store(true);
    }
    ::fcntl(listenFd, F_SETFL, ::fcntl(listenFd, F_GETFL) | O_NONBLOCK);
    m_pool.reset(new_task_queue ? new_task_queue() : new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT));
    bool ready = true;
    for (std::size_t i = 0; i < kConnectionThreads && ready; ++i) {
        auto loop = std::make_unique<Loop>();
        loop->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ready = loop->epollFd >= 0 && loop->wakeFd >= 0;
        for (int fd : {listenFd, m_stopFd, loop->wakeFd}) {
            epoll_event event {};
            // Each new connection wakes one connection thread only.
            event.events = fd == listenFd ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
            event.data.fd = fd;
            ready = ready && ::epoll_ctl(loop->epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
        }
        m_loops.push_back(std::move(loop));
    }
    if (!ready) {
        LOG_WARN("HTTP server cannot wait for its connections: {}", std::strerror(errno));
    } else {
        for (std::size_t i = 1; i < m_loops.size(); ++i) {
            Loop& loop = *m_loops[i];
            loop.thread = std::thread([this, &loop, listenFd] { runLoop(loop, listenFd); });
        }
        runLoop(*m_loops.front(), listenFd);
    }

    // Stop: no new connection, the pool ends (what it still holds is given back unanswered),
    // then every connection is closed.
    m_stopping.store(true);
    for (std::unique_ptr<Loop>& loop : m_loops) {
        if (loop->thread.joinable()) {
            loop->thread.join();
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_listenMutex);
        socket_t const sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
        m_listenFd.store(-1);
    }
    m_pool->shutdown();
    m_pool.reset();
    for (std::unique_ptr<Loop>& loop : m_loops) {
        for (auto& entry : loop->connections) {
            ::shutdown(entry.second->fd, SHUT_RDWR);
            ::close(entry.second->fd);
        }
        if (loop->epollFd >= 0) {
            ::close(loop->epollFd);
        }
        if (loop->wakeFd >= 0) {
            ::close(loop->wakeFd);
        }
    }
    m_loops.clear();
    {
        std::lock_guard<std::mutex> lock(m_stalledMutex);
        m_stalled.clear();
        m_stalledTotal = 0;
    }
    m_running.store(false);
    return ready;
}

void StationHttpServer::runLoop(Loop& loop, int listenFd)
{
    std::vector<epoll_event> events(kEventsPerWait);
    for (;;) {
        // The whole wait up to the next deadline of a connection: nothing wakes without cause.
        int timeoutMs = -1;
        if (!loop.timers.empty()) {
            timeoutMs = static_cast<int>(std::max<int64_t>(0, msUntil(loop.timers.begin()->first) + 1));
        }
        if (loop.acceptPaused) {
            int const retry = static_cast<int>(std::max<int64_t>(0, msUntil(loop.acceptRetry) + 1));
            timeoutMs = timeoutMs < 0 ? retry : std::min(timeoutMs, retry);
        }
        {
            // A connection given back meanwhile is taken first; otherwise the pool knows until
            // when this thread sleeps.
            std::lock_guard<std::mutex> lock(loop.returnMutex);
            if (!loop.returned.empty()) {
                timeoutMs = 0;
            }
            loop.sleepsUntil =
                timeoutMs < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(timeoutMs);
        }
        int const ready = ::epoll_wait(loop.epollFd, events.data(), kEventsPerWait, timeoutMs);
        std::vector<Connection*> returned;
        {
            std::lock_guard<std::mutex> lock(loop.returnMutex);
            loop.sleepsUntil = Clock::time_point::min();
            returned.swap(loop.returned);
        }
        // Before the events: a connection the pool waits on again may be among them.
        for (Connection* conn : returned) {
            takeBack(*conn);
        }
        if (ready < 0 && errno != EINTR) {
            LOG_WARN("HTTP server's wait failed: {}", std::strerror(errno));
            return;
        }
        for (int i = 0; i < ready; ++i) {
            int const fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == m_stopFd) {
                return;
            }
            if (fd == listenFd) {
                acceptConnections(loop, listenFd);
            } else if (fd == loop.wakeFd) {
                uint64_t count = 0;
                (void)!::read(loop.wakeFd, &count, sizeof count);
            } else {
                auto const it = loop.connections.find(fd);
                if (it != loop.connections.end() && it->second->armed) {
                    it->second->armed = false;
                    Connection& conn = *it->second;
                    if (readConnection(conn)) {
                        advance(conn);
                    }
                }
            }
        }
        auto const now = Clock::now();
        std::vector<int> due;
        while (!loop.timers.empty() && loop.timers.begin()->first <= now) {
            due.push_back(loop.timers.begin()->second);
            auto const it = loop.connections.find(loop.timers.begin()->second);
            if (it != loop.connections.end()) {
                it->second->hasTimer = false;
            }
            loop.timers.erase(loop.timers.begin());
        }
        for (int fd : due) {
            auto const it = loop.connections.find(fd);
            if (it != loop.connections.end()) {
                onTimer(*it->second, now);
            }
        }
        if (loop.acceptPaused && Clock::now() >= loop.acceptRetry) {
            loop.acceptPaused = false;
            epoll_event event {};
            event.events = EPOLLIN | EPOLLEXCLUSIVE;
            event.data.fd = listenFd;
            ::epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, listenFd, &event);
        }
    }
}

void StationHttpServer::acceptConnections(Loop& loop, int listenFd)
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        int const fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the kernel keeps the next clients queued until some close.
                LOG_WARN("HTTP server cannot accept a connection: {}", std::strerror(errno));
                ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
                loop.acceptPaused = true;
                loop.acceptRetry = Clock::now() + std::chrono::milliseconds(kAcceptRetryMs);
            }
            return;
        }
        int const yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto conn = std::make_unique<Connection>(fd, payload_max_length_);
        conn->loop = &loop;
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            numericName(address, length, conn->remoteIp, conn->remotePort);
        }
        length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            numericName(address, length, conn->localIp, conn->localPort);
        }
        conn->requestsLeft = keep_alive_max_count_;
        auto const now = Clock::now();
        conn->phase = Phase::Fresh;
        conn->waitStart = now;
        // A new connection waits for its first request as long as an idle one for its next.
        conn->deadline = now + std::chrono::seconds(keep_alive_timeout_sec_);
        Connection& added = *conn;
        epoll_event event {};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.fd = fd;
        if (::epoll_ctl(loop.epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        added.armed = true;
        loop.connections.emplace(fd, std::move(conn));
        updateTimer(added);
    }
}

bool StationHttpServer::readConnection(Connection& conn)
{
    if (conn.phase == Phase::Lingering) {
        for (int i = 0; i < kReadsPerWake; ++i) {
            ssize_t const n = ::recv(conn.fd, conn.loop->scratch.data(), conn.loop->scratch.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                arm(conn);
                return true;
            }
            if (n <= 0 || static_cast<std::size_t>(n) >= conn.lingerLeft) {
                closeConnection(conn);
                return false;
            }
            conn.lingerLeft -= static_cast<std::size_t>(n);
        }
        arm(conn);
        return true;
    }
    for (int i = 0; i < kReadsPerWake && !conn.peerClosed; ++i) {
        ssize_t const n = ::recv(conn.fd, conn.loop->scratch.data(), conn.loop->scratch.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        }
        if (n <= 0) {
            // The end of the client's sending: a request that arrived whole is still answered.
            conn.peerClosed = true;
            break;
        }
        auto const now = Clock::now();
        std::size_t offset = 0;
        if (conn.phase == Phase::Discarding) {
            std::size_t const skipped =
                static_cast<std::size_t>(std::min<uint64_t>(conn.discardLeft, static_cast<uint64_t>(n)));
            conn.discardLeft -= skipped;
            offset = skipped;
            conn.deadline = std::min(conn.requestDeadline, now + std::chrono::milliseconds(readTimeoutMs()));
        }
        if (offset < static_cast<std::size_t>(n)) {
            if (conn.phase == Phase::Fresh || conn.phase == Phase::Idle) {
                startRequest(conn, now);
            }
            conn.in.append(conn.loop->scratch.data() + offset, static_cast<std::size_t>(n) - offset);
            conn.deadline = std::min(conn.requestDeadline, now + std::chrono::milliseconds(readTimeoutMs()));
        }
        if (static_cast<std::size_t>(n) < conn.loop->scratch.size()) {
            break; // all there was; more wakes the wait again
        }
        if (conn.phase == Phase::Reading && conn.in.size() > kMaxHeadBytes + 2 * payload_max_length_ + kReadChunk) {
            break; // the framer decides on what is here first
        }
    }
    return true;
}

void StationHttpServer::startRequest(Connection& conn, Clock::time_point now)
{
    conn.phase = Phase::Reading;
    conn.framer.reset();
    conn.continueSent = false;
    conn.waitStart = now;
    conn.requestDeadline = now + std::chrono::milliseconds(kRequestDeadlineMs);
    conn.deadline = std::min(conn.requestDeadline, now + std::chrono::milliseconds(readTimeoutMs()));
}

bool StationHttpServer::advance(Connection& conn)
{
    if (conn.phase == Phase::Discarding) {
        if (conn.discardLeft > 0) {
            std::size_t const skipped = static_cast<std::size_t>(std::min<uint64_t>(conn.discardLeft, conn.in.size()));
            conn.in.erase(0, skipped);
            conn.discardLeft -= skipped;
        }
        if (conn.discardLeft == 0) {
            unmarkStalled(conn);
            conn.phase = Phase::Idle;
            conn.deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
        }
    }
    if ((conn.phase == Phase::Idle || conn.phase == Phase::Fresh) && !conn.in.empty()) {
        startRequest(conn, Clock::now());
    }
    if (conn.phase == Phase::Reading) {
        switch (conn.framer.feed(conn.in.data(), conn.in.size())) {
        case HttpRequestFramer::Status::Complete:
            dispatch(conn, conn.framer.requestBytes(), conn.peerClosed ? kLast : kNormal);
            return true;
        case HttpRequestFramer::Status::Malformed:
            dispatch(conn, conn.framer.requestBytes(), kLast);
            return true;
        case HttpRequestFramer::Status::BodyTooLarge:
            if (conn.framer.chunked()) {
                LOG_WARN("HTTP client {} sent a chunked body over {} bytes: answered 413, connection closed",
                         conn.remoteIp, payload_max_length_);
                conn.refusedBytes = std::max<uint64_t>(conn.framer.bodyBytes(), payload_max_length_ + 1);
                dispatch(conn, conn.framer.headBytes(), kTooLargeEnd);
            } else {
                conn.refusedBytes = conn.framer.contentLength();
                dispatch(conn, conn.framer.headBytes(), conn.peerClosed ? kLast : kTooLargeSkip);
            }
            return true;
        case HttpRequestFramer::Status::HeadTooLarge:
            LOG_WARN("HTTP client {} sent a request head over {} bytes: connection dropped", conn.remoteIp,
                     kMaxHeadBytes);
            closeConnection(conn);
            return false;
        case HttpRequestFramer::Status::NeedMore:
            if (conn.framer.headComplete() && conn.framer.expectsContinue() && !conn.continueSent) {
                // The client waits for this before it sends the body; the library is told below
                // not to send it again.
                conn.continueSent = true;
                (void)::send(conn.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            break;
        }
    }
    if (conn.peerClosed) {
        closeConnection(conn);
        return false;
    }
    arm(conn);
    updateTimer(conn);
    return true;
}

void StationHttpServer::dispatch(Connection& conn, std::size_t bytes, int mode)
{
    disarm(conn);
    clearTimer(conn);
    unmarkStalled(conn);
    if (bytes >= conn.in.size()) {
        conn.request.swap(conn.in);
        conn.in.clear();
    } else {
        conn.request.assign(conn.in, 0, bytes);
        conn.in.erase(0, bytes);
    }
    if (mode == kTooLargeSkip) {
        // The body bytes that arrived with the head are the first ones skipped.
        std::size_t const skipped = static_cast<std::size_t>(std::min<uint64_t>(conn.refusedBytes, conn.in.size()));
        conn.in.erase(0, skipped);
        conn.discardLeft = conn.refusedBytes - skipped;
    } else if (mode != kNormal) {
        conn.in.clear();
    }
    if (conn.in.capacity() > kReadChunk) {
        conn.in.shrink_to_fit();
    }
    conn.mode = mode;
    conn.phase = Phase::Serving;
    Connection* const handed = &conn;
    m_pool->enqueue([this, handed] { serve(*handed); });
}

void StationHttpServer::serve(Connection& conn)
{
    bool keep = false;
    if (!m_stopping.load()) {
        RequestStream stream(*this, conn);
        bool const last = conn.mode == kLast || conn.mode == kTooLargeEnd || conn.requestsLeft <= 1;
        bool connectionClosed = false;
        t_closeAfterAnswer = false;
        bool const answered = process_request(stream, last, connectionClosed, [&conn](httplib::Request& req) {
            if (conn.continueSent) {
                req.headers.erase("Expect");
            }
            if (conn.mode == kTooLargeEnd) {
                // Refused by its length: the library answers 413 without reading the body.
                req.headers.erase("Transfer-Encoding");
                req.headers.erase("Content-Length");
                req.headers.emplace("Content-Length", std::to_string(conn.refusedBytes));
            }
        });
        bool const written = stream.flush();
        bool const exact = conn.mode == kTooLargeSkip || stream.readExactly();
        keep = answered && written && exact && !last && !connectionClosed && !t_closeAfterAnswer;
        t_closeAfterAnswer = false;
    }
    if (conn.request.size() >= kTrimAfterBytes) {
        // A large body's memory goes back to the system rather than staying with the heap.
        std::string().swap(conn.request);
        ::malloc_trim(0);
    } else {
        conn.request.clear();
    }
    conn.keep = keep;
    // A kept connection without a next request here waits for it at once, armed from this thread;
    // its connection thread is woken only when it would not take the connection back in time by
    // itself (it sleeps past the keep-alive deadline), so a busy server saves that wake-up.
    Loop& loop = *conn.loop;
    int const fd = conn.fd;
    bool const waits = keep && conn.in.empty() && conn.discardLeft == 0;
    conn.rearmed = waits;
    if (waits) {
        conn.deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    }
    Clock::time_point const deadline = conn.deadline;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(loop.returnMutex);
        loop.returned.push_back(&conn); // once the lock is released the connection thread may take it
        wake = !waits || (loop.returned.size() == 1 && loop.sleepsUntil > deadline);
        if (waits) {
            // Re-armed under the lock: the connection thread takes the connection back (and may
            // close its descriptor) only after this, and it takes back what was returned before it
            // looks at the events of its wait, so the event this causes finds the connection armed.
            epoll_event event {};
            event.events = EPOLLIN | EPOLLONESHOT;
            event.data.fd = fd;
            ::epoll_ctl(loop.epollFd, EPOLL_CTL_MOD, fd, &event);
        }
    }
    if (wake) {
        uint64_t const one = 1;
        (void)!::write(loop.wakeFd, &one, sizeof one);
    }
}

void StationHttpServer::takeBack(Connection& conn)
{
    if (!conn.keep) {
        linger(conn);
        return;
    }
    --conn.requestsLeft;
    auto const now = Clock::now();
    if (conn.mode == kTooLargeSkip && conn.discardLeft > 0) {
        conn.phase = Phase::Discarding;
        conn.waitStart = now;
        conn.deadline = std::min(conn.requestDeadline, now + std::chrono::milliseconds(readTimeoutMs()));
    } else {
        conn.phase = Phase::Idle;
        if (!conn.rearmed) {
            conn.deadline = now + std::chrono::seconds(keep_alive_timeout_sec_);
        }
    }
    conn.mode = kNormal;
    if (conn.rearmed) {
        conn.rearmed = false;
        conn.armed = true; // by its pool thread
    }
    advance(conn);
}

void StationHttpServer::onTimer(Connection& conn, Clock::time_point now)
{
    switch (conn.phase) {
    case Phase::Idle:
    case Phase::Lingering:
        if (now >= conn.deadline) {
            closeConnection(conn);
            return;
        }
        break;
    case Phase::Fresh:
    case Phase::Reading:
    case Phase::Discarding:
        if (now >= conn.deadline) {
            if (conn.phase == Phase::Reading && conn.framer.headComplete()) {
                LOG_WARN("HTTP client {} did not send its request body within its time: answered, connection closed",
                         conn.remoteIp);
                dispatch(conn, conn.in.size(), kLast);
            } else {
                if (conn.phase != Phase::Fresh) {
                    LOG_WARN("HTTP client {} did not send its request within {} ms: connection dropped",
                             conn.remoteIp, kRequestDeadlineMs);
                }
                closeConnection(conn);
            }
            return;
        }
        if (!conn.stalled && now - conn.waitStart >= std::chrono::milliseconds(kStallGraceMs)) {
            // What may have arrived in the meantime first: a request that is whole is no stall.
            if (!readConnection(conn) || !advance(conn) || conn.phase == Phase::Serving) {
                return;
            }
            if (conn.phase == Phase::Fresh || conn.phase == Phase::Reading || conn.phase == Phase::Discarding) {
                if (!markStalled(conn)) {
                    LOG_WARN("HTTP client {} holds {} waiting connections (all clients at most {}): one more dropped",
                             conn.remoteIp, kMaxStalledPerAddress, kMaxStalledTotal);
                    closeConnection(conn);
                    return;
                }
            }
        }
        break;
    case Phase::Serving:
        return;
    }
    updateTimer(conn);
}

void StationHttpServer::linger(Connection& conn)
{
    // The client may still be sending what nobody read: closing on unread bytes would reset the
    // connection and could destroy the answer before the client read it.
    unmarkStalled(conn);
    if (conn.peerClosed) {
        closeConnection(conn);
        return;
    }
    ::shutdown(conn.fd, SHUT_WR);
    std::string().swap(conn.in);
    conn.phase = Phase::Lingering;
    conn.lingerLeft = kLingerBytes;
    conn.deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    arm(conn);
    updateTimer(conn);
}

void StationHttpServer::closeConnection(Connection& conn)
{
    int const fd = conn.fd;
    Loop& loop = *conn.loop;
    clearTimer(conn);
    unmarkStalled(conn);
    ::epoll_ctl(loop.epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    loop.connections.erase(fd); // destroys conn
}

void StationHttpServer::arm(Connection& conn)
{
    if (conn.armed) {
        return;
    }
    epoll_event event {};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.fd = conn.fd;
    conn.armed = ::epoll_ctl(conn.loop->epollFd, EPOLL_CTL_MOD, conn.fd, &event) == 0;
}

void StationHttpServer::disarm(Connection& conn)
{
    if (!conn.armed) {
        return;
    }
    epoll_event event {};
    event.events = EPOLLONESHOT;
    event.data.fd = conn.fd;
    ::epoll_ctl(conn.loop->epollFd, EPOLL_CTL_MOD, conn.fd, &event);
    conn.armed = false;
}

void StationHttpServer::setTimer(Connection& conn, Clock::time_point at)
{
    if (conn.hasTimer && conn.timer.first == at) {
        return;
    }
    clearTimer(conn);
    conn.timer = TimerKey(at, conn.fd);
    conn.loop->timers.insert(conn.timer);
    conn.hasTimer = true;
}

void StationHttpServer::clearTimer(Connection& conn)
{
    if (conn.hasTimer) {
        conn.loop->timers.erase(conn.timer);
        conn.hasTimer = false;
    }
}

void StationHttpServer::updateTimer(Connection& conn)
{
    Clock::time_point at = conn.deadline;
    bool const waiting = conn.phase == Phase::Fresh || conn.phase == Phase::Reading || conn.phase == Phase::Discarding;
    if (waiting && !conn.stalled) {
        at = std::min(at, conn.waitStart + std::chrono::milliseconds(kStallGraceMs));
    }
    setTimer(conn, at);
}

} // namespace qelt::http
