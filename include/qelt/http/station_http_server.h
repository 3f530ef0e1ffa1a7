#pragma once
// The HTTP API's server: cpp-httplib's request processing (routes, hooks, answers) behind the
// station's own connection handling, so that slow or idle clients never hold the worker pool and
// no client can smuggle a request past an answer.
//
// A few connection threads each wait (epoll) on the listening socket, a stop descriptor and their
// connections that are not being answered. They accept, read each request whole into the
// connection's buffer (HttpRequestFramer tells where it ends) and only then hand it to a pool
// thread, which runs the library's processing over the buffered bytes, writes the answer and gives
// the connection back for its next request. So reading a request and waiting on an idle
// keep-alive connection cost no pool thread.
//   - the listening socket is bound exclusively (SO_REUSEADDR only: a second process on the port
//     fails its bind) and listens with a backlog that fits the pool and its queue;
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
//     passes the limit and its connection ends;
//   - an answer given with closeAfterAnswer() (a refusal whose body was never read), and an answer
//     to a request the library read other than it arrived, end the connection after it is written.
// Keep-alive count, keep-alive idle time-out and the read and write time-outs are the server's
// settings, as with the library's own loop.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <httplib.h>

#include "qelt/http/http_request_framer.h"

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

    // Marks the answer being written on this thread as the connection's last one.
    static void closeAfterAnswer();

    // Stalled connections of an address now (for the tests).
    std::size_t stalledConnections(std::string const& address) const;

    // Raises the listen backlog of the bound socket; false when nothing is bound (or the server
    // already stopped).
    bool raiseBacklog();
    // Serves the bound socket until stop(); true when it ended by the stop (also a stop that came
    // before).
    bool listen_after_bind();
    bool is_running() const { return m_running.load(); }
    // Ends the server: its connection thread leaves its wait at once. Ordered with raiseBacklog:
    // the listening socket is never closed while its backlog is being raised, nor raised once
    // closed (its number may already be reused). A stopped server stays stopped.
    void stop();

private:
    struct Connection;
    struct Loop;
    class RequestStream;
    friend class RequestStream;
    using Clock = std::chrono::steady_clock;
    using TimerKey = std::pair<Clock::time_point, int>;

    // Connection threads.
    void runLoop(Loop& loop, int listenFd);
    void acceptConnections(Loop& loop, int listenFd);
    // Reads what arrived; false when the connection was closed.
    bool readConnection(Connection& conn);
    // Frames the buffered bytes and hands a whole request on; false when the connection was closed.
    bool advance(Connection& conn);
    void dispatch(Connection& conn, std::size_t bytes, int mode);
    void takeBack(Connection& conn);
    void onTimer(Connection& conn, Clock::time_point now);
    void linger(Connection& conn);
    void closeConnection(Connection& conn);
    void arm(Connection& conn);
    void disarm(Connection& conn);
    void setTimer(Connection& conn, Clock::time_point at);
    void clearTimer(Connection& conn);
    void updateTimer(Connection& conn);
    void startRequest(Connection& conn, Clock::time_point now);
    // Counts the connection as stalled; false (and nothing counted) over a bound.
    bool markStalled(Connection& conn);
    void unmarkStalled(Connection& conn);
    int64_t readTimeoutMs() const;
    int64_t writeTimeoutMs() const;

    // Pool thread.
    void serve(Connection& conn);

    std::atomic<int> m_listenFd{-1};
    std::mutex m_listenMutex; // the listening socket's backlog change and close against the stop
    int m_stopFd = -1;        // readable once stopped (never drained)
    bool m_stopRequested = false; // under m_listenMutex
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopping{false};

    // Each connection belongs to one connection thread (while it is answered, to its pool thread).
    std::vector<std::unique_ptr<Loop>> m_loops;
    std::unique_ptr<httplib::TaskQueue> m_pool;

    mutable std::mutex m_stalledMutex;
    std::map<std::string, std::size_t> m_stalled; // stalled connections per remote address
    std::size_t m_stalledTotal = 0;
};

} // namespace qelt::http
