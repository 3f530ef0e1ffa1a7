#include "qelt/http/station_http_server.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <thread>
#include <unordered_map>

#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "log/logger.h"

namespace qelt::http {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;         // one receive [bytes]
constexpr int kReadsPerWake = 4;                       // receives of one connection per wake-up
constexpr int kAcceptsPerWake = 64;
constexpr std::size_t kShards = 16;
// Workers are split among this many waits: one wait that every worker shares serialises them on
// its lock in the kernel.
constexpr std::size_t kGroups = 4;
constexpr int64_t kLingerMs = 1000;                    // unread bytes drained after a last answer, at most [ms]
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kTrimAfterBytes = 256 * 1024;    // a request this large gives its memory back
constexpr std::size_t kMappedBytes = 128 * 1024;       // a connection's buffer this large is the system's
constexpr std::size_t kOutputBytes = 64 * 1024;        // an answer is written in pieces this large [bytes]
constexpr int64_t kAcceptRetryMs = 100;                // after running out of descriptors [ms]
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// The framer refuses a line the library would refuse: then the library refuses none.
static_assert(HttpRequestFramer::kMaxLineBytes == CPPHTTPLIB_HEADER_MAX_LENGTH &&
                  HttpRequestFramer::kMaxLineBytes == CPPHTTPLIB_REQUEST_URI_MAX_LENGTH,
              "the framer's line bound is the library's");

char const* reasonPhrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 408:
        return "Request Timeout";
    case 414:
        return "URI Too Long";
    case 431:
        return "Request Header Fields Too Large";
    case 501:
        return "Not Implemented";
    case 505:
        return "HTTP Version Not Supported";
    default:
        return "Error";
    }
}

// What a wait woke for: the server's own descriptors have small keys; a connection's key is its
// descriptor with a generation (from 1) above it, so a wake-up meant for a connection already
// closed never reaches another that got its descriptor number.
constexpr uint64_t kStopKey = 1;
constexpr uint64_t kListenKey = 2;
constexpr uint64_t kAcceptRetryKey = 3;
constexpr uint64_t kShardTimerKey = 16; // + the shard's index
constexpr uint64_t kGenerations = 0xffffffffu;

// How a request is answered.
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
    Serving,    // a worker answers it
    Lingering,  // its last answer is written; what the client still sends is drained
};

thread_local bool t_closeAfterAnswer = false;

// A connection's buffers of kMappedBytes and more come straight from the system and go back to it
// when freed. From the heap they would stay with the process: the arena of a worker thread keeps
// what it last held (the megabytes of a burst of large requests, long after).
template <typename T>
struct SystemAllocator {
    using value_type = T;

    SystemAllocator() = default;
    template <typename U>
    SystemAllocator(SystemAllocator<U> const&) noexcept
    {
    }

    T* allocate(std::size_t count)
    {
        std::size_t const bytes = count * sizeof(T);
        if (bytes < kMappedBytes) {
            return static_cast<T*>(::operator new(bytes));
        }
        void* const mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(mapped);
    }

    void deallocate(T* pointer, std::size_t count) noexcept
    {
        std::size_t const bytes = count * sizeof(T);
        if (bytes < kMappedBytes) {
            ::operator delete(pointer);
        } else {
            ::munmap(pointer, bytes);
        }
    }

    friend bool operator==(SystemAllocator const&, SystemAllocator const&) { return true; }
    friend bool operator!=(SystemAllocator const&, SystemAllocator const&) { return false; }
};

using Buffer = std::basic_string<char, std::char_traits<char>, SystemAllocator<char>>;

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

bool watch(int epollFd, int op, int fd, uint32_t events, uint64_t key)
{
    epoll_event event {};
    event.events = events;
    event.data.u64 = key;
    return ::epoll_ctl(epollFd, op, fd, &event) == 0;
}

// Sets a timer descriptor to fire at `at` (steady clock, which is CLOCK_MONOTONIC), or disarms it.
void setTimerFd(int fd, std::chrono::steady_clock::time_point at, bool armed)
{
    itimerspec when {};
    if (armed) {
        auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
        // Zero would disarm it: a time already past fires at once.
        when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(std::max<int64_t>(ns % 1000000000, 1));
    }
    ::timerfd_settime(fd, armed ? TFD_TIMER_ABSTIME : 0, &when, nullptr);
}

bool fieldNamed(char const* line, std::size_t size, char const* name)
{
    std::size_t const length = std::strlen(name);
    return size > length && line[length] == ':' && ::strncasecmp(line, name, length) == 0;
}

// The head of an answer (its first `headBytes` bytes of `out`) after which the connection ends:
// "Connection: close" in place of what it said of the connection (its Connection and Keep-Alive
// fields).
void sayClose(std::string& out, std::size_t headBytes)
{
    std::string head;
    head.reserve(headBytes + 19);
    std::size_t at = 0;
    while (at + 2 < headBytes) {
        std::size_t const lineBytes = out.find('\n', at) + 1 - at;
        char const* const line = out.data() + at;
        if (at == 0 || !(fieldNamed(line, lineBytes, "Connection") || fieldNamed(line, lineBytes, "Keep-Alive"))) {
            head.append(line, lineBytes);
        }
        at += lineBytes;
    }
    head += "Connection: close\r\n\r\n";
    out.replace(0, headBytes, head);
}

} // namespace

// Some of the workers and the wait they share, with a share of the connections: each new one goes
// to the group that has the fewest. Each wait also has the listening socket, the stop and every
// shard's timer, which wake a worker of a group that has one waiting.
struct StationHttpServer::Group {
    int epollFd = -1;
    int acceptRetryFd = -1; // a timer: accepting again after running out of descriptors
    std::size_t workers = 0;
    std::atomic<std::size_t> connections{0}; // open ones in this wait
};

// Connections of some descriptors, with their deadlines and the timer that wakes a worker for them.
struct StationHttpServer::Shard {
    std::mutex mutex;
    std::unordered_map<int, std::unique_ptr<Connection>> connections;
    std::set<TimerKey> timers; // of connections in the wait
    int timerFd = -1;
    Clock::time_point timerAt = Clock::time_point::max(); // when timerFd fires; max: disarmed
};

struct StationHttpServer::Connection {
    Connection(int sock, uint64_t waitKey, Group& waitGroup, std::size_t maxBody)
        : fd(sock), key(waitKey), group(&waitGroup), framer(kMaxHeadBytes, maxBody)
    {
    }

    int fd;
    uint64_t key;
    Group* group;
    std::string remoteIp;
    int remotePort = 0;
    std::string localIp;
    int localPort = 0;
    // Under the shard's mutex: in the wait (held by no worker), and its deadline there.
    bool waiting = false;
    bool hasTimer = false;
    TimerKey timer;
    // The holding worker's.
    Phase phase = Phase::Fresh;
    Buffer in;                    // received bytes not yet taken
    HttpRequestFramer framer;
    Clock::time_point waitStart;  // since when it waits for a request's bytes
    Clock::time_point deadline;
    Clock::time_point requestDeadline;
    bool stalled = false;
    bool peerClosed = false;      // the client ended its sending side
    bool continueSent = false;
    bool beforeRequestLine = false; // empty lines before the request line are still skipped
    uint64_t discardLeft = 0;     // body bytes still to skip [bytes]
    std::size_t lingerLeft = 0;
    std::size_t requestsLeft = 0; // of the keep-alive count
    // The request being answered.
    Buffer request;
    uint64_t refusedBytes = 0;    // a refused body's length, as far as known [bytes]
};

// One buffered request for the library's processing; the answer is written to the socket in
// pieces, each within the write time-out, and leaves its wait at once when the server stops.
class StationHttpServer::RequestStream : public httplib::Stream {
public:
    RequestStream(StationHttpServer& server, Connection& conn)
        : m_server(server), m_conn(conn), m_writeTimeoutMs(server.writeTimeoutMs())
    {
    }

    // The library read the request as the framer framed it: not beyond its end, and nothing
    // left over but a body it does not read (a GET's, or one its route never asks for), which the
    // framer has skipped.
    bool readExactly() const
    {
        return !m_overrun && (m_offset == m_conn.request.size() || m_offset == m_headBytes);
    }
    // The request's head (its body follows) [bytes].
    void setHeadBytes(std::size_t bytes) { m_headBytes = bytes; }
    // Asked once the answer's head is written (the library has read what it reads): whether the
    // connection ends after it, which the head then says.
    void endsWhen(std::function<bool()> ends) { m_ends = std::move(ends); }
    // The answer's head said "Connection: close".
    bool saidClose() const { return m_saidClose; }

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
        std::size_t const from = m_out.size() < 3 ? 0 : m_out.size() - 3;
        m_out.append(ptr, size);
        if (!m_headDone) {
            // Nothing is sent before the head is whole: it may yet have to say the connection ends.
            std::size_t const end = m_out.find("\r\n\r\n", from);
            if (end == std::string::npos) {
                return static_cast<ssize_t>(size);
            }
            m_headDone = true;
            if (m_ends && m_ends()) {
                sayClose(m_out, end + 4);
                m_saidClose = true;
            }
        }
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
    std::size_t m_headBytes = 0;
    bool m_overrun = false;
    bool m_failed = false;
    bool m_headDone = false;
    bool m_saidClose = false;
    std::function<bool()> m_ends;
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

void StationHttpServer::adaptRequest(HttpRequestFramer const& framer, httplib::Request& req)
{
    if (framer.hasExpect()) {
        req.headers.erase("Expect");
    }
    if (!framer.hasLength() && !framer.chunked()) {
        req.headers.emplace("Content-Length", "0");
    }
}

httplib::Server& StationHttpServer::set_default_headers(httplib::Headers headers)
{
    m_defaultHeaders = headers;
    return httplib::Server::set_default_headers(std::move(headers));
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

StationHttpServer::StallBound StationHttpServer::markStalled(Connection& conn, std::size_t& held)
{
    std::lock_guard<std::mutex> lock(m_stalledMutex);
    std::size_t& count = m_stalled[conn.remoteIp];
    held = count;
    if (count >= kMaxStalledPerAddress || m_stalledTotal >= kMaxStalledTotal) {
        if (count == 0) {
            m_stalled.erase(conn.remoteIp);
        }
        return held >= kMaxStalledPerAddress ? StallBound::PerAddress : StallBound::Total;
    }
    ++count;
    ++m_stalledTotal;
    conn.stalled = true;
    return StallBound::None;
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
    std::size_t const workers = std::max<std::size_t>(1, m_workerThreads);
    std::size_t const groups = std::min(kGroups, workers);
    bool ready = true;
    for (std::size_t i = 0; i < groups; ++i) {
        auto group = std::make_unique<Group>();
        group->workers = workers / groups + (i < workers % groups ? 1 : 0);
        group->epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        group->acceptRetryFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        // The stop wakes every worker (it stays readable); a new connection wakes a worker of a
        // group that has one waiting.
        ready = ready && group->epollFd >= 0 && group->acceptRetryFd >= 0 &&
            watch(group->epollFd, EPOLL_CTL_ADD, m_stopFd, EPOLLIN, kStopKey) &&
            watch(group->epollFd, EPOLL_CTL_ADD, listenFd, EPOLLIN | EPOLLEXCLUSIVE, kListenKey) &&
            watch(group->epollFd, EPOLL_CTL_ADD, group->acceptRetryFd, EPOLLIN | EPOLLONESHOT, kAcceptRetryKey);
        m_groups.push_back(std::move(group));
    }
    for (std::size_t i = 0; i < kShards; ++i) {
        auto shard = std::make_unique<Shard>();
        shard->timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        ready = ready && shard->timerFd >= 0;
        // Deadlines are kept although every worker of a group is answering.
        for (std::unique_ptr<Group>& group : m_groups) {
            ready = ready &&
                watch(group->epollFd, EPOLL_CTL_ADD, shard->timerFd, EPOLLIN | EPOLLEXCLUSIVE, kShardTimerKey + i);
        }
        m_shards.push_back(std::move(shard));
    }
    std::vector<std::thread> threads;
    if (!ready) {
        LOG_WARN("HTTP server cannot wait for its connections: {}", std::strerror(errno));
    } else {
        for (std::unique_ptr<Group>& group : m_groups) {
            for (std::size_t i = group == m_groups.front() ? 1 : 0; i < group->workers; ++i) {
                Group& own = *group;
                threads.emplace_back([this, &own, listenFd] { runWorker(own, listenFd); });
            }
        }
        runWorker(*m_groups.front(), listenFd);
    }

    // Stop: no new connection, no more answers (a worker still writing one gives up at once),
    // then every connection is closed.
    m_stopping.store(true);
    for (std::thread& thread : threads) {
        thread.join();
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
    for (std::unique_ptr<Shard>& shard : m_shards) {
        for (auto& entry : shard->connections) {
            ::shutdown(entry.second->fd, SHUT_RDWR);
            ::close(entry.second->fd);
        }
        if (shard->timerFd >= 0) {
            ::close(shard->timerFd);
        }
    }
    m_shards.clear();
    for (std::unique_ptr<Group>& group : m_groups) {
        for (int fd : {group->epollFd, group->acceptRetryFd}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    m_groups.clear();
    {
        std::lock_guard<std::mutex> lock(m_stalledMutex);
        m_stalled.clear();
        m_stalledTotal = 0;
    }
    m_running.store(false);
    return ready;
}

void StationHttpServer::runWorker(Group& group, int listenFd)
{
    // Not touched beyond what a receive fills, so a worker's buffer costs memory only once used.
    std::unique_ptr<char[]> const scratch(new char[kReadChunk]);
    for (;;) {
        // One event per wake-up: a worker that answers a request leaves every other one to the
        // others.
        epoll_event event {};
        int const ready = ::epoll_wait(group.epollFd, &event, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            LOG_WARN("HTTP server's wait failed: {}", std::strerror(errno));
            return;
        }
        if (ready == 0) {
            continue;
        }
        uint64_t const key = event.data.u64;
        if (key == kStopKey) {
            return;
        }
        if (key == kListenKey) {
            acceptConnections(group, listenFd);
        } else if (key == kAcceptRetryKey) {
            uint64_t count = 0;
            (void)!::read(group.acceptRetryFd, &count, sizeof count);
            watch(group.epollFd, EPOLL_CTL_ADD, listenFd, EPOLLIN | EPOLLEXCLUSIVE, kListenKey);
        } else if (key >= kShardTimerKey && key < kShardTimerKey + m_shards.size()) {
            expire(*m_shards[key - kShardTimerKey], scratch.get());
        } else if (Connection* conn = take(key)) {
            if (readConnection(*conn, scratch.get()) && advance(*conn)) {
                release(*conn);
            }
        }
    }
}

void StationHttpServer::acceptConnections(Group& group, int listenFd)
{
    for (int i = 0; i < kAcceptsPerWake; ++i) {
        int const fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: the kernel keeps the next clients queued until some close.
                LOG_WARN("HTTP server cannot accept a connection: {}", std::strerror(errno));
                ::epoll_ctl(group.epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
                setTimerFd(group.acceptRetryFd, Clock::now() + std::chrono::milliseconds(kAcceptRetryMs), true);
                watch(group.epollFd, EPOLL_CTL_MOD, group.acceptRetryFd, EPOLLIN | EPOLLONESHOT, kAcceptRetryKey);
            }
            break;
        }
        int const yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        uint64_t const generation = m_accepted.fetch_add(1) % kGenerations + 1;
        // Spread evenly: the groups' waits and their workers share the load alike.
        Group* fewest = &group;
        for (std::unique_ptr<Group>& other : m_groups) {
            if (other->connections.load() < fewest->connections.load()) {
                fewest = other.get();
            }
        }
        auto conn =
            std::make_unique<Connection>(fd, generation << 32 | static_cast<uint32_t>(fd), *fewest, payload_max_length_);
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
        Clock::time_point const at = nextDeadline(*conn);
        Shard& shard = shardOf(fd);
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (!watch(fewest->epollFd, EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLONESHOT, conn->key)) {
            ::close(fd);
            continue;
        }
        fewest->connections.fetch_add(1);
        Connection& added = *conn;
        added.waiting = true;
        shard.connections.emplace(fd, std::move(conn));
        setTimerLocked(shard, added, at);
    }
}

StationHttpServer::Connection* StationHttpServer::take(uint64_t key)
{
    int const fd = static_cast<int>(key & 0xffffffffu);
    Shard& shard = shardOf(fd);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto const it = shard.connections.find(fd);
    // Gone, another connection on its number, or already taken by its deadline.
    if (it == shard.connections.end() || it->second->key != key || !it->second->waiting) {
        return nullptr;
    }
    Connection& conn = *it->second;
    conn.waiting = false;
    clearTimerLocked(shard, conn, false);
    return &conn;
}

void StationHttpServer::release(Connection& conn)
{
    Clock::time_point const at = nextDeadline(conn);
    Shard& shard = shardOf(conn.fd);
    std::lock_guard<std::mutex> lock(shard.mutex);
    setTimerLocked(shard, conn, at);
    conn.waiting = true;
    // Armed under the lock: its deadline can take it only once it is armed, and a worker woken by
    // it finds it waiting. Bytes already there wake a worker at once.
    watch(conn.group->epollFd, EPOLL_CTL_MOD, conn.fd, EPOLLIN | EPOLLONESHOT, conn.key);
}

void StationHttpServer::expire(Shard& shard, char* scratch)
{
    std::vector<Connection*> due;
    auto const now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        uint64_t count = 0;
        (void)!::read(shard.timerFd, &count, sizeof count);
        shard.timerAt = Clock::time_point::max();
        while (!shard.timers.empty() && shard.timers.begin()->first <= now) {
            auto const it = shard.connections.find(shard.timers.begin()->second);
            shard.timers.erase(shard.timers.begin());
            if (it != shard.connections.end() && it->second->waiting) {
                // Still armed: a wake-up for it meanwhile finds it held and leaves it to this worker.
                it->second->hasTimer = false;
                it->second->waiting = false;
                due.push_back(it->second.get());
            }
        }
        if (!shard.timers.empty()) {
            shard.timerAt = shard.timers.begin()->first;
            setTimerFd(shard.timerFd, shard.timerAt, true);
        }
    }
    for (Connection* conn : due) {
        onTimer(*conn, now, scratch);
    }
}

void StationHttpServer::setTimerLocked(Shard& shard, Connection& conn, Clock::time_point at)
{
    if (conn.hasTimer) {
        if (conn.timer.first == at) {
            return;
        }
        shard.timers.erase(conn.timer);
    }
    conn.timer = TimerKey(at, conn.fd);
    shard.timers.insert(conn.timer);
    conn.hasTimer = true;
    if (at < shard.timerAt) {
        shard.timerAt = at;
        setTimerFd(shard.timerFd, at, true);
    }
}

void StationHttpServer::clearTimerLocked(Shard& shard, Connection& conn, bool closing)
{
    if (conn.hasTimer) {
        shard.timers.erase(conn.timer);
        conn.hasTimer = false;
    }
    // A connection taken from the wait leaves the timer set: it mostly comes back with a later
    // deadline, and a timer that fires early only sets itself anew. Once the last one is closed
    // nothing is left to wake for: an idle server's workers sleep.
    if (closing && shard.timers.empty() && shard.timerAt != Clock::time_point::max()) {
        shard.timerAt = Clock::time_point::max();
        setTimerFd(shard.timerFd, shard.timerAt, false);
    }
}

bool StationHttpServer::readConnection(Connection& conn, char* scratch)
{
    if (conn.phase == Phase::Lingering) {
        for (int i = 0; i < kReadsPerWake; ++i) {
            ssize_t const n = ::recv(conn.fd, scratch, kReadChunk, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return true;
            }
            if (n <= 0 || static_cast<std::size_t>(n) >= conn.lingerLeft) {
                closeConnection(conn);
                return false;
            }
            conn.lingerLeft -= static_cast<std::size_t>(n);
        }
        return true;
    }
    for (int i = 0; i < kReadsPerWake && !conn.peerClosed; ++i) {
        ssize_t const n = ::recv(conn.fd, scratch, kReadChunk, 0);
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
            conn.in.append(scratch + offset, static_cast<std::size_t>(n) - offset);
            conn.deadline = std::min(conn.requestDeadline, now + std::chrono::milliseconds(readTimeoutMs()));
        }
        if (static_cast<std::size_t>(n) < kReadChunk) {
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
    conn.beforeRequestLine = true;
    conn.waitStart = now;
    conn.requestDeadline = now + std::chrono::milliseconds(kRequestDeadlineMs);
    conn.deadline = std::min(conn.requestDeadline, now + std::chrono::milliseconds(readTimeoutMs()));
}

bool StationHttpServer::advance(Connection& conn)
{
    for (;;) {
        if (conn.phase == Phase::Lingering) {
            return true;
        }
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
        if (conn.phase == Phase::Reading && conn.beforeRequestLine) {
            // Empty lines before a request line are skipped (RFC 9112 2.2: some clients end a body
            // with an extra CRLF); the request's deadlines still end a client that sends only those.
            std::size_t skip = 0;
            while (skip + 1 < conn.in.size() && conn.in[skip] == '\r' && conn.in[skip + 1] == '\n') {
                skip += 2;
            }
            conn.in.erase(0, skip);
            conn.beforeRequestLine = conn.in.empty() || conn.in == "\r";
        }
        if (conn.phase == Phase::Reading && !conn.beforeRequestLine) {
            switch (conn.framer.feed(conn.in.data(), conn.in.size())) {
            case HttpRequestFramer::Status::Complete:
                if (!answer(conn, conn.framer.requestBytes(), conn.peerClosed ? kLast : kNormal)) {
                    return linger(conn);
                }
                continue;
            case HttpRequestFramer::Status::Malformed:
                return refuseFraming(conn, "http-framing", "a request that is not well framed", 400,
                                     "request not well framed");
            case HttpRequestFramer::Status::CodingUnknown:
                return refuseFraming(conn, "http-transfer-coding", "a body with a transfer coding other than chunked",
                                     501, "transfer coding not supported");
            case HttpRequestFramer::Status::VersionUnsupported:
                return refuseFraming(conn, "http-version", "a request of another major HTTP version", 505,
                                     "HTTP version not supported");
            case HttpRequestFramer::Status::MethodUnknown:
                return refuseFraming(conn, "http-method", "a request of an unknown method", 501,
                                     "method not implemented");
            case HttpRequestFramer::Status::TargetTooLong:
                return refuseFraming(conn, "http-target-too-long",
                                     "a request line over " + std::to_string(HttpRequestFramer::kMaxLineBytes) + " bytes",
                                     414, "request target too long");
            case HttpRequestFramer::Status::BodyTooLarge:
                if (conn.framer.chunked()) {
                    m_refusals.refuse("http-chunked-too-large", conn.remoteIp, [&](std::string const& more) {
                        LOG_WARN("HTTP client {} sent a chunked body over {} bytes: answered 413, connection closed{}",
                                 conn.remoteIp, payload_max_length_, more);
                    });
                    conn.refusedBytes = std::max<uint64_t>(conn.framer.bodyBytes(), payload_max_length_ + 1);
                    answer(conn, conn.framer.headBytes(), kTooLargeEnd);
                    return linger(conn);
                }
                conn.refusedBytes = conn.framer.contentLength();
                if (conn.framer.expectsContinue()) {
                    // The client waits to be asked for its body: it is not asked, and the connection
                    // ends, so that it never sends what would only be thrown away.
                    answer(conn, conn.framer.headBytes(), kTooLargeEnd);
                    return linger(conn);
                }
                if (!answer(conn, conn.framer.headBytes(), conn.peerClosed ? kLast : kTooLargeSkip)) {
                    return linger(conn);
                }
                continue;
            case HttpRequestFramer::Status::HeadTooLarge:
                return refuseFraming(conn, "http-head-too-large",
                                     "a request head over " + std::to_string(kMaxHeadBytes) + " bytes or a header line over " +
                                         std::to_string(HttpRequestFramer::kMaxLineBytes) + " bytes",
                                     431, "request head too large");
            case HttpRequestFramer::Status::NeedMore:
                if (conn.framer.headComplete() && conn.framer.expectsContinue() && !conn.continueSent) {
                    // The client waits for this before it sends the body; the library is told in
                    // answer() not to send it again.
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
        return true;
    }
}

bool StationHttpServer::answer(Connection& conn, std::size_t bytes, int mode)
{
    unmarkStalled(conn);
    if (conn.framer.chunked() && (mode == kNormal || mode == kLast)) {
        // The library reads the body the framer decoded by its length, never the chunks itself.
        conn.request.resize(conn.framer.plainBytes());
        conn.framer.plainRequest(conn.in.data(), &conn.request[0]);
        conn.in.erase(0, bytes);
    } else if (bytes >= conn.in.size()) {
        conn.request.swap(conn.in);
        conn.in.clear();
    } else {
        conn.request.assign(conn.in, 0, bytes);
        conn.in.erase(0, bytes);
    }
    conn.framer.asHttp11(&conn.request[0]);
    // What the library gets of the body: all of it, or none of a body refused by its length.
    std::size_t const body = mode == kNormal || mode == kLast ? static_cast<std::size_t>(conn.framer.bodyBytes()) : 0;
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
    conn.phase = Phase::Serving;

    bool keep = false;
    if (!m_stopping.load()) {
        RequestStream stream(*this, conn);
        stream.setHeadBytes(conn.request.size() - body);
        bool const last = mode == kLast || mode == kTooLargeEnd || conn.requestsLeft <= 1;
        bool connectionClosed = false;
        t_closeAfterAnswer = false;
        // Every answer after which the connection ends says so, whoever decided it: the server,
        // the client (its "Connection: close", or HTTP/1.0 without keep-alive), a route, or the
        // library's reading the request other than the framer did (a body refused by its length
        // is skipped by the library as well as by the server).
        auto const ends = [&] {
            return last || connectionClosed || t_closeAfterAnswer || (mode != kTooLargeSkip && !stream.readExactly());
        };
        stream.endsWhen(ends);
        bool const answered = process_request(stream, last, connectionClosed, [&conn, mode](httplib::Request& req) {
            adaptRequest(conn.framer, req);
            if (mode == kTooLargeEnd) {
                // Refused by its length: the library answers 413 without reading the body.
                req.headers.erase("Transfer-Encoding");
                req.headers.erase("Content-Length");
                req.headers.emplace("Content-Length", std::to_string(conn.refusedBytes));
            }
        });
        bool const written = stream.flush();
        keep = answered && written && !stream.saidClose() && !ends();
        t_closeAfterAnswer = false;
    }
    if (conn.request.size() >= kTrimAfterBytes) {
        // A large body's memory goes back to the system, also what the library's reading of it
        // left with the heap.
        Buffer().swap(conn.request);
        ::malloc_trim(0);
    } else {
        conn.request.clear();
    }
    if (!keep) {
        return false;
    }
    --conn.requestsLeft;
    auto const now = Clock::now();
    if (mode == kTooLargeSkip && conn.discardLeft > 0) {
        conn.phase = Phase::Discarding;
        conn.waitStart = now;
        conn.deadline = std::min(conn.requestDeadline, now + std::chrono::milliseconds(readTimeoutMs()));
    } else {
        conn.phase = Phase::Idle;
        conn.deadline = now + std::chrono::seconds(keep_alive_timeout_sec_);
    }
    return true;
}

void StationHttpServer::onTimer(Connection& conn, Clock::time_point now, char* scratch)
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
                m_refusals.refuse("http-body-late", conn.remoteIp, [&](std::string const& more) {
                    LOG_WARN("HTTP client {} did not send its request body within its time: answered 408, "
                             "connection closed{}", conn.remoteIp, more);
                });
                if (refuse(conn, 408, "request body not received in time")) {
                    release(conn);
                }
            } else {
                if (conn.phase != Phase::Fresh) {
                    m_refusals.refuse("http-request-late", conn.remoteIp, [&](std::string const& more) {
                        LOG_WARN("HTTP client {} did not send its request within {} ms: connection dropped{}",
                                 conn.remoteIp, kRequestDeadlineMs, more);
                    });
                }
                closeConnection(conn);
            }
            return;
        }
        if (!conn.stalled && now - conn.waitStart >= std::chrono::milliseconds(kStallGraceMs)) {
            // What may have arrived in the meantime first: a request that is whole is no stall.
            if (!readConnection(conn, scratch) || !advance(conn)) {
                return;
            }
            bool const waits = conn.phase == Phase::Fresh || conn.phase == Phase::Reading || conn.phase == Phase::Discarding;
            // Unless a request answered meanwhile started the wait anew.
            std::size_t held = 0;
            StallBound const bound = waits && now - conn.waitStart >= std::chrono::milliseconds(kStallGraceMs)
                ? markStalled(conn, held)
                : StallBound::None;
            if (bound == StallBound::PerAddress) {
                m_refusals.refuse("http-stalled-per-client", conn.remoteIp, [&](std::string const& more) {
                    LOG_WARN("HTTP client {} holds {} waiting connections, the most one client may: one more "
                             "dropped{}", conn.remoteIp, held, more);
                });
            } else if (bound == StallBound::Total) {
                m_refusals.refuse("http-stalled-total", conn.remoteIp, [&](std::string const& more) {
                    LOG_WARN("HTTP clients hold {} waiting connections, the most all clients may ({} of them from "
                             "{}): one more dropped{}", kMaxStalledTotal, held, conn.remoteIp, more);
                });
            }
            if (bound != StallBound::None) {
                closeConnection(conn);
                return;
            }
        }
        break;
    case Phase::Serving:
        break;
    }
    release(conn);
}

bool StationHttpServer::refuse(Connection& conn, int status, char const* reason)
{
    unmarkStalled(conn);
    Buffer().swap(conn.in); // nothing after the refused request is read
    if (!m_stopping.load()) {
        std::string const body = std::string("{\"error\":\"") + reason + "\",\"status\":\"invalid_request\"}";
        std::string refusal = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
        for (auto const& header : m_defaultHeaders) {
            refusal += header.first + ": " + header.second + "\r\n";
        }
        refusal += "Connection: close\r\nContent-Type: application/json\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        conn.phase = Phase::Serving;
        RequestStream stream(*this, conn);
        stream.write(refusal.data(), refusal.size());
        stream.flush();
    }
    return linger(conn);
}

bool StationHttpServer::refuseFraming(Connection& conn, char const* kind, std::string const& what, int status,
                                      char const* reason)
{
    m_refusals.refuse(kind, conn.remoteIp, [&](std::string const& more) {
        LOG_WARN("HTTP client {} sent {}: answered {}, connection closed{}", conn.remoteIp, what, status, more);
    });
    return refuse(conn, status, reason);
}

bool StationHttpServer::linger(Connection& conn)
{
    // The client may still be sending what nobody read: closing on unread bytes would reset the
    // connection and could destroy the answer before the client read it.
    unmarkStalled(conn);
    if (conn.peerClosed) {
        closeConnection(conn);
        return false;
    }
    ::shutdown(conn.fd, SHUT_WR);
    Buffer().swap(conn.in);
    conn.phase = Phase::Lingering;
    conn.lingerLeft = kLingerBytes;
    conn.deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    return true;
}

void StationHttpServer::closeConnection(Connection& conn)
{
    unmarkStalled(conn);
    int const fd = conn.fd;
    Shard& shard = shardOf(fd);
    std::lock_guard<std::mutex> lock(shard.mutex);
    clearTimerLocked(shard, conn, true);
    ::epoll_ctl(conn.group->epollFd, EPOLL_CTL_DEL, fd, nullptr);
    conn.group->connections.fetch_sub(1);
    // Closed under the lock: a connection accepted on the same number is added after this one is
    // gone.
    ::close(fd);
    shard.connections.erase(fd); // destroys conn
}

StationHttpServer::Clock::time_point StationHttpServer::nextDeadline(Connection const& conn) const
{
    Clock::time_point at = conn.deadline;
    bool const waiting = conn.phase == Phase::Fresh || conn.phase == Phase::Reading || conn.phase == Phase::Discarding;
    if (waiting && !conn.stalled) {
        at = std::min(at, conn.waitStart + std::chrono::milliseconds(kStallGraceMs));
    }
    return at;
}

} // namespace qelt::http
