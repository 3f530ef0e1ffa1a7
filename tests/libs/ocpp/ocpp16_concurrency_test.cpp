// Several threads use the OCPP 1.6 charge point at once while its worker drains the transaction
// queue; the central system's log shows the station never has two CALLs outstanding.

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "ocpp16_test_support.h"

using namespace ocpp16test;
using qelt::test::CentralSystem;

namespace {

// The largest number of the station's CALLs that were unanswered at one moment, from the
// central system's log (a CALL is logged when it arrives, its answer when it is sent).
std::size_t maxOutstanding(Log const& log)
{
    std::set<std::string> open;
    std::size_t most = 0;
    for (auto const& entry : log) {
        if (!entry.contains("message") || !entry["message"].is_array() || entry["message"].size() < 3) {
            continue;
        }
        auto const& frame = entry["message"];
        int const type = frame[0];
        std::string const id = frame[1];
        std::string const dir = entry["dir"];
        if (dir == "in" && type == 2) {
            open.insert(id);
            most = std::max(most, open.size());
        } else if (dir == "out" && (type == 3 || type == 4)) {
            open.erase(id);
        }
    }
    return most;
}

} // namespace

// Two card readers authorize while the worker sends queued MeterValues and a third thread sends
// StatusNotifications and starts and stops transactions on another connector: every call gets
// its answer and at most one CALL is outstanding at a time.
TEST(Ocpp16Concurrency, OneCallOutstanding)
{
    QELT_REQUIRE_CENTRAL_SYSTEM();
    std::string const dir = makeScratchDir();
    ASSERT_FALSE(dir.empty());
    CentralSystem cs;
    CentralSystem::Options options;
    options.scenario = {{"delayMs", 5}};
    ASSERT_TRUE(cs.start(options));
    {
        TestConfig config(cs.url(), dir + "/ocpp16.db");
        RecordingHandler handler;
        auto cp = ocpp::chargepoint::IChargePoint::create(config, config, handler);
        ASSERT_NE(cp, nullptr);
        ASSERT_TRUE(cp->start());
        ASSERT_TRUE(handler.waitForEvent("connectionStateChanged"));
        int txId = 0;
        ASSERT_EQ(cp->startTransaction(1, "TAG0", txId), AuthorizationStatus::Accepted);

        constexpr int kMeterValues = 30;
        constexpr int kAuthorizePerThread = 10;
        std::atomic<int> accepted{0};
        std::atomic<bool> go{false};
        auto reader = [&](std::string const& prefix) {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < kAuthorizePerThread; ++i) {
                std::string parent;
                if (cp->authorize(0, prefix + std::to_string(i), parent) == AuthorizationStatus::Accepted) {
                    ++accepted;
                }
            }
        };
        std::thread a(reader, "A");
        std::thread b(reader, "B");
        std::thread status([&] {
            while (!go) {
                std::this_thread::yield();
            }
            for (int i = 0; i < 10; ++i) {
                cp->statusNotification(2, i % 2 ? ChargePointStatus::Available : ChargePointStatus::Preparing);
                if (i % 3 == 0) {
                    int id = 0;
                    cp->startTransaction(2, "C" + std::to_string(i), id);
                    cp->stopTransaction(2, "C" + std::to_string(i), Reason::Local);
                }
            }
        });
        go = true;
        for (int i = 0; i < kMeterValues; ++i) {
            MeterValue mv;
            mv.timestamp = ocpp::types::DateTime::now();
            SampledValue v;
            v.value = std::to_string(i);
            mv.sampledValue.push_back(v);
            ASSERT_TRUE(cp->sendMeterValues(1, {mv}));
        }
        a.join();
        b.join();
        status.join();
        EXPECT_EQ(accepted.load(), 2 * kAuthorizePerThread);
        ASSERT_TRUE(cs.waitFor(
            [&](Log const& log) { return CentralSystem::calls(log, "MeterValues").size() >= kMeterValues; },
            std::chrono::seconds(60)));
        cp->stop();
    }
    Log const log = cs.log();
    EXPECT_EQ(CentralSystem::calls(log, "Authorize").size(), 2u * 10u);
    EXPECT_EQ(maxOutstanding(log), 1u);
    // The queue keeps its order under the load.
    auto const meter = payloads(log, "MeterValues");
    for (std::size_t i = 0; i < meter.size(); ++i) {
        EXPECT_EQ(meter[i]["meterValue"][0]["sampledValue"][0]["value"], std::to_string(i));
    }
    EXPECT_TRUE(CentralSystem::events(log, "strictValidationFailure").empty());
    removeScratchDir(dir);
}
