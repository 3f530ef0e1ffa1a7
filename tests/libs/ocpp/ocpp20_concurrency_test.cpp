// The OCPP 2.0.1 stack used from several threads while the central system sends its requests, and
// stopped while calls are in progress.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ocpp20_test_support.h"

namespace {

using namespace ocpp20test;
using ocpp::chargepoint::ocpp20::IChargePoint20;
using qelt::test::CentralSystem;
using nlohmann::json;

// Calls of several threads each get their own answer while requests of the central system are
// dispatched in between; a stop() cuts every call in progress off, and none is left waiting.
TEST(Ocpp20Concurrency, CallsOfSeveralThreadsAndStopWhileCalling)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    SchemaFolder schemas;
    QELT_REQUIRE_OCPP20_SCHEMAS(schemas);
    CentralSystem cs;
    CentralSystem::Options o;
    o.protocol = "ocpp2.0.1";
    o.scenario = {{"rejectedIdTags", {"BAD-1", "BAD-3"}}};
    ASSERT_TRUE(cs.start(o));
    TestConfig20 config(cs.url(), schemas.path());
    RecordingHandler20 handler;
    auto cp = IChargePoint20::create(config, handler);
    ASSERT_TRUE(cp);
    ASSERT_TRUE(cp->start());
    ASSERT_TRUE(handler.waitFor([&] { return handler.connected() >= 1; }));

    constexpr int kThreads = 4;
    constexpr int kCalls = 10;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Odd threads use a rejected tag: each answer must match its own request.
            std::string const tag = (t % 2 == 1 ? "BAD-" : "OK-") + std::to_string(t);
            for (int i = 0; i < kCalls; ++i) {
                AuthorizeReq req;
                req.idToken.idToken = tag;
                req.idToken.type = IdTokenEnumType::ISO14443;
                AuthorizeConf conf;
                std::string code;
                std::string message;
                bool const ok = cp->call(req, conf, code, message);
                auto const expected = t % 2 == 1 ? AuthorizationStatusEnumType::Invalid : AuthorizationStatusEnumType::Accepted;
                if (!ok || conf.idTokenInfo.status != expected) {
                    ++wrong;
                }
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        json const outcome = cs.call("ClearVariableMonitoring", {{"id", {i}}});
        EXPECT_EQ(outcome.value("event", ""), "callResult");
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(handler.calls().size(), 5u);

    // Calls that never get an answer are cut off by stop().
    ASSERT_TRUE(cs.setScenario({{"noAnswer", {"Heartbeat"}}}));
    std::atomic<int> returned{0};
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            HeartbeatConf beat;
            std::string code;
            std::string message;
            if (!cp->call(HeartbeatReq{}, beat, code, message)) {
                ++returned;
            }
        });
    }
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& log) { return !CentralSystem::calls(log, "Heartbeat").empty(); }));
    EXPECT_TRUE(cp->stop());
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(returned.load(), kThreads);
}

} // namespace
