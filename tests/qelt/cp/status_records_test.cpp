#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/cp/general/general_info.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "support/test_clock.h"

namespace {

using namespace qelt::cp;
using qelt::cp::general::GeneralInfo;
using qelt::cp::general::GeneralStatus;
using qelt::cp::general::PowerSample;
using qelt::pricing::DataTransferStatusE;
using qelt::pricing::OcppTariffStore;
using qelt::test::TestClock;
using nlohmann::json;

std::set<std::string> keysOf(json const& object)
{
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.insert(it.key());
    }
    return keys;
}

class StatusRecords : public ::testing::Test {
protected:
    // now on the wall clock [UTC ms]
    int64_t nowMs() const { return TestClock::kDefaultUtcSec * 1000; }

    TestClock m_clock;
};

// The status document holds exactly these keys; the fields kept for other readers are left out.
TEST_F(StatusRecords, DocumentHoldsExactlyItsKeys)
{
    std::set<std::string> const expected = {
        "current_flow", "charging_state", "connection_state", "vehicle_state", "charging", "authorized",
        "auth_pending", "authorized_by", "token", "session_start", "session_duration", "session_energy",
        "session_max_energy_wh", "last_session_start", "last_session_end", "last_session_duration",
        "last_session_energy", "active_power", "voltage_l1", "voltage_l2", "voltage_l3", "current_l1",
        "current_l2", "current_l3", "measurement_source", "measurement_source_energymeter_id",
        "charging_current", "charging_voltage", "charging_power", "battery_soc", "overall_energy",
        "requested_power", "available_power", "warnings", "errors", "out_of_service", "fault_reason",
        "price_per_kwh", "fee", "occupancy_fee", "occupancy_fee_threshold", "internal_id", "connector_id",
        "last_session_charging_time", "last_session_connected_time", "tariff", "running_cost",
    };
    GeneralStatus status;
    status.charging_power_max.set(22000.0f);
    status.temperature_inner.set(41.0f);
    status.current_history_record_internal_id.set(stl::Optional<InternalId>(InternalId(5)));
    status.appendPowerSample(PowerSample{nowMs(), 7400});
    EXPECT_EQ(keysOf(status.serialize()), expected);
}

// A fresh status: idle, offline, no vehicle, no source, no cap, the hardware's own metering.
TEST_F(StatusRecords, FreshStatusDocument)
{
    json const doc = GeneralStatus().serialize();
    EXPECT_EQ(doc["current_flow"], "ac");
    EXPECT_EQ(doc["charging_state"], "unknown");
    EXPECT_EQ(doc["connection_state"], "offline");
    EXPECT_EQ(doc["vehicle_state"], "not_connected");
    EXPECT_EQ(doc["authorized_by"], "not_charging");
    EXPECT_EQ(doc["charging"], false);
    EXPECT_EQ(doc["authorized"], false);
    EXPECT_EQ(doc["auth_pending"], false);
    EXPECT_EQ(doc["out_of_service"], false);
    EXPECT_EQ(doc["token"], "");
    EXPECT_EQ(doc["fault_reason"], "");
    EXPECT_TRUE(doc["session_max_energy_wh"].is_null());
    EXPECT_EQ(doc["measurement_source"], "evse_internal");
    EXPECT_TRUE(doc["measurement_source_energymeter_id"].is_null());
    EXPECT_EQ(doc["warnings"], json::array());
    EXPECT_EQ(doc["errors"], json::array());
    EXPECT_EQ(doc["internal_id"], 0u);
    EXPECT_EQ(doc["connector_id"], 0u);
    EXPECT_EQ(doc["last_session_charging_time"], 0u);
    EXPECT_EQ(doc["last_session_connected_time"], 0u);
    EXPECT_TRUE(doc["tariff"].is_null());
    EXPECT_TRUE(doc["running_cost"].is_null());
}

// The constructor leaves the changed flag raised for the non-zero defaults only.
TEST_F(StatusRecords, ConstructionRaisesTheFlagsOfNonZeroDefaults)
{
    GeneralStatus const status;
    EXPECT_TRUE(status.current_flow.isChanged());
    EXPECT_TRUE(status.charging_state.isChanged());
    EXPECT_TRUE(status.connection_state.isChanged());
    EXPECT_TRUE(status.vehicle_state.isChanged());
    EXPECT_TRUE(status.authorized_by.isChanged());
    EXPECT_TRUE(status.session_max_energy_wh.isChanged());
    EXPECT_FALSE(status.charging.isChanged());
    EXPECT_FALSE(status.token.isChanged());
    EXPECT_FALSE(status.active_power.isChanged());
    EXPECT_FALSE(status.internal_id.isChanged());
}

// Every scalar appears with its own JSON type: enumerations as names, numbers as signed, unsigned or
// floating-point numbers (floats widened), optional identifiers as numbers.
TEST_F(StatusRecords, FieldValuesAndTypes)
{
    GeneralStatus status;
    status.current_flow.set(common::CurrentFlowE::DC);
    status.charging_state.set("paused");
    status.connection_state.set(common::ConnectionStateE::Online);
    status.vehicle_state.set(common::VehicleStateE::WantsToCharge);
    status.authorized.set(true);
    status.auth_pending.set(true);
    status.authorized_by.set(common::AuthorizedByE::ModbusTCP);
    status.token.set("04A1B2C3D4");
    status.session_start.set(nowMs() - 1000);
    status.session_duration.set(1);
    status.session_energy.set(0.1f);
    status.session_max_energy_wh.set(5000u);
    status.last_session_energy.set(12.5f);
    status.active_power.set(3680.0f);
    status.voltage_l1.set(231.5f);
    status.voltage_l2.set(229.0f);
    status.voltage_l3.set(0.0f);
    status.current_l1.set(16.0f);
    status.current_l2.set(-0.5f);
    status.measurement_source.set(1);
    status.measurement_source_energymeter_id.set(stl::Optional<InternalId>(InternalId(4000000000u)));
    status.battery_soc.set(80.0f);
    status.overall_energy.set(123456.0f);
    status.requested_power.set(11000.0f);
    status.available_power.set(7360.0f);
    status.warnings = {"charging_paused_by_dlm", "socket_lock_error"};
    status.errors = {"overcurrent"};
    status.out_of_service.set(true);
    status.fault_reason.set("relay");
    status.price_per_kwh.set(0.3f);
    status.fee.set(1.0f);
    status.occupancy_fee.set(0.2f);
    status.occupancy_fee_threshold.set(15u);
    status.internal_id.set(InternalId(3000000001u));
    status.connector_id.set(2u);

    json const doc = status.serialize();
    EXPECT_EQ(doc["current_flow"], "dc");
    EXPECT_EQ(doc["charging_state"], "paused");
    EXPECT_EQ(doc["connection_state"], "online");
    EXPECT_EQ(doc["vehicle_state"], "wants_to_charge");
    EXPECT_EQ(doc["authorized"], true);
    EXPECT_EQ(doc["auth_pending"], true);
    EXPECT_EQ(doc["authorized_by"], "modbus_tcp");
    EXPECT_EQ(doc["token"], "04A1B2C3D4");
    EXPECT_TRUE(doc["session_start"].is_number_integer());
    EXPECT_EQ(doc["session_start"].get<int64_t>(), nowMs() - 1000);
    EXPECT_EQ(doc["session_duration"].get<int64_t>(), 1);
    EXPECT_TRUE(doc["session_energy"].is_number_float());
    EXPECT_DOUBLE_EQ(doc["session_energy"].get<double>(), static_cast<double>(0.1f));
    EXPECT_EQ(doc["session_max_energy_wh"], 5000u);
    EXPECT_DOUBLE_EQ(doc["last_session_energy"].get<double>(), 12.5);
    EXPECT_DOUBLE_EQ(doc["active_power"].get<double>(), 3680.0);
    EXPECT_DOUBLE_EQ(doc["voltage_l1"].get<double>(), 231.5);
    EXPECT_DOUBLE_EQ(doc["voltage_l2"].get<double>(), 229.0);
    EXPECT_DOUBLE_EQ(doc["voltage_l3"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(doc["current_l1"].get<double>(), 16.0);
    EXPECT_DOUBLE_EQ(doc["current_l2"].get<double>(), -0.5);
    EXPECT_EQ(doc["measurement_source"], "energymeter");
    EXPECT_EQ(doc["measurement_source_energymeter_id"], 4000000000u);
    EXPECT_DOUBLE_EQ(doc["battery_soc"].get<double>(), 80.0);
    EXPECT_DOUBLE_EQ(doc["overall_energy"].get<double>(), 123456.0);
    EXPECT_DOUBLE_EQ(doc["requested_power"].get<double>(), 11000.0);
    EXPECT_DOUBLE_EQ(doc["available_power"].get<double>(), 7360.0);
    EXPECT_EQ(doc["warnings"], json::parse(R"(["charging_paused_by_dlm", "socket_lock_error"])"));
    EXPECT_EQ(doc["errors"], json::parse(R"(["overcurrent"])"));
    EXPECT_EQ(doc["out_of_service"], true);
    EXPECT_EQ(doc["fault_reason"], "relay");
    EXPECT_DOUBLE_EQ(doc["price_per_kwh"].get<double>(), static_cast<double>(0.3f));
    EXPECT_DOUBLE_EQ(doc["fee"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(doc["occupancy_fee"].get<double>(), static_cast<double>(0.2f));
    EXPECT_EQ(doc["occupancy_fee_threshold"], 15u);
    EXPECT_TRUE(doc["internal_id"].is_number_unsigned());
    EXPECT_EQ(doc["internal_id"], 3000000001u);
    EXPECT_EQ(doc["connector_id"], 2u);
}

// Source names outside the table read "unknown", as do measurement sources other than 0 and 1.
TEST_F(StatusRecords, OutOfTableValuesReadUnknown)
{
    GeneralStatus status;
    status.measurement_source.set(7);
    status.authorized_by.set(static_cast<common::AuthorizedByE>(9));
    status.vehicle_state.set(static_cast<common::VehicleStateE>(0));
    json const doc = status.serialize();
    EXPECT_EQ(doc["measurement_source"], "unknown");
    EXPECT_EQ(doc["authorized_by"], "unknown");
    EXPECT_EQ(doc["vehicle_state"], "unknown");
}

// The summary measurements describe energy flowing: 0 while "charging" is false, their values while
// it is true.
TEST_F(StatusRecords, SummaryMeasurementsOnlyWhileCharging)
{
    GeneralStatus status;
    status.charging_current.set(16.0f);
    status.charging_voltage.set(231.0f);
    status.charging_power.set(7400.0f);

    json idle = status.serialize();
    EXPECT_DOUBLE_EQ(idle["charging_current"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(idle["charging_voltage"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(idle["charging_power"].get<double>(), 0.0);

    status.charging.set(true);
    json const charging = status.serialize();
    EXPECT_DOUBLE_EQ(charging["charging_current"].get<double>(), 16.0);
    EXPECT_DOUBLE_EQ(charging["charging_voltage"].get<double>(), 231.0);
    EXPECT_DOUBLE_EQ(charging["charging_power"].get<double>(), 7400.0);
}

struct ChargingTimeCase {
    int64_t lastDuration; // [s]
    bool charging;
    int64_t sessionDuration; // [s]
    uint32_t expected;       // [s]
};

// "last_session_charging_time" is the last session's duration; while none is recorded and a session
// is charging, the running session's duration.
TEST_F(StatusRecords, LastSessionChargingTime)
{
    ChargingTimeCase const cases[] = {
        {0, true, 95, 95},
        {0, false, 95, 0},
        {0, true, 0, 0},
        {120, true, 95, 120},
        {120, false, 0, 120},
    };
    for (ChargingTimeCase const& c : cases) {
        GeneralStatus status;
        status.last_session_duration.set(c.lastDuration);
        status.charging.set(c.charging);
        status.session_duration.set(c.sessionDuration);
        EXPECT_EQ(status.serialize()["last_session_charging_time"], c.expected)
            << c.lastDuration << " " << c.charging << " " << c.sessionDuration;
    }
}

// "last_session_connected_time": the span of the last session from its start to its end, or, with
// the vehicle still connected, from its start to now; whole seconds, fraction dropped.
TEST_F(StatusRecords, LastSessionConnectedTime)
{
    int64_t const now = nowMs();
    struct Case {
        char const* what;
        int64_t lastStart;
        int64_t lastEnd;
        int64_t sessionStart;
        common::VehicleStateE vehicle;
        uint32_t expected;
    } const cases[] = {
        {"ended 59.999 s after its start", now - 100000, now - 100000 + 59999, 0,
         common::VehicleStateE::NotConnected, 59},
        {"lasted exactly one minute", now - 100000, now - 40000, 0, common::VehicleStateE::NotConnected, 60},
        {"no last session, session ten minutes ago, connected", 0, 0, now - 600000,
         common::VehicleStateE::Connected, 600},
        {"no last session, session ten minutes ago, wants to charge", 0, 0, now - 600000,
         common::VehicleStateE::WantsToCharge, 0},
        {"vehicle connected since 90.5 s, older end", now - 90500, now - 500000, 0,
         common::VehicleStateE::Connected, 90},
        {"start in the future", now + 5000, 0, 0, common::VehicleStateE::Connected, 0},
        {"nothing", 0, 0, 0, common::VehicleStateE::Connected, 0},
        {"start equal to its end, vehicle gone", now - 1000, now - 1000, 0, common::VehicleStateE::NotConnected, 0},
    };
    for (auto const& c : cases) {
        GeneralStatus status;
        status.last_session_start.set(c.lastStart);
        status.last_session_end.set(c.lastEnd);
        status.session_start.set(c.sessionStart);
        status.vehicle_state.set(c.vehicle);
        EXPECT_EQ(status.serialize()["last_session_connected_time"], c.expected) << c.what;
    }
}

// The connected time follows the wall clock: ten more seconds connected, ten more seconds reported.
TEST_F(StatusRecords, ConnectedTimeFollowsTheClock)
{
    GeneralStatus status;
    status.last_session_start.set(nowMs() - 30000);
    status.vehicle_state.set(common::VehicleStateE::Connected);
    EXPECT_EQ(status.serialize()["last_session_connected_time"], 30u);
    m_clock.advance(stl::time::Sec(10));
    EXPECT_EQ(status.serialize()["last_session_connected_time"], 40u);
}

// "tariff" shows the connector's active OCPP tariff, else the station-wide one, and only while the
// cost display is switched on.
TEST_F(StatusRecords, TariffFromTheOcppTariffStore)
{
    OcppTariffStore& store = OcppTariffStore::instance();
    ASSERT_TRUE(store.setTariffFromJson(2, R"({"kwhPrice": 0.35, "startPrice": 1, "currency": "EUR",
                                              "description": "day rate"})"));
    GeneralStatus status;
    status.connector_id.set(2u);

    EXPECT_TRUE(status.serialize()["tariff"].is_null()); // display off

    store.setCustomDisplayCostAndPrice(true);
    json const tariff = status.serialize()["tariff"];
    ASSERT_TRUE(tariff.is_object());
    EXPECT_EQ(tariff["currency"], "EUR");
    EXPECT_DOUBLE_EQ(tariff["kwh_price"].get<double>(), static_cast<double>(0.35f));
    EXPECT_DOUBLE_EQ(tariff["start_price"].get<double>(), 1.0);
    EXPECT_DOUBLE_EQ(tariff["parking_price_hour"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(tariff["parking_price_free"].get<double>(), 0.0);
    EXPECT_EQ(tariff["price_text"], "day rate");
    EXPECT_EQ(tariff["decimals"], 2u);

    // connector 3 has none of its own and there is no station-wide tariff yet
    status.connector_id.set(3u);
    EXPECT_TRUE(status.serialize()["tariff"].is_null());
    ASSERT_TRUE(store.setTariffFromJson(0, R"({"kwhPrice": 0.5})"));
    EXPECT_DOUBLE_EQ(status.serialize()["tariff"]["kwh_price"].get<double>(), 0.5);
}

// "running_cost" shows the cost the central system last sent for the connector's transaction.
TEST_F(StatusRecords, RunningCostFromTheOcppTariffStore)
{
    OcppTariffStore& store = OcppTariffStore::instance();
    store.registerTransaction(41, 2, "TAG-1");
    ASSERT_EQ(store.handlePricingDataTransfer(
                  "RunningCost",
                  R"({"transactionId": 41, "cost": 2.5, "state": "Charging", "chargingPrice": 2.25,
                      "idlePrice": 0.25, "timestamp": 1773043500})"),
              DataTransferStatusE::Accepted);
    GeneralStatus status;
    status.connector_id.set(2u);
    json const cost = status.serialize()["running_cost"];
    ASSERT_TRUE(cost.is_object());
    EXPECT_EQ(cost["state"], "Charging");
    EXPECT_DOUBLE_EQ(cost["cost"].get<double>(), 2.5);
    EXPECT_DOUBLE_EQ(cost["charging_price"].get<double>(), 2.25);
    EXPECT_DOUBLE_EQ(cost["idle_price"].get<double>(), 0.25);
    EXPECT_EQ(cost["timestamp"].get<int64_t>(), 1773043500);
    EXPECT_EQ(cost["final"], false);
    EXPECT_EQ(cost.size(), 6u);

    status.connector_id.set(1u);
    EXPECT_TRUE(status.serialize()["running_cost"].is_null());

    store.clearConnectorSession(2);
    status.connector_id.set(2u);
    EXPECT_TRUE(status.serialize()["running_cost"].is_null());
}

// A copy keeps every value with its changed flag, the 3600-sample power series included.
TEST_F(StatusRecords, CopyKeepsValuesFlagsAndLists)
{
    GeneralStatus source;
    for (int64_t i = 0; i < 3600; ++i) {
        source.appendPowerSample(PowerSample{nowMs() + i * 1000, static_cast<uint32_t>(i * 3)});
    }
    source.warnings = {"socket_lock_error"};
    source.token.set("card");
    source.current_flow.clearChanged();

    GeneralStatus copy(source);
    EXPECT_EQ(copy.charging_power_series, source.charging_power_series);
    EXPECT_EQ(copy.warnings, source.warnings);
    EXPECT_EQ(copy.serialize(), source.serialize());
    EXPECT_EQ(copy.token.isChanged(), source.token.isChanged());
    EXPECT_EQ(copy.current_flow.isChanged(), source.current_flow.isChanged());
    EXPECT_EQ(copy.charging_state.isChanged(), source.charging_state.isChanged());

    GeneralStatus assigned;
    assigned = source;
    EXPECT_EQ(assigned.charging_power_series, source.charging_power_series);
    EXPECT_FALSE(assigned.current_flow.isChanged());
}

// A move takes the lists along and leaves the source's lists empty.
TEST_F(StatusRecords, MoveEmptiesTheSourceLists)
{
    GeneralStatus source;
    source.appendPowerSample(PowerSample{nowMs(), 11000});
    source.errors = {"overvoltage"};
    source.warnings = {"none"};
    GeneralStatus moved(std::move(source));
    EXPECT_EQ(moved.charging_power_series.size(), 1u);
    EXPECT_EQ(moved.errors.size(), 1u);
    EXPECT_TRUE(source.charging_power_series.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.errors.empty());
    EXPECT_TRUE(source.warnings.empty());

    GeneralStatus target;
    target = std::move(moved);
    EXPECT_EQ(target.errors.size(), 1u);
    EXPECT_TRUE(moved.errors.empty()); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.charging_power_series.empty());
}

// The power series keeps the newest 3600 samples, oldest first.
TEST_F(StatusRecords, PowerSeriesKeepsTheNewest3600Samples)
{
    GeneralStatus status;
    for (uint32_t i = 0; i < 3700; ++i) {
        status.appendPowerSample(PowerSample{static_cast<int64_t>(i), i});
    }
    ASSERT_EQ(status.charging_power_series.size(), GeneralStatus::kPowerSeriesMaxSamples);
    EXPECT_EQ(status.charging_power_series.front().charging_power, 100u);
    EXPECT_EQ(status.charging_power_series.back().charging_power, 3699u);
    EXPECT_EQ(status.charging_power_series.front().serialize(),
              json::parse(R"({"timestamp": 100, "charging_power": 100})"));
}

// The capability summary: AC, 1380 W (6 A on one phase at 230 V) to 22000 W, three phases.
TEST(GeneralInfoRecord, DefaultsAndDocument)
{
    GeneralInfo info;
    EXPECT_EQ(info.charging_power_min.get(), 6u * 230u);
    EXPECT_TRUE(info.current_flow.isChanged());
    EXPECT_EQ(info.serialize(), json::parse(R"({"current_flow": "ac", "charging_power_min": 1380,
                                               "charging_power_max": 22000, "phase_count": 3})"));
    info.current_flow.set(common::CurrentFlowE::DC);
    info.charging_power_max.set(150000u);
    json const doc = info.serialize();
    EXPECT_EQ(doc["current_flow"], "dc");
    EXPECT_EQ(doc["charging_power_max"], 150000u);
    EXPECT_TRUE(doc["phase_count"].is_number_unsigned());
}

} // namespace
