// Lock order of the charging-point core under concurrent callers: a back-end's device lock before the
// main lock, the main lock before the current-limit manager's lock, the listener lock never together
// with the main lock, and vendor calls with no core lock held. Run under ThreadSanitizer as well,
// which reports any inversion of these orders.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "support/test_backend.h"

namespace {

using qelt::PersistentEffectE;
using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::test::TestBackend;
using qelt::test::VendorCall;
namespace common = qelt::cp::common;

// A deadlock must fail the test instead of hanging it: the threads involved can never be joined,
// so the process ends here.
void runWithDeadline(std::function<void()> body)
{
    std::packaged_task<void()> task(std::move(body));
    std::future<void> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the scenario did not finish within 90 s\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    runner.join();
    done.get();
}

void runThreads(std::vector<std::function<void()>> const& bodies)
{
    std::vector<std::thread> threads;
    for (auto const& body : bodies) {
        threads.emplace_back(body);
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

constexpr int kRounds = 200;

class CPConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelt::test::configureLedZones(2);
        backend.install();
    }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    TestBackend backend;
};

// A board back-end delivers most events under its device lock, and its authorize and deauthorize take
// that lock; an HTTP thread authorizes and deauthorizes the same charging point meanwhile. Because the
// core releases its main lock before any vendor call, nothing deadlocks.
TEST_F(CPConcurrencyTest, DeviceLockBeforeMainLock)
{
    InternalId const id = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
    std::mutex deviceLock;
    backend.setHook([&deviceLock](VendorCall const&) { std::lock_guard<std::mutex> lock(deviceLock); });

    runWithDeadline([&] {
        runThreads({
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    {
                        std::lock_guard<std::mutex> lock(deviceLock);
                        CPEventData state = TestBackend::event(CPEventE::ConnectionStateChanged, id);
                        state.connectionState = round % 2 ? common::ConnectionStateE::Online : common::ConnectionStateE::Offline;
                        backend.send(state);
                        CPEventData warning = TestBackend::event(CPEventE::WarningRaised, id);
                        warning.warning = qelt::cp::ac::WarningE::ChargingPausedByDlm;
                        backend.send(warning);
                        std::array<float, 3> const volts{{230.0f, 231.0f, 229.0f}};
                        std::array<float, 3> const amps{{6.0f, 6.0f, 6.0f}};
                        std::array<float, 3> const hz{{50.0f, 50.0f, 50.0f}};
                        manager().updateCPLiveMeasurement(id, volts.data(), amps.data(), 4140.0f, 30.0f, 20.0f, hz.data());
                    }
                    // vehicle connected and charging updates only after the device lock is released
                    backend.send(round % 2 ? CPEventE::VehicleConnected : CPEventE::VehicleDisconnected, id);
                    backend.send(CPEventE::ChargingUpdate, id);
                }
            },
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    manager().authorizeSession("HTTP0001", common::AuthorizedByE::Remote, id, false, nullptr);
                    manager().authorize(id, "HTTP0002", common::AuthorizedByE::Remote);
                    manager().deauthorize(id, common::AuthorizedByE::Remote);
                }
            },
            [&] {
                qelt::cp::general::GeneralStatus status;
                for (int round = 0; round < kRounds; ++round) {
                    manager().userGetStatus(id, status);
                    manager().checkAuthTimers(true, false);
                }
            },
        });
    });
    for (VendorCall const& call : backend.calls()) {
        EXPECT_TRUE(call.coreLocksFree);
    }
}

// Authorizations of every kind (direct, through a waiting vehicle, the back-end's own) race with a
// central system taking the point out of operation and back: once it is finally out of operation,
// neither the core nor the back-end holds an authorization, whatever the interleaving.
TEST_F(CPConcurrencyTest, OutOfOperationEndsEveryAuthorization)
{
    InternalId const id = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
    backend.send(CPEventE::VehicleConnected, id);
    std::mutex backendMutex;
    bool backendAuthorized = false; // as the back-end sees it
    backend.setHook([&](VendorCall const& call) {
        std::lock_guard<std::mutex> lock(backendMutex);
        if (call.kind == VendorCall::KindE::Authorize) {
            backendAuthorized = true;
        } else if (call.kind == VendorCall::KindE::DeauthorizeById) {
            backendAuthorized = false;
        }
    });
    std::atomic<bool> toggling{true};
    runWithDeadline([&] {
        runThreads({
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    manager().authorize(id, "HTTP0002", common::AuthorizedByE::Remote);
                    manager().deauthorize(id, common::AuthorizedByE::Remote);
                    manager().authorizeSession("HTTP0001", common::AuthorizedByE::Remote, id, false, nullptr);
                    manager().deauthorize(id, common::AuthorizedByE::Remote);
                    {
                        // The back-end authorizes by itself and says so.
                        std::lock_guard<std::mutex> lock(backendMutex);
                        backendAuthorized = true;
                    }
                    CPEventData own = TestBackend::event(CPEventE::Authorized, id);
                    own.session.authorizedBy = common::AuthorizedByE::RFID;
                    own.session.token = stl::String("SIMCARD1");
                    backend.send(own);
                }
                toggling = false;
            },
            [&] {
                for (int round = 0; toggling; ++round) {
                    manager().setInoperative(id, round % 2 == 0);
                }
                manager().setInoperative(id, true);
            },
        });
    });
    qelt::cp::general::GeneralStatus status;
    ASSERT_EQ(manager().userGetStatus(id, status), stl::ErrorE::Ok);
    EXPECT_FALSE(status.authorized.get());
    std::lock_guard<std::mutex> lock(backendMutex);
    EXPECT_FALSE(backendAuthorized);
}

// A back-end that calls the core again from inside every vendor call, on the same thread, does not
// deadlock.
TEST_F(CPConcurrencyTest, ReentrantVendorCalls)
{
    InternalId const id = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
    backend.setHook([this](VendorCall const& call) {
        qelt::cp::general::GeneralStatus status;
        manager().userGetStatus(call.id, status);
        if (call.kind == VendorCall::KindE::Authorize) {
            backend.send(CPEventE::ChargingStarted, call.id);
        } else {
            backend.send(CPEventE::ChargingStopped, call.id);
        }
    });
    runWithDeadline([&] {
        for (int round = 0; round < 20; ++round) {
            backend.send(CPEventE::VehicleConnected, id);
            ASSERT_EQ(manager().authorizeSession("REENTER1", common::AuthorizedByE::MQTT, id, false, nullptr),
                      stl::ErrorE::Ok);
            ASSERT_EQ(manager().deauthorize(id, common::AuthorizedByE::MQTT), stl::ErrorE::Ok);
            backend.send(CPEventE::VehicleDisconnected, id);
        }
    });
    EXPECT_EQ(backend.calls(VendorCall::KindE::Authorize).size(), 20u);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 20u);
}

// Main lock before the current-limit manager's lock before consumer locks: live measurements and
// power-limit pushes hold the main lock while current limiting runs, consumer setters from back-end
// threads take the consumer lock and then the manager's, and readers of current limiting run
// alongside.
TEST_F(CPConcurrencyTest, MainLockBeforeCurrentLimitManager)
{
    InternalId const a = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
    InternalId const b = backend.createCP(common::CurrentFlowE::AC, 2, 1u);
    runWithDeadline([&] {
        runThreads({
            [&] {
                std::array<float, 3> const hz{{50.0f, 50.0f, 50.0f}};
                for (int round = 0; round < kRounds; ++round) {
                    std::array<float, 3> const volts{{225.0f + static_cast<float>(round % 10), 230.0f, 0.0f}};
                    std::array<float, 3> const amps{{10.0f, 10.0f, 0.0f}};
                    manager().updateCPLiveMeasurement(round % 2 ? a : b, volts.data(), amps.data(), 4600.0f, 30.0f,
                                                      20.0f, hz.data());
                }
            },
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    backend.send(round % 2 ? CPEventE::VehicleConnected : CPEventE::VehicleDisconnected, a);
                    manager().setEmergencyPause(b, round % 2 == 0, "energymeter_offline");
                }
            },
            [&] {
                for (int round = 0; round < kRounds; ++round) {
                    backend.consumer(a)->setAvailablePower(static_cast<float>(round));
                    backend.consumer(b)->setPriority(static_cast<uint32_t>(round));
                    qelt::CurrentLimitManager::instance().powerModel();
                    qelt::CurrentLimitManager::instance().getStrategy();
                }
            },
        });
    });
    manager().setEmergencyPause(b, false, "energymeter_offline");
    qelt::cp::RegisteredCP copy;
    qelt::test::withRecord(b, [&copy](qelt::cp::RegisteredCP& r) { copy = r; });
    EXPECT_TRUE(copy.pauseClaims.empty());
}

// Pause claims changed on two threads at once: whatever order the pause and resume events run in, once
// both calls returned the status matches the claims held (one claim held: paused).
TEST_F(CPConcurrencyTest, PauseEffectMatchesTheClaimsHeld)
{
    InternalId const id = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
    auto state = [&] {
        stl::String text;
        qelt::test::withRecord(id, [&text](qelt::cp::RegisteredCP& r) { text = r.status.charging_state.get(); });
        return std::string(text.c_str());
    };
    int mismatches = 0;
    runWithDeadline([&] {
        for (int trial = 0; trial < 1000; ++trial) {
            manager().setEmergencyPause(id, true, "ocpp_connection_loss");
            std::atomic<int> ready{0};
            auto together = [&ready] {
                ready.fetch_add(1);
                while (ready.load() < 2) {
                }
            };
            runThreads({
                [&] {
                    together();
                    manager().setEmergencyPause(id, false, "ocpp_connection_loss");
                },
                [&] {
                    together();
                    manager().setEmergencyPause(id, true, "energymeter_offline");
                },
            });
            if (state() != "paused") {
                ++mismatches;
            }
            manager().setEmergencyPause(id, false, "energymeter_offline");
            if (state() == "paused") {
                ++mismatches;
            }
        }
    });
    EXPECT_EQ(mismatches, 0);
}

// Listeners run under the listener lock only: a listener that reads the core's status while events
// arrive on several threads never meets a thread that holds the main lock and wants the listener lock.
TEST_F(CPConcurrencyTest, ListenerLockNeverUnderMainLock)
{
    class ReadingListener : public qelt::cp::CPEventListener {
    public:
        void onCPEvent(CPEventData const& event) override
        {
            qelt::cp::general::GeneralStatus status;
            GeneralCPManager::instance().userGetStatus(event.id, status);
            ++m_seen;
        }
        std::atomic<int> m_seen{0};
    };
    ReadingListener listener;
    manager().addEventListener(&listener);
    InternalId const a = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
    InternalId const b = backend.createCP(common::CurrentFlowE::AC, 2, 1u);
    runWithDeadline([&] {
        auto sender = [&](InternalId id) {
            return [&, id] {
                for (int round = 0; round < kRounds; ++round) {
                    backend.send(CPEventE::VehicleConnected, id);
                    backend.send(CPEventE::ChargingStarted, id);
                    backend.send(CPEventE::ChargingStopped, id);
                    backend.send(CPEventE::VehicleDisconnected, id);
                }
            };
        };
        runThreads({sender(a), sender(b), [&] {
                        qelt::test::TestListener other;
                        for (int round = 0; round < kRounds; ++round) {
                            manager().addEventListener(&other);
                            manager().removeEventListener(&other);
                        }
                    }});
    });
    manager().removeEventListener(&listener);
    EXPECT_EQ(listener.m_seen.load(), 2 * 4 * kRounds);
}

// Effects are shown in the order of the main-lock holds that decided them: after concurrent pauses and
// resumes the zone shows what the last status change asks for.
TEST_F(CPConcurrencyTest, EffectsFollowTheStatusOrder)
{
    InternalId const id = backend.createCP(common::CurrentFlowE::AC, 1, 0u);
    backend.send(CPEventE::VehicleConnected, id);
    backend.send(CPEventE::ChargingStarted, id);
    runWithDeadline([&] {
        auto toggler = [&](CPEventE type) {
            return [&, type] {
                for (int round = 0; round < kRounds; ++round) {
                    backend.send(type, id);
                }
            };
        };
        runThreads({toggler(CPEventE::ChargingPaused), toggler(CPEventE::ChargingResumed)});
    });
    bool const charging = qelt::test::storedStatus(id).charging.get();
    EXPECT_EQ(qelt::test::zoneEffect(0), charging ? PersistentEffectE::Charging : PersistentEffectE::ChargingDone);
}

// Connector numbers claimed on many threads at once are all different.
TEST_F(CPConcurrencyTest, ConcurrentClaimsGetDistinctConnectors)
{
    constexpr int kThreads = 8;
    constexpr int kClaims = 25;
    std::mutex resultLock;
    std::multiset<uint32_t> claimed;
    std::vector<std::function<void()>> bodies;
    for (int thread = 0; thread < kThreads; ++thread) {
        bodies.emplace_back([&] {
            for (int claim = 0; claim < kClaims; ++claim) {
                uint32_t const number = manager().claimFreeConnectorId();
                std::lock_guard<std::mutex> lock(resultLock);
                claimed.insert(number);
            }
        });
    }
    runWithDeadline([&] { runThreads(bodies); });
    ASSERT_EQ(claimed.size(), static_cast<std::size_t>(kThreads * kClaims));
    EXPECT_EQ(std::set<uint32_t>(claimed.begin(), claimed.end()).size(), claimed.size());
    EXPECT_EQ(*claimed.rbegin(), static_cast<uint32_t>(kThreads * kClaims));
}

} // namespace
