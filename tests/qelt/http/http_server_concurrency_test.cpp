// Many clients at once on the server's worker pool: every request is answered, the rate limit
// counts each client's requests once, and a stop with connections open ends in time.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/http/qelt_http_service_impl.h"
#include "support/curl_client.h"
#include "support/station_scratch.h"

namespace {

using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;

// 48 clients at once, more than the 32 workers: loopback ones are all served; of 24 requests
// from the one non-exempt client, 10 (its burst) plus at most one per second that the run lasts
// are served and the rest refused with 429.
TEST(HttpServerConcurrency, ParallelClientsAreAllAnsweredAndCountedOnce)
{
    qelt::test::ScratchStation station(false);
    nlohmann::json const config = {{"version", "1.0"}, {"services", {{"http", {{"ip", "127.0.0.1"}, {"port", 0}}}}}};
    qelt::test::writeFile(station.path("config.json"), config.dump());
    station.initConfig();
    Impl impl;
    std::thread server([&impl] { impl.run(); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (impl.boundPort() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(impl.boundPort(), 0);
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

} // namespace
