#pragma once
// The HTTP API's server: cpp-httplib's request processing (routes, hooks, answers) behind the
// station's own connection handling, so that slow or idle clients never hold the worker pool and
// no client can smuggle a request past an answer.
//
// A pool of worker threads, in a few groups that each share one wait (epoll), waits on the
// listening socket, a stop descriptor, the deadlines of the connections and every connection that
// is not being answered. A worker woken by a connection reads what arrived into the connection's
// buffer (HttpRequestFramer tells where a request ends); only a request that has arrived whole is
// answered, by that worker at once: the library's processing runs over the buffered bytes and the
// answer is written, and the connection goes back to the wait for its next request. So reading a
// request and waiting on an idle keep-alive connection hold no worker, and a request costs one
// wake-up.
//   - a new connection wakes a worker of a group that has one waiting, which puts it into the
//     group with the fewest connections, where it stays; while every worker of a group is
//     answering, the group's other connections wait for one;
//   - the listening socket is bound exclusively (SO_REUSEADDR only: a second process on the port
//     fails its bind) and listens with a backlog that fits the pool;
//   - each request (its headers and body) must arrive within kRequestDeadlineMs of its first byte,
//     with no pause longer than the read time-out; past either a request whose head is missing is
//     dropped, one whose body is missing is answered with "Connection: close" and its connection
//     ends;
//   - a connection that has been waiting for a request's bytes longer than kStallGraceMs (a new
//     connection that sends nothing yet, a request that trickles in) is stalled; an address may
//     hold at most kMaxStalledPerAddress stalled connections and all addresses together
//     kMaxStalledTotal, further ones are dropped;
//   - a body is bounded by the payload limit while it arrives: over it with a Content-Length the
//     answer is 413 and the body is skipped unread, a chunked one is answered 413 as soon as it
//     passes the limit and its connection ends, and so does one whose client waits for
//     "100 Continue" (which is not sent);
//   - the framer's reading of a request is the one that counts: a request it does not find well
//     framed is answered 400 (501 for a transfer coding other than chunked or a method the library
//     does not know, 505 for another major HTTP version, 414 for a request line and 431 for a
//     header line over the library's line bound or a head over kMaxHeadBytes, 408 for a body that
//     did not arrive in time) by the server itself, and the connection ends; the library gets only
//     whole requests, a chunked one rewritten with its decoded body's length, a later HTTP/1 minor
//     version as HTTP/1.1;
//   - a body the library does not read (a GET's) is skipped by its framing, and the connection
//     goes on;
//   - an answer given with closeAfterAnswer() (a refusal whose body was never read), and an answer
//     to a request the library read other than it arrived, end the connection after it is written;
//     every answer after which the connection ends says "Connection: close";
//   - a request or a body this large leaves its buffers' memory to the system, not to the heap;
//   - lines about refused clients go through a RateLimitedLog, one per kind and address a minute.
// Keep-alive count, keep-alive idle time-out and the read and write time-outs are the server's
// settings, as with the library's own loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "qelt/http/http_request_framer.h"
#include "qelt/rate_limited_log.h"

namespace qelt::http {

class StationHttpServer : public httplib::Server {
public:
    static constexpr int64_t kRequestDeadlineMs = 10000;   // headers and body of one request [ms]
    static constexpr int64_t kStallGraceMs = 100;          // a wait this long makes a connection stalled [ms]
    static constexpr std::size_t kMaxStalledPerAddress = 8;
    static constexpr std::size_t kMaxStalledTotal = 128;
    static constexpr std::size_t kMaxHeadBytes = 64 * 1024; // request line and headers [bytes]
    static constexpr int kListenBacklog = 512;             // pending handshakes the kernel keeps

    StationHttpServer();
    ~StationHttpServer() override;
    StationHttpServer(StationHttpServer const&) = delete;
    StationHttpServer& operator=(StationHttpServer const&) = delete;

    // Marks the answer being written on this thread as the connection's last one (it says
    // "Connection: close").
    static void closeAfterAnswer();

    // What the library is told of a whole request beyond its bytes, as the framer read them: a
    // request without a length has an empty body (the library would read one up to the
    // connection's end), and the server itself sends "100 Continue".
    static void adaptRequest(HttpRequestFramer const& framer, httplib::Request& req);

    // The library's default headers, also kept for the answers the server gives itself (it hides
    // the library's own setter, which it calls).
    httplib::Server& set_default_headers(httplib::Headers headers);

    // Threads that read and answer requests; set before listening (the library's task queue is
    // not used).
    void setWorkerThreads(std::size_t count) { m_workerThreads = count; }

    // Stalled connections of an address now (for the tests).
    std::size_t stalledConnections(std::string const& address) const;

    // Raises the listen backlog of the bound socket; false when nothing is bound (or the server
    // already stopped).
    bool raiseBacklog();
    // Serves the bound socket until stop(); true when it ended by the stop (also a stop that came
    // before).
    bool listen_after_bind();
    bool is_running() const { return m_running.load(); }
    // Ends the server: its workers leave their wait at once. Ordered with raiseBacklog:
    // the listening socket is never closed while its backlog is being raised, nor raised once
    // closed (its number may already be reused). A stopped server stays stopped.
    void stop();

private:
    struct Connection;
    struct Group;
    struct Shard;
    class RequestStream;
    friend class RequestStream;
    using Clock = std::chrono::steady_clock;
    using TimerKey = std::pair<Clock::time_point, int>;

    void runWorker(Group& group, int listenFd);
    void acceptConnections(Group& group, int listenFd);
    // The connection of a woken wait, now held by this worker; null when it is gone or held.
    Connection* take(uint64_t key);
    // Gives a held connection back to the wait, with its next deadline.
    void release(Connection& conn);
    // Takes the shard's connections whose deadline passed and acts on each.
    void expire(Shard& shard, char* scratch);
    // Reads what arrived; false when the connection was closed.
    bool readConnection(Connection& conn, char* scratch);
    // Frames the buffered bytes and answers each whole request; true when the connection waits
    // for more (to be released), false when it was closed.
    bool advance(Connection& conn);
    // Answers the first `bytes` buffered bytes; true when the connection goes on.
    bool answer(Connection& conn, std::size_t bytes, int mode);
    void onTimer(Connection& conn, Clock::time_point now, char* scratch);
    // After a last answer; true when the connection lingers (to be released), false when closed.
    bool linger(Connection& conn);
    void closeConnection(Connection& conn);
    void startRequest(Connection& conn, Clock::time_point now);
    Clock::time_point nextDeadline(Connection const& conn) const;
    Shard& shardOf(int fd) { return *m_shards[static_cast<std::size_t>(fd) % m_shards.size()]; }
    // Under the shard's mutex.
    void setTimerLocked(Shard& shard, Connection& conn, Clock::time_point at);
    void clearTimerLocked(Shard& shard, Connection& conn, bool closing);
    // Which bound refused a stalled connection.
    enum class StallBound { None, PerAddress, Total };
    // Counts the connection as stalled; over a bound nothing is counted, and `held` is what the
    // address holds.
    StallBound markStalled(Connection& conn, std::size_t& held);
    // Answers a request the library never sees with `status` and "Connection: close", and ends
    // the connection; true when it lingers (to be released), false when closed.
    bool refuse(Connection& conn, int status, char const* reason);
    // refuse() of a request its framing refused, with a line about the client (`what` it sent) once
    // per `kind` and address a minute.
    bool refuseFraming(Connection& conn, char const* kind, std::string const& what, int status, char const* reason);
    void unmarkStalled(Connection& conn);
    int64_t readTimeoutMs() const;
    int64_t writeTimeoutMs() const;

    std::atomic<int> m_listenFd{-1};
    std::mutex m_listenMutex; // the listening socket's backlog change and close against the stop
    int m_stopFd = -1;        // readable once stopped (never drained)
    bool m_stopRequested = false; // under m_listenMutex
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};
    std::size_t m_workerThreads = CPPHTTPLIB_THREAD_POOL_COUNT;

    std::vector<std::unique_ptr<Group>> m_groups;
    // Connections and their deadlines, spread by descriptor so that workers seldom meet on a lock.
    // A connection is either in the wait (`waiting`, with a deadline) or held by one worker.
    std::vector<std::unique_ptr<Shard>> m_shards;
    std::atomic<uint64_t> m_accepted{0}; // connections accepted, for the keys of their waits

    httplib::Headers m_defaultHeaders; // set before listening
    RateLimitedLog m_refusals;         // lines about refused clients, per kind and address

    mutable std::mutex m_stalledMutex;
    std::map<std::string, std::size_t> m_stalled; // stalled connections per remote address
    std::size_t m_stalledTotal = 0;
};

} // namespace qelt::http
