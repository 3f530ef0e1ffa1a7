// The load-management report over loopback with curl, against the real current-limit manager, the
// charging-point core and simulated charging points.

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_endpoint_fixture.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"

namespace {

using nlohmann::json;
using qelt::test::JsonAnswer;
namespace sim = qelt::cp::simulator;

// Three phases at 230 V: one ampere per phase is 690 W.
constexpr double kWattsPerAmpere = 3 * 230.0;

class CurrentLimiterStatusTest : public qelt::test::HttpEndpointTest {
protected:
    void SetUp() override
    {
        HttpEndpointTest::SetUp();
        qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
        limits.setPhaseCount(3);
        ASSERT_EQ(limits.setNominalVoltage(230.0f), stl::ErrorE::Ok);
        ASSERT_EQ(limits.setMainBreakerCurrent(32.0f), stl::ErrorE::Ok);
        ASSERT_EQ(limits.setChargerBreakerCurrent(16.0f), stl::ErrorE::Ok);
    }
    void TearDown() override
    {
        sim::SimulatorManager::instance().stop();
        HttpEndpointTest::TearDown();
    }

    json status()
    {
        JsonAnswer const r = get("/device/current-limiter/status");
        EXPECT_EQ(r.status, 200) << r.body;
        return r.json;
    }
};

// Without charging points: no consumers and no power bounds of charging points; the limits come
// from the breakers alone (the smaller, 16 A on three phases, is 11040 W).
TEST_F(CurrentLimiterStatusTest, BreakersWithoutChargingPoints)
{
    json const s = status();
    EXPECT_EQ(s["strategy"], "boost");
    EXPECT_EQ(s["main_cb_max"], 32.0);
    EXPECT_EQ(s["charging_cb_max"], 16.0);
    EXPECT_EQ(s["user_limit"], 100000.0);
    EXPECT_EQ(s["user_limit_power"], 0.0);
    EXPECT_EQ(s["external_limit"], 100000.0);
    EXPECT_EQ(s["nominal_voltage"], 230.0);
    EXPECT_EQ(s["phase_count"], 3);
    EXPECT_DOUBLE_EQ(s["available_power"].get<double>(), 16 * kWattsPerAmpere);
    EXPECT_DOUBLE_EQ(s["main_cb_max_power"].get<double>(), 32 * kWattsPerAmpere);
    EXPECT_DOUBLE_EQ(s["charging_cb_max_power"].get<double>(), 16 * kWattsPerAmpere);
    EXPECT_DOUBLE_EQ(s["charging_power_max_w"].get<double>(), 11040.0);
    EXPECT_EQ(s["consumers"], json::array());
    EXPECT_EQ(s["total_consumers"], 0);
    EXPECT_EQ(s["active_consumers"], 0);
    EXPECT_EQ(s["connector_max_power"], 0);
    EXPECT_EQ(s["charger_power_max_w"], 0);
    EXPECT_EQ(s["charging_power_min_w"], 0);
    EXPECT_EQ(s["total_requested_power"], 0.0);
    EXPECT_EQ(s["total_allocated_power"], 0.0);

    // A user cap of 6900 W is 10 A on three phases and bounds what is available.
    ASSERT_EQ(qelt::CurrentLimitManager::instance().setUserPowerLimit(6900.0f), stl::ErrorE::Ok);
    json const capped = status();
    EXPECT_DOUBLE_EQ(capped["user_limit"].get<double>(), 10.0);
    EXPECT_EQ(capped["user_limit_power"], 6900.0);
    EXPECT_DOUBLE_EQ(capped["available_power"].get<double>(), 6900.0);
}

// The installation's charging power is bounded by the smaller breaker and by the largest
// charging point: 11040 W with a 22000 W point, 7400 W with a 7400 W one.
TEST_F(CurrentLimiterStatusTest, ChargingPowerBoundsFollowTheChargingPoints)
{
    JsonAnswer const added = post("/simulator/add", json::object());
    ASSERT_EQ(added.status, 200) << added.body;
    uint32_t const id = added.json["internal_id"].get<uint32_t>();
    json s = status();
    EXPECT_EQ(s["connector_max_power"], 22000);
    EXPECT_DOUBLE_EQ(s["charging_power_max_w"].get<double>(), 11040.0);
    EXPECT_DOUBLE_EQ(s["available_power"].get<double>(), 11040.0);
    EXPECT_EQ(s["charger_power_max_w"], 22000);
    EXPECT_EQ(s["total_consumers"], 1);
    ASSERT_EQ(s["consumers"].size(), 1u);
    // No vehicle: asks nothing, is given nothing.
    EXPECT_EQ(s["consumers"][0], json({{"internal_id", id}, {"requested_power", 0.0}, {"allocated_power", 0.0},
                                       {"is_charging", false}}));
    EXPECT_EQ(s["active_consumers"], 0);

    ASSERT_EQ(post("/cp/update", {{"internal_id", id}, {"privilege", "service"}, {"charging_power_max", 7400}}).status,
              200);
    s = status();
    EXPECT_EQ(s["connector_max_power"], 7400);
    EXPECT_DOUBLE_EQ(s["charging_power_max_w"].get<double>(), 7400.0);
    EXPECT_EQ(s["charger_power_max_w"], 7400);
}

// A simulated point added over the API charges once a vehicle is plugged in and authorized, and
// the report shows what it is given; when the breaker leaves less than the vehicle asks (10 A on
// three phases, 6900 W, for a vehicle drawing 11000 W), the point is given exactly the power the
// report shows as available.
TEST_F(CurrentLimiterStatusTest, AddedSimulatedPointChargesWithWhatTheReportShows)
{
    core().registerVendorManager(&sim::SimulatorVendorManager::instance());
    JsonAnswer const added = post("/simulator/add", {{"name", "Bay 1"}});
    ASSERT_EQ(added.status, 200) << added.body;
    qelt::cp::InternalId const id(added.json["internal_id"].get<uint32_t>());
    sim::SimAction action;
    action.type = static_cast<uint32_t>(sim::SimActionTypeE::ConnectVehicle);
    ASSERT_TRUE(sim::SimulatorManager::instance().applyAction(id, action)); // the vehicle plugs in
    action.type = static_cast<uint32_t>(sim::SimActionTypeE::Authorize);
    action.token = stl::String("card-1");
    ASSERT_TRUE(sim::SimulatorManager::instance().applyAction(id, action));

    // The simulator's own tick thread advances it once a second.
    auto waitFor = [this](auto const& done) {
        json s;
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            s = status();
            if (done(s["consumers"][0])) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return s;
    };
    json s = waitFor([](json const& c) { return c["is_charging"] == true && c["allocated_power"] > 0.0; });
    json consumer = s["consumers"][0];
    ASSERT_EQ(consumer["is_charging"], true) << s;
    EXPECT_DOUBLE_EQ(consumer["allocated_power"].get<double>(), consumer["requested_power"].get<double>()) << s;
    EXPECT_LE(consumer["allocated_power"].get<double>(), s["available_power"].get<double>()) << s;
    EXPECT_EQ(s["active_consumers"], 1);

    ASSERT_EQ(qelt::CurrentLimitManager::instance().setChargerBreakerCurrent(10.0f), stl::ErrorE::Ok);
    s = waitFor([](json const& c) { return c["allocated_power"] == 6900.0; });
    consumer = s["consumers"][0];
    EXPECT_DOUBLE_EQ(s["available_power"].get<double>(), 6900.0) << s;
    EXPECT_DOUBLE_EQ(consumer["allocated_power"].get<double>(), 6900.0) << s;
    EXPECT_DOUBLE_EQ(s["total_allocated_power"].get<double>(), 6900.0);
    EXPECT_GT(consumer["requested_power"].get<double>(), 6900.0);
    qelt::CurrentConsumerBase* granted = sim::SimulatorManager::instance().getConsumerPtr(id);
    ASSERT_NE(granted, nullptr);
    EXPECT_FLOAT_EQ(granted->getAvailablePower(), 6900.0f);
}

} // namespace
