// The entries of "charge_point_event" built from a charging point's status and settings: key sets
// by current flow, the energy cap, the occupancy fee, the power series full / delta / nothing (also
// once the series is at its cap), the authorization countdown and the order by connector.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cp/cp_enums.h"
#include "qelt/ws/charge_point_status_builder.h"

namespace {

using qelt::cp::common::CurrentFlowE;
using qelt::cp::common::VehicleStateE;
using qelt::cp::general::PowerSample;
using qelt::ws::ChargePointStatusBuilder;

constexpr int64_t kNow = 1'767'000'000'000; // [UTC ms]

ChargePointStatusBuilder::Input point(uint32_t id, uint32_t connector, CurrentFlowE flow = CurrentFlowE::AC)
{
    ChargePointStatusBuilder::Input input;
    input.id = qelt::cp::InternalId(id);
    input.config.connector_id.set(connector);
    input.status.current_flow.set(flow);
    input.stationPowerCapW = 22000;
    return input;
}

nlohmann::json build(ChargePointStatusBuilder::Input const& input, std::map<uint32_t, int64_t> const& countdowns = {})
{
    int64_t lastSent = 0;
    return ChargePointStatusBuilder::entry(input, kNow, countdowns, true, lastSent);
}

// Connector ids 2, 1 and 0 (built in ascending internal id) are ordered 1, 2, then 0 last; equal
// connector ids keep the order they were built in.
TEST(ChargePointStatusBuilder, OrderByConnectorWithZeroLast)
{
    nlohmann::json payload = nlohmann::json::array();
    for (auto const& [id, connector] : std::vector<std::pair<uint32_t, uint32_t>>{{1, 2}, {2, 1}, {3, 0}, {4, 1}}) {
        payload.push_back(build(point(id, connector)));
    }
    ChargePointStatusBuilder::order(payload);
    std::vector<uint32_t> ids;
    for (auto const& entry : payload) {
        ids.push_back(entry["internal_id"].get<uint32_t>());
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{2, 4, 1, 3}));
}

// AC points carry the per-phase readings; DC points the single voltage, current and the battery.
TEST(ChargePointStatusBuilder, KeysFollowTheCurrentFlow)
{
    std::vector<std::string> const acKeys = {"last_charging_voltage_1f", "last_charging_voltage_2f",
                                             "last_charging_voltage_3f", "last_charging_current_1f",
                                             "last_charging_current_2f", "last_charging_current_3f"};
    std::vector<std::string> const dcKeys = {"last_charging_voltage", "last_charging_current", "battery_soc"};
    auto dc = point(1, 1, CurrentFlowE::DC);
    dc.status.battery_soc.set(55.0f);
    dc.status.charging_voltage.set(400.0f);
    nlohmann::json const dcEntry = build(dc);
    EXPECT_EQ(dcEntry["current_flow"], "dc");
    for (auto const& key : dcKeys) {
        EXPECT_TRUE(dcEntry["status"].contains(key)) << key;
    }
    for (auto const& key : acKeys) {
        EXPECT_FALSE(dcEntry["status"].contains(key)) << key;
    }
    EXPECT_DOUBLE_EQ(dcEntry["status"]["battery_soc"].get<double>(), 55.0);
    EXPECT_DOUBLE_EQ(dcEntry["status"]["last_charging_voltage"].get<double>(), 400.0);

    auto ac = point(2, 2);
    ac.status.voltage_l2.set(231.0f);
    nlohmann::json const acEntry = build(ac);
    EXPECT_EQ(acEntry["current_flow"], "ac");
    for (auto const& key : acKeys) {
        EXPECT_TRUE(acEntry["status"].contains(key)) << key;
    }
    for (auto const& key : dcKeys) {
        EXPECT_FALSE(acEntry["status"].contains(key)) << key;
    }
    EXPECT_DOUBLE_EQ(acEntry["status"]["last_charging_voltage_2f"].get<double>(), 231.0);
}

// The energy cap 4294967295 means no cap and is written as null; any other cap as its number.
// The session limit is the smaller of the station's and the point's power limits.
TEST(ChargePointStatusBuilder, EnergyCapAndPowerLimit)
{
    auto input = point(1, 1);
    input.status.session_max_energy_wh.set(4294967295u);
    input.config.charging_power_limit.set(11000);
    nlohmann::json entry = build(input);
    EXPECT_TRUE(entry["status"]["session_max_energy_wh"].is_null());
    EXPECT_EQ(entry["status"]["session_power_limit_w"], 11000);
    input.status.session_max_energy_wh.set(16000);
    input.stationPowerCapW = 7400;
    entry = build(input);
    EXPECT_EQ(entry["status"]["session_max_energy_wh"], 16000);
    EXPECT_EQ(entry["status"]["session_power_limit_w"], 7400);
}

// Occupancy fee per minute beyond the free time: 600 s connected, 300 s free, 0.5 per minute gives
// (10 - 5) * 0.5 = 2.5; 300 s connected (not beyond the free time) gives 0.
TEST(ChargePointStatusBuilder, OccupancyFeeBeyondTheFreeTime)
{
    struct Case {
        int64_t connectedS;
        double amount;
    };
    for (Case const c : {Case{600, 2.5}, Case{300, 0.0}, Case{0, 0.0}}) {
        auto input = point(1, 1);
        input.config.occupancy_fee_threshold.set(300);
        input.config.occupancy_fee.set(0.5f);
        input.status.last_session_start.set(kNow - 3'600'000);
        input.status.last_session_end.set(kNow - 3'600'000 + c.connectedS * 1000);
        nlohmann::json const entry = build(input);
        EXPECT_EQ(entry["status"]["last_session_connected_time"], c.connectedS) << c.connectedS;
        EXPECT_DOUBLE_EQ(entry["status"]["occupancy_fee_amount"].get<double>(), c.amount) << c.connectedS;
    }
    // A vehicle still connected: the connected time runs to now.
    auto input = point(1, 1);
    input.status.session_start.set(kNow - 120'000);
    input.status.vehicle_state.set(VehicleStateE::Connected);
    EXPECT_EQ(build(input)["status"]["last_session_connected_time"], 120);
}

std::vector<PowerSample> series(int64_t firstMs, int count)
{
    std::vector<PowerSample> points;
    for (int i = 0; i < count; ++i) {
        points.push_back(PowerSample{firstMs + i * 1000, static_cast<uint32_t>(1000 + i)});
    }
    return points;
}

// Full series first, then exactly the points added since, then no key while nothing is new; a
// series that started again is sent whole.
TEST(ChargePointStatusBuilder, PowerSeriesFullThenDeltaThenNothing)
{
    auto input = point(1, 1);
    input.status.charging_power_series = series(kNow - 100'000, 50);
    int64_t lastSent = 0;
    nlohmann::json entry = ChargePointStatusBuilder::entry(input, kNow, {}, true, lastSent);
    ASSERT_EQ(entry["status"]["charging_power_series"].size(), 50u);
    EXPECT_FALSE(entry["status"].contains("charging_power_series_delta"));

    input.status.charging_power_series = series(kNow - 100'000, 52);
    entry = ChargePointStatusBuilder::entry(input, kNow, {}, false, lastSent);
    EXPECT_FALSE(entry["status"].contains("charging_power_series"));
    ASSERT_EQ(entry["status"]["charging_power_series_delta"].size(), 2u);
    EXPECT_EQ(entry["status"]["charging_power_series_delta"][0],
              (nlohmann::json{{"timestamp", kNow - 100'000 + 50'000}, {"charging_power", 1050}}));
    EXPECT_EQ(entry["status"]["charging_power_series_delta"][1]["charging_power"], 1051);

    entry = ChargePointStatusBuilder::entry(input, kNow, {}, false, lastSent);
    EXPECT_FALSE(entry["status"].contains("charging_power_series"));
    EXPECT_FALSE(entry["status"].contains("charging_power_series_delta"));

    // A new session: its series begins after everything sent before.
    input.status.charging_power_series = series(kNow + 10'000, 3);
    entry = ChargePointStatusBuilder::entry(input, kNow, {}, false, lastSent);
    EXPECT_EQ(entry["status"]["charging_power_series"].size(), 3u);

    // No series at all: the full form is still written, empty.
    input.status.charging_power_series.clear();
    lastSent = 0;
    entry = ChargePointStatusBuilder::entry(input, kNow, {}, true, lastSent);
    EXPECT_EQ(entry["status"]["charging_power_series"], nlohmann::json::array());
}

// A series at its 3600-point cap keeps its length while its contents move on: the two points that
// pushed the two oldest out are still delivered, so the live chart does not freeze.
TEST(ChargePointStatusBuilder, PowerSeriesAtItsCapStillDeliversNewPoints)
{
    constexpr int kCap = static_cast<int>(qelt::cp::general::GeneralStatus::kPowerSeriesMaxSamples);
    auto input = point(1, 1);
    input.status.charging_power_series = series(kNow - 4'000'000, kCap);
    int64_t lastSent = 0;
    ChargePointStatusBuilder::entry(input, kNow, {}, true, lastSent);

    input.status.charging_power_series = series(kNow - 4'000'000 + 2000, kCap);
    nlohmann::json const entry = ChargePointStatusBuilder::entry(input, kNow, {}, false, lastSent);
    ASSERT_TRUE(entry["status"].contains("charging_power_series_delta")) << "the chart froze";
    nlohmann::json const& delta = entry["status"]["charging_power_series_delta"];
    ASSERT_EQ(delta.size(), 2u);
    EXPECT_EQ(delta[1]["timestamp"], input.status.charging_power_series.back().timestamp);
}

// The countdown is shown while its deadline lies ahead, with whole seconds left; not once passed.
TEST(ChargePointStatusBuilder, AuthorizationCountdownUntilItsDeadline)
{
    auto const input = point(1, 2);
    nlohmann::json entry = build(input, {{2, kNow + 45'500}});
    EXPECT_EQ(entry["status"]["auth_timeout_deadline_ms"], kNow + 45'500);
    EXPECT_EQ(entry["status"]["auth_timeout_remaining_sec"], 45);
    for (int64_t const deadline : {kNow, kNow - 1}) {
        entry = build(input, {{2, deadline}});
        EXPECT_FALSE(entry["status"].contains("auth_timeout_deadline_ms")) << deadline;
        EXPECT_FALSE(entry["status"].contains("auth_timeout_remaining_sec")) << deadline;
    }
    // Another connector's countdown is not this one's.
    EXPECT_FALSE(build(input, {{1, kNow + 45'500}})["status"].contains("auth_timeout_deadline_ms"));
}

// A connector with a running cost but no tariff: "tariff" null, "running_cost" the object.
TEST(ChargePointStatusBuilder, RunningCostWithoutTariff)
{
    auto input = point(1, 1);
    input.runningCost = {{"state", "Charging"}, {"cost", 1.5}};
    nlohmann::json const entry = build(input);
    EXPECT_TRUE(entry["config"]["tariff"].is_null());
    EXPECT_EQ(entry["config"]["running_cost"]["cost"], 1.5);
}

} // namespace
