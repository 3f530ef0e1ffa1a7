// The simulator under concurrent use: ticks, actions, reports, the core's own authorization calls
// and creation and removal from other threads, with the real core and current limiting. The lock
// order (simulator before core, never back) must hold without deadlock or data race, and no
// consumer may be freed while current limiting or the core still holds it.

#include <atomic>
#include <thread>
#include <vector>

#include "simulator_fixture.h"

namespace {

// Ticks of the churn test; ThreadSanitizer runs it far slower (about 0.4 s a tick), and 40 ticks
// still overlap every action, report and removal many times.
#if defined(__SANITIZE_THREAD__)
constexpr int kTicks = 40;
#else
constexpr int kTicks = 300;
#endif

using qelt::cp::InternalId;
using qelt::test::SimulatorTest;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;
using A = sim::SimActionTypeE;

// Ticks, actions, the core's authorizations, reports and churn of points run together for a
// while; afterwards each consumer is registered exactly while its point is active.
TEST_F(SimulatorTest, TicksActionsReportsAndChurnRunTogether)
{
    std::vector<InternalId> stable;
    for (int i = 0; i < 4; ++i) {
        stable.push_back(i % 2 == 0 ? addAC(i == 0) : addDC(i == 1));
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;

    threads.emplace_back([&] {
        sim::SimulatorManager::seedThisThread(1);
        for (int i = 0; i < kTicks; ++i) {
            for (InternalId const& id : stable) {
                if (qelt::CurrentConsumerBase* consumer = simulator().getConsumerPtr(id)) {
                    consumer->setAvailablePower(22000.0f);
                }
            }
            simulator().tickAll();
        }
        done = true;
    });
    threads.emplace_back([&] {
        sim::SimulatorManager::seedThisThread(2);
        A const cycle[] = {A::ConnectVehicle, A::Authorize, A::StartCharging, A::InjectError, A::SetSoc,
                           A::StopCharging,   A::Deauthorize, A::DisconnectVehicle, A::EnableAuto, A::DisableAuto};
        for (int i = 0; !done; ++i) {
            apply(stable[static_cast<std::size_t>(i) % stable.size()], cycle[i % 10], 7400, 60.0f, "t");
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; !done; ++i) {
            InternalId const id = stable[static_cast<std::size_t>(i) % stable.size()];
            if (i % 2 == 0) {
                core().authorizeSession(stl::String("card"), common::AuthorizedByE::RFID, stl::Optional<InternalId>(id),
                                        false, nullptr);
            } else {
                core().deauthorize(id, common::AuthorizedByE::Remote);
            }
        }
    });
    threads.emplace_back([&] {
        while (!done) {
            nlohmann::json const all = simulator().getAllCPsJSON();
            EXPECT_GE(all.size(), stable.size());
        }
    });
    threads.emplace_back([&] {
        sim::SimulatorManager::seedThisThread(3);
        while (!done) {
            InternalId const id = addAC(false);
            apply(id, A::ConnectVehicle);
            apply(id, A::Authorize, 0, 0.0f, "x");
            simulator().removeCP(id);
        }
    });
    for (std::thread& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(simulator().count(), stable.size());
    EXPECT_EQ(core().getIds().size(), stable.size());
    // Each consumer is registered exactly while its point is plugged in and authorized.
    for (InternalId const& id : stable) {
        nlohmann::json const state = report(id)["simulation"];
        bool const active = state["vehicle_connected"].get<bool>() && state["authorized"].get<bool>();
        EXPECT_EQ(qelt::CurrentLimitManager::instance().consumerRegistered(consumer(id)), active) << id.value();
    }
}

} // namespace
