// Many clients at once on the server's worker pool: every request is answered, the rate limit
// counts each client's requests once, connections of every kind (busy, trickling, idle, dropped)
// are served and ended side by side, and a stop with connections open ends in time.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/http/qelt_http_service_impl.h"
#include "support/curl_client.h"
#include "support/station_scratch.h"

namespace {

using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;
using Clock = std::chrono::steady_clock;

// A scratch station whose API listens on a free loopback port.
class ApiStation {
public:
    ApiStation() : m_station(false)
    {
        nlohmann::json const config = {{"version", "1.0"}, {"services", {{"http", {{"ip", "127.0.0.1"}, {"port", 0}}}}}};
        qelt::test::writeFile(m_station.path("config.json"), config.dump());
        m_station.initConfig();
    }

private:
    qelt::test::ScratchStation m_station;
};

// Runs the server of `impl` on `server`; the port it listens on, 0 when it did not within 20 s.
uint16_t serve(Impl& impl, std::thread& server)
{
    server = std::thread([&impl] { impl.run(); });
    auto const deadline = Clock::now() + std::chrono::seconds(20);
    while (impl.boundPort() == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return impl.boundPort();
}

// A loopback connection to the server, from `source`.
int connectTo(uint16_t port, std::string const& source = "127.0.0.1")
{
    int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string const& bytes)
{
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Reads until `count` answers to /ping arrived (true), or the server ended the connection or
// `limit` passed (false); `ended` tells whether the server ended it.
bool receivePongs(int fd, int count, std::chrono::milliseconds limit, bool& ended)
{
    static std::string const pong = R"({"message":"pong","status":"ok"})";
    std::string received;
    ended = false;
    auto const deadline = Clock::now() + limit;
    for (;;) {
        int found = 0;
        for (std::size_t at = received.find(pong); at != std::string::npos; at = received.find(pong, at + 1)) {
            ++found;
        }
        if (found >= count) {
            return true;
        }
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd in{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&in, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[4096];
        ssize_t const n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ended = true;
            return false;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// 48 clients at once, more than the 32 workers: loopback ones are all served; of 24 requests
// from the one non-exempt client, 10 (its burst) plus at most one per second that the run lasts
// are served and the rest refused with 429.
TEST(HttpServerConcurrency, ParallelClientsAreAllAnsweredAndCountedOnce)
{
    ApiStation station;
    Impl impl;
    std::thread server;
    ASSERT_NE(serve(impl, server), 0);
    std::string const url = "http://127.0.0.1:" + std::to_string(impl.boundPort()) + "/cp/support-list";
    // One request first: the HTTP library builds function-local tables on its first request, in
    // its own uninstrumented code, whose guard ThreadSanitizer cannot see.
    ASSERT_EQ(qelt::test::curl("GET", url).status, 200);

    std::atomic<int> loopbackServed{0};
    std::atomic<int> limitedServed{0};
    std::atomic<int> limitedRefused{0};
    std::atomic<int> other{0};
    auto const started = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < 48; ++c) {
        clients.emplace_back([&, c] {
            qelt::test::CurlRequest request;
            request.url = url;
            bool const limited = c % 2 == 0;
            if (limited) {
                request.sourceAddress = "127.0.0.2";
            }
            int const status = qelt::test::curl(request).status;
            if (status == 200) {
                ++(limited ? limitedServed : loopbackServed);
            } else if (status == 429 && limited) {
                ++limitedRefused;
            } else {
                ++other;
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    auto const tookSec = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    impl.stop();
    server.join();

    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(loopbackServed.load(), 24);
    EXPECT_EQ(limitedServed.load() + limitedRefused.load(), 24);
    EXPECT_GE(limitedServed.load(), 10);
    EXPECT_LE(limitedServed.load(), 10 + static_cast<int>(tookSec.count()) + 1);
}

// At once: busy keep-alive clients (some pipelining), clients whose heads trickle past the read
// time-out, clients that drop their connection in the middle of a request, and idle keep-alive
// connections that reach the keep-alive time-out. Every whole request is answered, every
// trickling and idle connection is ended by the server, and the stop ends in time after.
TEST(HttpServerConcurrency, ConnectionsOfEveryKindSideBySide)
{
    ApiStation station;
    Impl impl;
    impl.server.set_read_timeout(0, 200000);
    impl.server.set_keep_alive_timeout(1);
    std::thread server;
    uint16_t const port = serve(impl, server);
    ASSERT_NE(port, 0);
    ASSERT_EQ(qelt::test::curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/ping").status, 200);

    std::string const ping = "GET /ping HTTP/1.1\r\nHost: station\r\n\r\n";
    constexpr int kEach = 8;
    std::atomic<int> busyAnswered{0};
    std::atomic<int> trickleEnded{0};
    std::atomic<int> idleEnded{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kEach; ++c) {
        // Busy: 40 requests, one or two at a time, reconnecting when the keep-alive count ends one.
        clients.emplace_back([&, c] {
            int fd = -1;
            for (int i = 0; i < 40;) {
                if (fd < 0) {
                    fd = connectTo(port);
                }
                int const batch = (c % 2 == 1 && i + 1 < 40) ? 2 : 1;
                std::string requests;
                for (int b = 0; b < batch; ++b) {
                    requests += ping;
                }
                bool ended = false;
                if (fd >= 0 && sendAll(fd, requests) && receivePongs(fd, batch, std::chrono::seconds(10), ended)) {
                    busyAnswered += batch;
                    i += batch;
                } else {
                    ::close(fd);
                    fd = -1;
                    if (!ended) {
                        return; // no answer in time: counted as missing
                    }
                }
            }
            ::close(fd);
        });
        // Trickling: a head byte every 50 ms, past the read time-out of 200 ms only at the end;
        // from addresses of their own, as the stalled connections of one address are bounded.
        clients.emplace_back([&, c] {
            int const fd = connectTo(port, "127.0.0." + std::to_string(20 + c));
            sendAll(fd, "GET /ping HTTP/1.1\r\nX-Slow: ");
            auto const until = Clock::now() + std::chrono::seconds(15);
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * c));
            while (Clock::now() < until) {
                pollfd in{fd, POLLIN, 0};
                if (::poll(&in, 1, 0) == 1) {
                    char byte;
                    if (::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) {
                        ++trickleEnded;
                        break;
                    }
                }
                // Slower and slower: once a pause passes the read time-out the server ends it.
                sendAll(fd, "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(Clock::now() < until - std::chrono::seconds(13) ? 50 : 400));
            }
            ::close(fd);
        });
        // Dropped: half a request (or half a body), then gone.
        clients.emplace_back([&, c] {
            for (int i = 0; i < 10; ++i) {
                int const fd = connectTo(port);
                sendAll(fd, c % 2 == 0 ? std::string("GET /ping HTTP/1.1\r\nHo")
                                        : std::string("POST /ping HTTP/1.1\r\nContent-Length: 50\r\n\r\n{\"a\""));
                if (i % 3 == 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                ::close(fd);
            }
        });
        // Idle: one request, then nothing until the server ends the connection.
        clients.emplace_back([&] {
            int const fd = connectTo(port);
            bool ended = false;
            if (fd >= 0 && sendAll(fd, ping) && receivePongs(fd, 1, std::chrono::seconds(10), ended) &&
                !receivePongs(fd, 2, std::chrono::seconds(10), ended) && ended) {
                ++idleEnded;
            }
            ::close(fd);
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    auto const stopping = Clock::now();
    impl.stop();
    server.join();
    EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(2));
    EXPECT_EQ(busyAnswered.load(), kEach * 40);
    EXPECT_EQ(trickleEnded.load(), kEach);
    EXPECT_EQ(idleEnded.load(), kEach);
}

} // namespace
