// Status hand-over from back-ends (updateCPStatus) and the completed copies readers get
// (userGetStatus).

#include <gtest/gtest.h>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::cp::general::GeneralStatus;
using qelt::test::TestBackend;
namespace common = qelt::cp::common;

class CPStatusTest : public ::testing::Test {
protected:
    void SetUp() override { backend.install(); }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    InternalId addCP(common::CurrentFlowE flow = common::CurrentFlowE::AC)
    {
        InternalId const id = backend.createCP(flow);
        EXPECT_TRUE(id.isValid());
        return id;
    }

    static GeneralStatus copyOf(InternalId id)
    {
        GeneralStatus out;
        EXPECT_EQ(manager().userGetStatus(id, out), stl::ErrorE::Ok);
        return out;
    }

    // A back-end's own full status: vehicle connected, online.
    static GeneralStatus backendStatus()
    {
        GeneralStatus incoming;
        incoming.vehicle_state.set(common::VehicleStateE::Connected);
        incoming.connection_state.set(common::ConnectionStateE::Online);
        incoming.charging_state.set(stl::String("not_charging"));
        return incoming;
    }

    qelt::test::TestClock clock;
    TestBackend backend;
};

// A back-end's status never changes the authorization: a simulator saying "authorized" on a charging
// point the manager has not authorized leaves it unauthorized; its other fields are taken.
TEST_F(CPStatusTest, BackendStatusCannotAuthorize)
{
    InternalId const id = addCP();
    GeneralStatus incoming = backendStatus();
    incoming.authorized.set(true);
    incoming.auth_pending.set(true);
    incoming.authorized_by.set(common::AuthorizedByE::Remote);
    incoming.token.set(stl::String("FORGED01"));
    incoming.active_power.set(3600.0f);
    manager().updateCPStatus(id, incoming);
    manager().updateCPStatus(InternalId(8080), incoming);

    GeneralStatus const stored = qelt::test::storedStatus(id);
    EXPECT_FALSE(stored.authorized.get());
    EXPECT_FALSE(stored.auth_pending.get());
    EXPECT_EQ(stored.authorized_by.get(), common::AuthorizedByE::NotCharging);
    EXPECT_TRUE(stored.token.get().empty());
    EXPECT_EQ(stored.vehicle_state.get(), common::VehicleStateE::Connected);
    EXPECT_EQ(stored.active_power.get(), 3600.0f);
}

// A disabled charging point: the pre-authorization always ends; the authorization ends when it is
// idle or when disabling stops active sessions, and stays during a session otherwise.
TEST_F(CPStatusTest, DisabledChargingPointLosesAuthorization)
{
    struct Case {
        char const* name;
        bool session;
        bool stopActiveOnDisable;
        bool keepsAuthorization;
    };
    Case const cases[] = {
        {"idle", false, false, false},
        {"in a session", true, false, true},
        {"in a session, stop on disable", true, true, false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        InternalId const id = addCP();
        backend.send(CPEventE::VehicleConnected, id);
        ASSERT_EQ(manager().authorizeSession("CARD0001", common::AuthorizedByE::RFID, id, false, nullptr),
                  stl::ErrorE::Ok);
        GeneralStatus incoming = backendStatus();
        if (c.session) {
            backend.send(CPEventE::ChargingStarted, id);
            incoming.charging.set(true);
            incoming.charging_state.set(stl::String("charging_3f"));
        }
        qelt::test::withRecord(id, [&c](RegisteredCP& r) {
            r.status.auth_pending.set(true);
            r.config.enable.set(false);
            r.config.stop_active_on_disable.set(c.stopActiveOnDisable);
        });
        manager().updateCPStatus(id, incoming);
        RegisteredCP copy;
        qelt::test::withRecord(id, [&copy](RegisteredCP& r) { copy = r; });
        EXPECT_FALSE(copy.status.auth_pending.get());
        EXPECT_EQ(copy.status.authorized.get(), c.keepsAuthorization);
        EXPECT_EQ(copy.authorizedBy, c.keepsAuthorization ? common::AuthorizedByE::RFID : common::AuthorizedByE::NotCharging);
        EXPECT_EQ(copy.status.token.get().empty(), !c.keepsAuthorization);
        manager().unregisterCP(id);
    }
}

// With a paired meter, the back-end's own voltages, currents, power and energy are dropped and the
// meter's stay; without one they are taken.
TEST_F(CPStatusTest, PairedMeterKeepsItsReadings)
{
    InternalId const paired = addCP();
    InternalId const plain = addCP();
    qelt::test::withRecord(paired, [](RegisteredCP& r) {
        r.config.paired_energymeter_internal_id.set(stl::Optional<InternalId>(InternalId(9001)));
        r.status.measurement_source.set(1);
        r.status.measurement_source_energymeter_id.set(stl::Optional<InternalId>(InternalId(9001)));
        r.status.voltage_l1.set(232.0f);
        r.status.current_l1.set(12.0f);
        r.status.overall_energy.set(1234.0f);
    });
    GeneralStatus incoming = backendStatus();
    incoming.voltage_l1.set(199.0f);
    incoming.current_l1.set(3.0f);
    incoming.overall_energy.set(99.0f);
    incoming.measurement_source.set(0);
    manager().updateCPStatus(paired, incoming);
    manager().updateCPStatus(plain, incoming);

    GeneralStatus const kept = qelt::test::storedStatus(paired);
    EXPECT_EQ(kept.voltage_l1.get(), 232.0f);
    EXPECT_EQ(kept.current_l1.get(), 12.0f);
    EXPECT_EQ(kept.overall_energy.get(), 1234.0f);
    EXPECT_EQ(kept.measurement_source.get(), 1u);
    EXPECT_EQ(kept.measurement_source_energymeter_id.get(), stl::Optional<InternalId>(InternalId(9001)));
    EXPECT_EQ(kept.vehicle_state.get(), common::VehicleStateE::Connected);

    GeneralStatus const taken = qelt::test::storedStatus(plain);
    EXPECT_EQ(taken.voltage_l1.get(), 199.0f);
    EXPECT_EQ(taken.overall_energy.get(), 99.0f);
}

// A finished session stays "charging_done" through status updates while the vehicle is connected and
// gives way once the vehicle has left.
TEST_F(CPStatusTest, ChargingDoneSurvivesUntilVehicleLeaves)
{
    InternalId const id = addCP();
    qelt::test::withRecord(id, [](RegisteredCP& r) { r.status.charging_state.set(stl::String("charging_done")); });
    manager().updateCPStatus(id, backendStatus());
    EXPECT_EQ(qelt::test::storedStatus(id).charging_state.get(), "charging_done");

    GeneralStatus gone = backendStatus();
    gone.vehicle_state.set(common::VehicleStateE::NotConnected);
    manager().updateCPStatus(id, gone);
    EXPECT_EQ(qelt::test::storedStatus(id).charging_state.get(), "not_charging");
}

// userGetStatus of an unknown id is NotFound and leaves the caller's record alone.
TEST_F(CPStatusTest, UnknownIdIsNotFound)
{
    GeneralStatus out;
    out.token.set(stl::String("untouched"));
    EXPECT_EQ(manager().userGetStatus(InternalId(5150), out), stl::ErrorE::NotFound);
    EXPECT_EQ(out.token.get(), "untouched");
}

// A charging point whose back-end last reached it 60001 ms ago reads as offline with charging state
// "unknown" and vehicle state 0; at exactly 60000 ms it does not; the stored status stays as it was.
TEST_F(CPStatusTest, StaleContactReadsOffline)
{
    InternalId const id = addCP();
    manager().updateCPStatus(id, backendStatus());
    qelt::test::withRecord(id, [](RegisteredCP& r) { r.lastContact = stl::time::getUpTime(); });

    clock.advanceMonotonic(stl::time::Millis(60000));
    GeneralStatus out = copyOf(id);
    EXPECT_EQ(out.connection_state.get(), common::ConnectionStateE::Online);
    EXPECT_EQ(out.charging_state.get(), "not_charging");

    clock.advanceMonotonic(stl::time::Millis(1));
    out = copyOf(id);
    EXPECT_EQ(out.connection_state.get(), common::ConnectionStateE::Offline);
    EXPECT_EQ(out.charging_state.get(), "unknown");
    EXPECT_EQ(out.vehicle_state.get(), common::VehicleStateE::Unknown);

    GeneralStatus const stored = qelt::test::storedStatus(id);
    EXPECT_EQ(stored.connection_state.get(), common::ConnectionStateE::Online);
    EXPECT_EQ(stored.vehicle_state.get(), common::VehicleStateE::Connected);
}

// A charging point never reached by a board (lastContact 0, a simulated one) is never offline by age.
TEST_F(CPStatusTest, NeverPolledIsNeverStale)
{
    InternalId const id = addCP();
    manager().updateCPStatus(id, backendStatus());
    clock.advanceMonotonic(stl::time::Hours(5));
    EXPECT_EQ(copyOf(id).connection_state.get(), common::ConnectionStateE::Online);
}

// The charging state of the copy: single-phase below 3 phases, three-phase otherwise, "charging_dc"
// for DC; "charging_done" only while a vehicle is there; "not_charging" else.
TEST_F(CPStatusTest, DerivedChargingState)
{
    struct Case {
        char const* name;
        common::CurrentFlowE flow;
        uint32_t phases;
        bool charging;
        char const* stored;
        common::VehicleStateE vehicle;
        char const* expected;
    };
    Case const cases[] = {
        {"ac 1 phase", common::CurrentFlowE::AC, 1, true, "charging_3f", common::VehicleStateE::Connected, "charging_1f"},
        {"ac 3 phases", common::CurrentFlowE::AC, 3, true, "charging_1f", common::VehicleStateE::Connected, "charging_3f"},
        {"dc", common::CurrentFlowE::DC, 3, true, "charging_1f", common::VehicleStateE::Connected, "charging_dc"},
        {"done, vehicle there", common::CurrentFlowE::AC, 3, false, "charging_done", common::VehicleStateE::Connected,
         "charging_done"},
        {"done, vehicle gone", common::CurrentFlowE::AC, 3, false, "charging_done",
         common::VehicleStateE::NotConnected, "not_charging"},
        {"paused", common::CurrentFlowE::AC, 3, false, "paused", common::VehicleStateE::Connected, "not_charging"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        InternalId const id = addCP(c.flow);
        GeneralStatus incoming = backendStatus();
        incoming.vehicle_state.set(c.vehicle);
        incoming.charging.set(c.charging);
        incoming.charging_state.set(stl::String(c.stored));
        manager().updateCPStatus(id, incoming);
        qelt::test::withRecord(id, [&c](RegisteredCP& r) { r.config.phase_count.set(c.phases); });
        EXPECT_EQ(copyOf(id).charging_state.get(), c.expected);
        manager().unregisterCP(id);
    }
}

// Summary measurements: the largest phase current and voltage (never below 0), the active power, and
// the capability maximum.
TEST_F(CPStatusTest, DerivedMeasurements)
{
    InternalId const id = addCP();
    GeneralStatus incoming = backendStatus();
    incoming.current_l1.set(10.0f);
    incoming.current_l2.set(16.0f);
    incoming.current_l3.set(12.0f);
    incoming.voltage_l1.set(229.0f);
    incoming.voltage_l2.set(233.0f);
    incoming.voltage_l3.set(231.0f);
    incoming.active_power.set(8200.0f);
    manager().updateCPStatus(id, incoming);
    GeneralStatus out = copyOf(id);
    EXPECT_EQ(out.charging_current.get(), 16.0f);
    EXPECT_EQ(out.charging_voltage.get(), 233.0f);
    EXPECT_EQ(out.charging_power.get(), 8200.0f);
    EXPECT_EQ(out.charging_power_max.get(), 22000.0f);

    incoming.current_l1.set(-1.0f);
    incoming.current_l2.set(-2.0f);
    incoming.current_l3.set(-0.5f);
    manager().updateCPStatus(id, incoming);
    EXPECT_EQ(copyOf(id).charging_current.get(), 0.0f);
}

// The copy carries the record's own values: energy cap, identifier, flow, fee and connector, and the
// configured price unless an OCPP tariff is active for the connector.
TEST_F(CPStatusTest, CompletedFieldsAndTariffPrice)
{
    InternalId const id = addCP(common::CurrentFlowE::DC);
    qelt::test::withRecord(id, [](RegisteredCP& r) {
        r.sessionEnergyCapWh = 15000;
        r.config.price_per_kwh.set(0.30f);
        r.config.fee.set(1.5f);
        r.config.connector_id.set(2);
    });
    GeneralStatus out = copyOf(id);
    EXPECT_EQ(out.session_max_energy_wh.get(), 15000u);
    EXPECT_EQ(out.internal_id.get(), id);
    EXPECT_EQ(out.current_flow.get(), common::CurrentFlowE::DC);
    EXPECT_EQ(out.price_per_kwh.get(), 0.30f);
    EXPECT_EQ(out.fee.get(), 1.5f);
    EXPECT_EQ(out.connector_id.get(), 2u);
    nlohmann::json const document = out.serialize();
    EXPECT_EQ(document["internal_id"], id.value());
    EXPECT_EQ(document["connector_id"], 2u);
    EXPECT_EQ(document["session_max_energy_wh"], 15000u);
    EXPECT_EQ(document["current_flow"], "dc");

    qelt::pricing::OcppTariffStore& tariffs = qelt::pricing::OcppTariffStore::instance();
    ASSERT_TRUE(tariffs.setTariffFromJson(2, stl::String(R"({"kwhPrice": 0.42, "currency": "EUR"})")));
    EXPECT_EQ(copyOf(id).price_per_kwh.get(), 0.30f); // the cost display is off
    tariffs.setCustomDisplayCostAndPrice(true);
    EXPECT_EQ(copyOf(id).price_per_kwh.get(), 0.42f);
}

} // namespace
