// OCPP-J RPC layer under concurrent callers, against the local central system.

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "central_system.h"
#include "ocpp/rpc/rpc_client.h"

using nlohmann::json;
using ocpp::rpc::CallResultE;
using ocpp::rpc::RpcClient;
using qelt::test::CentralSystem;
using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 10s)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Listener : public ocpp::rpc::IRpcListener {
public:
    void rpcConnected() override { ++connected; }
    void rpcDisconnected() override {}
    void rpcConnectionFailed() override {}
    bool rpcCallReceived(std::string const& action, json const&, json& response, std::string&, std::string&) override
    {
        if (action == "RemoteStopTransaction") {
            // The k-th request follows the k-th answer, which must have been handled completely.
            int const k = ++remoteStops;
            if (handledAnswers.load() < k) {
                ++early;
            }
            response = {{"status", "Accepted"}};
            return true;
        }
        if (action == "GetConfiguration") {
            response = {{"configurationKey", json::array()}, {"unknownKey", json::array()}};
            return true;
        }
        return false;
    }
    std::atomic<int> connected{0};
    std::atomic<int> answers{0};        // CALLRESULTs received by the caller
    std::atomic<int> handledAnswers{0}; // of them, handled to the end
    std::atomic<int> remoteStops{0};
    std::atomic<int> early{0};          // requests that overtook the handling of an answer
};

class RpcConcurrency : public ::testing::Test {
protected:
    void SetUp() override { QELT_REQUIRE_CENTRAL_SYSTEM(); }
    void TearDown() override { rpc.stop(); }

    void startAll(json const& scenario)
    {
        CentralSystem::Options co;
        co.scenario = scenario;
        ASSERT_TRUE(cs.start(co));
        rpc.setListener(&listener);
        ocpp::websocket::ConnectOptions o;
        o.retryInterval = 100ms;
        ASSERT_TRUE(rpc.start(cs.url(), "CP1", o));
        ASSERT_TRUE(waitUntil([&] { return listener.connected >= 1 && rpc.isConnected(); }));
    }

    CentralSystem cs;
    Listener listener;
    RpcClient rpc;
};

// Walks the central system's log in order: a CALL from the station may arrive only when every
// earlier CALL of the station has been answered. Returns the number of CALLs seen.
std::size_t expectOneCallOutstanding(CentralSystem::Log const& log)
{
    std::set<std::string> outstanding;
    std::size_t calls = 0;
    for (auto const& e : log) {
        if (!e.contains("message")) {
            continue;
        }
        auto const& m = e["message"];
        if (!m.is_array() || m.size() < 3) {
            continue;
        }
        std::string const dir = e.value("dir", "");
        std::string const id = m[1];
        if (dir == "in" && m[0] == 2) {
            EXPECT_TRUE(outstanding.empty()) << "CALL " << id << " sent while " << *outstanding.begin()
                                             << " was unanswered (seq " << e["seq"] << ")";
            outstanding.insert(id);
            ++calls;
        } else if (dir == "out" && (m[0] == 3 || m[0] == 4)) {
            outstanding.erase(id);
        }
    }
    return calls;
}

} // namespace

// Several threads calling at once never have two CALLs of the station outstanding: in the central
// system's log each CALL's answer precedes the next CALL, even with slow answers.
TEST_F(RpcConcurrency, ThreadsNeverHaveTwoCallsOutstanding)
{
    startAll({{"delayMs", {{"Authorize", 20}, {"Heartbeat", 5}}}});
    constexpr int kThreads = 4;
    constexpr int kCallsPerThread = 6;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCallsPerThread; ++i) {
                json response;
                std::string code;
                CallResultE const r = (t % 2 == 0)
                                          ? rpc.call("Authorize", {{"idTag", "TAG" + std::to_string(t)}}, response, code, 30000ms)
                                          : rpc.call("Heartbeat", json::object(), response, code, 30000ms);
                if (r == CallResultE::Ok) {
                    ++ok;
                }
            }
        });
    }
    // Meanwhile the central system sends its own CALLs, which do not count as the station's.
    for (int i = 0; i < 3; ++i) {
        auto const outcome = cs.call("GetConfiguration", json::object());
        EXPECT_FALSE(outcome.is_null());
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(ok, kThreads * kCallsPerThread);
    auto const log = cs.log();
    EXPECT_EQ(expectOneCallOutstanding(log), static_cast<std::size_t>(kThreads * kCallsPerThread));
}

// The wait for the turn counts against a caller's time-out: behind an unanswered CALL, a second
// caller times out without its CALL ever being sent.
TEST_F(RpcConcurrency, WaitForTheTurnCountsAgainstTheTimeout)
{
    startAll({{"noAnswer", {"Heartbeat"}}});
    CallResultE first = CallResultE::Ok;
    std::thread blocker([&] {
        json response;
        std::string code;
        first = rpc.call("Heartbeat", json::object(), response, code, 3000ms);
    });
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return !CentralSystem::calls(l, "Heartbeat").empty(); }));
    json response;
    std::string code;
    EXPECT_EQ(rpc.call("Authorize", {{"idTag", "TAG"}}, response, code, 300ms), CallResultE::Timeout);
    blocker.join();
    EXPECT_EQ(first, CallResultE::Timeout);
    EXPECT_TRUE(CentralSystem::calls(cs.log(), "Authorize").empty());
}

// stop() releases the caller whose CALL is outstanding and every caller waiting for its turn.
TEST_F(RpcConcurrency, StopReleasesEveryWaitingCaller)
{
    startAll({{"noAnswer", {"Heartbeat"}}});
    constexpr int kThreads = 4;
    std::atomic<int> stopped{0};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            json response;
            std::string code;
            if (rpc.call("Heartbeat", json::object(), response, code, 60000ms) == CallResultE::Stopped) {
                ++stopped;
            }
            ++finished;
        });
    }
    ASSERT_TRUE(cs.waitFor([](CentralSystem::Log const& l) { return !CentralSystem::calls(l, "Heartbeat").empty(); }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(finished, 0);
    rpc.stop();
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(stopped, kThreads);
    EXPECT_EQ(CentralSystem::calls(cs.log(), "Heartbeat").size(), 1u);
}

// A request the central system sends the moment it answers is handed to the listener only after
// the caller has handled that answer (CallOptions::onResult), on every round, while other
// threads keep calling.
TEST_F(RpcConcurrency, AnswerHandledBeforeTheRequestThatFollowsIt)
{
    startAll({{"remoteStopAfterStart", true}});
    std::atomic<bool> stop{false};
    std::thread other([&] {
        while (!stop) {
            json response;
            std::string code;
            rpc.call("Heartbeat", json::object(), response, code, 5000ms);
        }
    });
    constexpr int kRounds = 10;
    for (int i = 0; i < kRounds; ++i) {
        ocpp::rpc::CallOptions options;
        options.onResult = [&](json const&) {
            ++listener.answers;
            std::this_thread::sleep_for(20ms);
            ++listener.handledAnswers;
        };
        json response;
        std::string code;
        json const start = {{"connectorId", 1}, {"idTag", "TAG1"}, {"meterStart", 0},
                            {"timestamp", "2026-03-09T08:05:03Z"}};
        ASSERT_EQ(rpc.call("StartTransaction", start, response, code, 5000ms, options), CallResultE::Ok);
    }
    ASSERT_TRUE(waitUntil([&] { return listener.remoteStops.load() >= kRounds; }));
    stop = true;
    other.join();
    EXPECT_EQ(listener.early.load(), 0);
}
