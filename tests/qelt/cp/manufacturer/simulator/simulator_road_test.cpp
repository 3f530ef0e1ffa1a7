// The road of one charging event on a simulated charging point, with the real charging-point
// core, real current limiting (Boost within the breakers), the simulator's own tick thread on the
// test clock and a real station database: plug in, card tap, charging, second tap, unplug, and the
// finished history row.
//
// No card reader is built yet: the taps are the core's authorization calls with source rfid, the
// calls a reader's card flow makes (authorizeSession for a new card; getCPsWithToken and
// deauthorize for a card in use).

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "simulator_fixture.h"
#include "qelt/config_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_startup.h"
#include "support/thread_wakeups.h"
#include "support/wait_until.h"

namespace {

using qelt::cp::CPEventE;
using qelt::cp::InternalId;
using qelt::test::SimulatorTest;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;

constexpr char kCard[] = "04A1B2C3";
constexpr uint32_t kPointId = 31337;

class SimulatorRoadTest : public SimulatorTest {
protected:
    // One second of station time; returns once the tick thread has run its tick.
    void threadTick()
    {
        uint64_t const before = simulator().threadTicks();
        clock.advance(stl::time::Sec(1));
        waitForTicks(before + 1);
    }

    void waitForTicks(uint64_t count)
    {
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (simulator().threadTicks() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_GE(simulator().threadTicks(), count);
    }

    static qelt::cp::general::GeneralStatus coreStatus()
    {
        qelt::cp::general::GeneralStatus status;
        EXPECT_EQ(core().userGetStatus(InternalId(kPointId), status), stl::ErrorE::Ok);
        return status;
    }
};

// Plug, tap, charge, tap, unplug: one finished history row with the card, source rfid, a local
// stop by the card and the energy the simulated vehicle drew.
TEST_F(SimulatorRoadTest, PlugTapChargeTapUnplug)
{
    {
        auto section = qelt::ConfigManager::instance().editArray("charging_points");
        *section = nlohmann::json::array({{{"internal_id", kPointId},
                                           {"manufacturer", "qelt_tech"},
                                           {"model", "simulator"},
                                           {"current_flow", "ac"},
                                           {"name", "Road"},
                                           {"led_zone_index", nullptr}}});
    }
    // One phase behind 10 A breakers at 230 V: Boost offers 10 A, so the vehicle is granted 2300 W.
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    limits.setPhaseCount(1);
    ASSERT_EQ(limits.setMainBreakerCurrent(10.0f), stl::ErrorE::Ok);
    ASSERT_EQ(limits.setChargerBreakerCurrent(10.0f), stl::ErrorE::Ok);
    uint64_t const ticksBefore = simulator().threadTicks();
    sim::startSimulatorBackend();
    InternalId const id(kPointId);
    ASSERT_TRUE(simulator().exists(id));
    ASSERT_TRUE(simulator().running());
    waitForTicks(ticksBefore + 1);
    EXPECT_EQ(coreStatus().connection_state.get(), common::ConnectionStateE::Online);
    qelt::CurrentConsumerBase& limiter = consumer(id);

    // Plug in.
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::ConnectVehicle));
    EXPECT_EQ(coreStatus().vehicle_state.get(), common::VehicleStateE::Connected);
    EXPECT_FALSE(limits.consumerRegistered(limiter));

    // First tap: the waiting car is authorized; its consumer is registered before the core hears
    // of the authorization.
    stl::Optional<InternalId> chosen;
    ASSERT_EQ(core().authorizeSession(stl::String(kCard), common::AuthorizedByE::RFID, stl::Optional<InternalId>(),
                                      false, &chosen),
              stl::ErrorE::Ok);
    ASSERT_TRUE(chosen.hasValue());
    EXPECT_EQ(*chosen, id);
    auto events = eventsFor(id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event.type, CPEventE::Authorized);
    EXPECT_TRUE(events.back().consumerRegistered);
    EXPECT_TRUE(limits.consumerRegistered(limiter));

    // Charging: the next tick starts the session; the power ramps 500 W per tick up to the
    // 2300 W grant and stays there.
    listener.clear();
    std::vector<float> powers;
    for (int i = 0; i < 6; ++i) {
        threadTick();
        powers.push_back(coreStatus().active_power.get());
    }
    EXPECT_EQ(powers, (std::vector<float>{500, 1000, 1500, 2000, 2300, 2300}));
    qelt::cp::general::GeneralStatus status = coreStatus();
    EXPECT_TRUE(status.charging.get());
    EXPECT_EQ(listener.types().front(), CPEventE::ChargingStarted);
    EXPECT_EQ(limiter.getRequestedPower(), 11000.0f);
    EXPECT_EQ(limiter.getAvailablePower(), 2300.0f);
    qelt::test::Rows rows = qelt::test::ScratchStation::rows("SELECT stop_reason FROM charging_reports");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "in_progress");

    // Second tap: the card is in use on this point, so its session is stopped.
    std::vector<InternalId> const inUse = core().getCPsWithToken(stl::String(kCard), common::AuthorizedByE::RFID);
    ASSERT_EQ(inUse, std::vector<InternalId>{id});
    ASSERT_EQ(core().deauthorize(stl::String(kCard), common::AuthorizedByE::RFID), stl::ErrorE::Ok);
    EXPECT_FALSE(coreStatus().charging.get());
    EXPECT_FALSE(limits.consumerRegistered(limiter));
    EXPECT_EQ(limiter.getAvailablePower(), 0.0f);

    // Unplug.
    threadTick();
    ASSERT_TRUE(apply(id, sim::SimActionTypeE::DisconnectVehicle));
    status = coreStatus();
    EXPECT_EQ(status.vehicle_state.get(), common::VehicleStateE::NotConnected);
    EXPECT_FALSE(status.authorized.get());
    threadTick();
    EXPECT_EQ(limiter.getRequestedPower(), 0.0f);

    rows = qelt::test::ScratchStation::rows(
        "SELECT stop_reason, stop_actor, rfid_uid, auth_by, start_energy, stop_energy, "
        "stop_timestamp >= start_timestamp FROM charging_reports");
    ASSERT_EQ(rows.size(), 1u);
    // A card tap at the station is a local stop.
    EXPECT_EQ(rows[0][0], "local");
    EXPECT_EQ(rows[0][1], "rfid");
    EXPECT_EQ(rows[0][2], kCard);
    EXPECT_EQ(rows[0][3], "rfid");
    EXPECT_EQ(std::stof(rows[0][4]), 0.0f);
    // 500 + 1000 + 1500 + 2000 + 2300 + 2300 W, one second each.
    EXPECT_NEAR(std::stof(rows[0][5]), 9600.0f / 3600.0f, 0.001f);
    EXPECT_EQ(rows[0][6], "1");

    sim::stopSimulatorBackend();
    EXPECT_FALSE(simulator().running());
}

// Between two ticks the tick thread has nothing to do: on the system clock it sleeps until the
// next simulated second instead of looking at the clock every 100 ms (about 10 times a second).
TEST(SimulatorTickThread, SleepsBetweenTicks)
{
    sim::SimulatorManager& simulator = sim::SimulatorManager::instance();
    auto const before = qelt::test::threadIds();
    simulator.start();
    auto const tick = qelt::test::newThreads(before);
    ASSERT_EQ(tick.size(), 1u);
    // The thread ticks once as it starts, and that first tick makes the singletons it uses and logs:
    // it may block on the way (and so look asleep) and wake again inside the window below. The count
    // of ticks rises only once the thread is about to wait for the next tick.
    ASSERT_TRUE(qelt::test::waitUntil([&] { return simulator.threadTicks() >= 1; }));
    ASSERT_TRUE(qelt::test::waitUntilAsleep(tick));
    EXPECT_LE(qelt::test::wakeupsDuring(tick, std::chrono::milliseconds(1000)), 3);
    simulator.stop();
    EXPECT_FALSE(simulator.running());
}

} // namespace
