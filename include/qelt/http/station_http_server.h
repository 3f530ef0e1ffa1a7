#pragma once
// The HTTP API's server: cpp-httplib's server with the station's own connection loop, so that one
// client cannot hold the worker pool or smuggle a request past an answer.
//
// Per connection, on one pool thread:
//   - the listening socket is bound exclusively (SO_REUSEADDR only: a second process on the port
//     fails its bind) and listens with a backlog that fits the pool and its queue;
//   - each request (its headers and body) must arrive within kRequestDeadlineMs of its first byte,
//     each read within the read time-out; past either the connection is dropped;
//   - a connection that waits for bytes longer than kStallGraceMs (a new connection that sends
//     nothing yet, a request that trickles in) is stalled; an address may hold at most
//     kMaxStalledPerAddress stalled connections, further ones are dropped, so slow clients of one
//     address never hold more than that many pool threads;
//   - an answer given with closeAfterAnswer() (a refusal whose body was never read) ends the
//     connection after it is written, so the unread body is never taken as the next request.
// Keep-alive count, keep-alive idle time-out and the read and write time-outs are the server's
// settings, as with the library's own loop.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <httplib.h>

namespace qelt::http {

class StationHttpServer : public httplib::Server {
public:
    static constexpr int64_t kRequestDeadlineMs = 10000;   // headers and body of one request [ms]
    static constexpr int64_t kStallGraceMs = 100;          // a wait this long makes a connection stalled [ms]
    static constexpr std::size_t kMaxStalledPerAddress = 8;
    static constexpr int kListenBacklog = 512;             // pending handshakes the kernel keeps

    StationHttpServer();
    ~StationHttpServer() override = default;

    // Marks the answer being written on this thread as the connection's last one.
    static void closeAfterAnswer();

    // Stalled connections of an address now (for the tests).
    std::size_t stalledConnections(std::string const& address) const;

    // Raises the listen backlog of the bound socket; false when nothing is bound (or the server
    // already stopped).
    bool raiseBacklog();
    // As the library's stop, ordered with raiseBacklog: the listening socket is never closed while
    // its backlog is being raised, nor raised once closed (its number may already be reused).
    void stop();

private:
    class ConnectionStream;
    friend class ConnectionStream;

    bool process_and_close_socket(socket_t sock) override;
    // Waits until `sock` is readable, for at most `timeoutMs`, in slices that notice the server's
    // stop; counts the connection as stalled past the grace while it waits when `counts`. False:
    // time-out, stop, error, or over the stalled bound.
    bool waitReadable(socket_t sock, std::string const& address, int64_t timeoutMs, bool counts);
    bool markStalled(std::string const& address);
    void unmarkStalled(std::string const& address);

    std::atomic<int> m_listenFd{-1};
    std::mutex m_listenMutex; // the listening socket's backlog change against its close
    mutable std::mutex m_stalledMutex;
    std::map<std::string, std::size_t> m_stalled; // stalled connections per remote address
};

} // namespace qelt::http
