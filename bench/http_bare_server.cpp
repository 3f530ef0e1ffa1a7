// A plain cpp-httplib server for the HTTP benchmark: GET /ping answers the bytes the station's
// API answers (status, headers, body), with the settings of the station's server core (32
// workers, keep-alive, timeouts, payload limit, an exclusive bind and the raised listen backlog),
// and nothing else: no rate limiter, no hooks, no logging, the library's own connection loop. It is the yardstick bench/http_wrk_bench.sh measures the station's server against.
//
// Usage: qelt-http-bare-server [PORT]   (0 or absent: a free port). It listens on 127.0.0.1
// only, prints "listening on 127.0.0.1:PORT" once bound and stops on SIGTERM or SIGINT.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <pthread.h>
#include <sys/socket.h>

#include <httplib.h>

namespace {

// As the station's server core sets them.
constexpr std::size_t kWorkerThreads = 32;
constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;
constexpr int kListenBacklog = 512;
constexpr char kPong[] = R"({"message":"pong","status":"ok"})";

httplib::Headers const& defaultHeaders()
{
    static httplib::Headers const headers = {
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Headers",
         "Content-Type, X-Key, Authorization, Access-Control-Allow-Origin, Origin, X-Requested-With, "
         "Access-Control-Allow-Credentials"},
        {"Access-Control-Allow-Credentials", "true"},
        {"Access-Control-Allow-Methods", "POST"},
    };
    return headers;
}

} // namespace

int main(int argc, char** argv)
{
    int port = 0;
    if (argc > 1) {
        char* end = nullptr;
        long const value = std::strtol(argv[1], &end, 10);
        if (end == argv[1] || *end != '\0' || value < 0 || value > 65535) {
            std::fprintf(stderr, "usage: %s [PORT]\n", argv[0]);
            return 2;
        }
        port = static_cast<int>(value);
    }

    std::signal(SIGPIPE, SIG_IGN);
    // The stop signals are taken by sigwait() below; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    httplib::Server server;
    int listenFd = -1;
    server.set_socket_options([&listenFd](socket_t sock) {
        int const yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        listenFd = sock;
    });
    server.set_default_headers(defaultHeaders());
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
    server.set_tcp_nodelay(true);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_idle_interval(0, 100000);
    server.set_keep_alive_max_count(20);
    server.set_keep_alive_timeout(2);
    server.set_payload_max_length(kMaxPayloadBytes);
    server.Get("/ping", [](httplib::Request const&, httplib::Response& res) {
        res.status = 200;
        res.set_content(kPong, "application/json");
    });

    int bound = -1;
    if (port == 0) {
        bound = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", port)) {
        bound = port;
    }
    if (bound <= 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    // The library listens with a backlog of 5; a second listen() on Linux sets it anew.
    if (listenFd >= 0) {
        ::listen(listenFd, kListenBacklog);
    }
    std::printf("listening on 127.0.0.1:%d\n", bound);
    std::fflush(stdout);

    std::thread listener([&server] { server.listen_after_bind(); });
    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    listener.join();
    return 0;
}
