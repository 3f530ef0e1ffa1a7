// Back-end events: what every event code does to a charging point's status, authorization, LED zone,
// listeners and vendor calls.

#include <gtest/gtest.h>

#include <vector>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/event/event_channel.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::PersistentEffectE;
using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::test::TestBackend;
using qelt::test::VendorCall;
namespace common = qelt::cp::common;
namespace ac = qelt::cp::ac;

class CPEventsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelt::test::configureLedZones(4);
        backend.install();
        manager().addEventListener(&listener);
        manager().setEventCallback([this](CPEventData const& event) { callbackTypes.push_back(event.type); });
    }

    void TearDown() override
    {
        manager().removeEventListener(&listener);
        manager().setEventCallback(nullptr);
    }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    InternalId addCP(unsigned int zone, uint32_t connector = 0, common::CurrentFlowE flow = common::CurrentFlowE::AC)
    {
        InternalId const id = backend.createCP(flow, connector, zone);
        EXPECT_TRUE(id.isValid());
        return id;
    }

    void send(CPEventE type, InternalId id) { backend.send(type, id); }

    void startSession(InternalId id)
    {
        send(CPEventE::VehicleConnected, id);
        CPEventData started = TestBackend::event(CPEventE::ChargingStarted, id);
        started.session.token = "04A1B2C3";
        started.session.authorizedBy = common::AuthorizedByE::RFID;
        started.session.startEnergy = 1000.0f;
        backend.send(started);
    }

    static qelt::cp::general::GeneralStatus status(InternalId id) { return qelt::test::storedStatus(id); }

    static RegisteredCP record(InternalId id)
    {
        RegisteredCP copy;
        qelt::test::withRecord(id, [&copy](RegisteredCP& stored) { copy = stored; });
        return copy;
    }

    qelt::test::TestClock clock;
    TestBackend backend;
    qelt::test::TestListener listener;
    std::vector<CPEventE> callbackTypes;
};

// Every event of a known charging point, reserved and unknown codes included, reaches every listener
// and then the callback, in order.
TEST_F(CPEventsTest, EveryEventCodeReachesListenersAndCallback)
{
    InternalId const id = addCP(0);
    std::vector<CPEventE> sent;
    for (uint32_t code = 1; code <= 21; ++code) {
        sent.push_back(static_cast<CPEventE>(code));
    }
    sent.push_back(static_cast<CPEventE>(42));
    for (CPEventE type : sent) {
        send(type, id);
    }
    EXPECT_EQ(listener.types(), sent);
    EXPECT_EQ(callbackTypes, sent);
}

// An event for an unregistered id is dropped before any listener or the callback.
TEST_F(CPEventsTest, EventForUnknownIdReachesNobody)
{
    addCP(0);
    send(CPEventE::VehicleConnected, InternalId(12345));
    EXPECT_TRUE(listener.types().empty());
    EXPECT_TRUE(callbackTypes.empty());
}

// Reserved code 9 and codes beyond 21 change nothing in the status.
TEST_F(CPEventsTest, ReservedAndUnknownCodesChangeNothing)
{
    InternalId const id = addCP(0);
    send(CPEventE::VehicleConnected, id);
    auto const before = status(id).serialize();
    send(CPEventE::Reserved, id);
    send(static_cast<CPEventE>(42), id);
    EXPECT_EQ(status(id).serialize(), before);
}

// Event 1 on A promotes A's pre-authorization (one deferred authorize with its token and source),
// ends every other pre-authorization and releases D, authorized without a vehicle (one deferred
// deauthorize); the vendor calls come after the listeners, with the core's locks free.
TEST_F(CPEventsTest, VehicleConnectedPromotesPreAuthorizationAndReleasesOthers)
{
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    InternalId const c = addCP(2, 3);
    InternalId const d = addCP(3, 4);
    ASSERT_EQ(manager().authorizeSession("tokenA01", common::AuthorizedByE::OCPP, a, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorizeSession("tokenB01", common::AuthorizedByE::MQTT, b, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorizeSession("tokenC01", common::AuthorizedByE::Remote, c, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorize(d, "tokenD01", common::AuthorizedByE::Remote), stl::ErrorE::Ok);
    ASSERT_TRUE(status(d).authorized.get());
    backend.clearCalls();
    listener.clear();

    send(CPEventE::VehicleConnected, a);

    auto const sa = status(a);
    EXPECT_TRUE(sa.authorized.get());
    EXPECT_FALSE(sa.auth_pending.get());
    EXPECT_EQ(sa.token.get(), "tokenA01");
    EXPECT_EQ(sa.authorized_by.get(), common::AuthorizedByE::OCPP);
    for (InternalId other : {b, c}) {
        auto const so = status(other);
        EXPECT_FALSE(so.auth_pending.get());
        EXPECT_FALSE(so.authorized.get());
        EXPECT_TRUE(so.token.get().empty());
        EXPECT_EQ(so.authorized_by.get(), common::AuthorizedByE::NotCharging);
        EXPECT_EQ(record(other).authorizedBy, common::AuthorizedByE::NotCharging);
    }
    EXPECT_FALSE(status(d).authorized.get());
    EXPECT_EQ(record(d).authorizedBy, common::AuthorizedByE::NotCharging);

    auto const calls = backend.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, VendorCall::KindE::Authorize);
    EXPECT_EQ(calls[0].id, a);
    EXPECT_EQ(calls[0].token, "tokenA01");
    EXPECT_EQ(calls[0].source, common::AuthorizedByE::OCPP);
    EXPECT_EQ(calls[1].kind, VendorCall::KindE::DeauthorizeById);
    EXPECT_EQ(calls[1].id, d);
    auto const seen = listener.entries();
    ASSERT_EQ(seen.size(), 1u);
    for (VendorCall const& call : calls) {
        EXPECT_TRUE(call.coreLocksFree);
        EXPECT_GT(call.journal, seen[0].journal);
    }
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationNotRequired);
    EXPECT_EQ(qelt::test::zoneEffect(3), PersistentEffectE::AuthorizationRequired);
}

// Event 1 on a charging point without any authorization leaves the others' pre-authorizations alone.
TEST_F(CPEventsTest, VehicleConnectedWithoutAuthorizationLeavesOthers)
{
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    ASSERT_EQ(manager().authorizeSession("tokenB01", common::AuthorizedByE::Remote, b, false, nullptr), stl::ErrorE::Ok);
    send(CPEventE::VehicleConnected, a);
    EXPECT_FALSE(status(a).authorized.get());
    EXPECT_TRUE(status(b).auth_pending.get());
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationRequired);
    EXPECT_TRUE(backend.calls().empty());
}

// Event 1 marks the vehicle, resets the session figures and the energy cap, and asks for the power
// limit; a finished session that is not charging stays "charging_done".
TEST_F(CPEventsTest, VehicleConnectedMarksVehicleAndKeepsChargingDone)
{
    InternalId const id = addCP(0);
    qelt::test::withRecord(id, [](RegisteredCP& r) {
        r.status.charging_state.set(stl::String("charging_done"));
        r.status.session_energy.set(500.0f);
        r.sessionEnergyCapWh = 1000;
    });
    send(CPEventE::VehicleConnected, id);
    auto const s = status(id);
    EXPECT_EQ(s.vehicle_state.get(), common::VehicleStateE::Connected);
    EXPECT_EQ(s.charging_state.get(), "charging_done");
    EXPECT_EQ(s.session_energy.get(), 0.0f);
    EXPECT_EQ(s.last_session_start.get(), stl::time::getUTCTimestamp().value());
    EXPECT_EQ(record(id).sessionEnergyCapWh, RegisteredCP::kNoEnergyCapWh);
    // "charging_done" asks for nothing
    EXPECT_EQ(backend.consumer(id)->getRequestedPower(), 0.0f);

    InternalId const fresh = addCP(1);
    send(CPEventE::VehicleConnected, fresh);
    EXPECT_EQ(status(fresh).charging_state.get(), "not_charging");
    EXPECT_EQ(backend.consumer(fresh)->getRequestedPower(), 22000.0f);
}

// Event 2 during a session closes it with reason ev_disconnected, clears the authorization and the
// ignore-Eco flag, and shows AuthorizationRequired.
TEST_F(CPEventsTest, VehicleDisconnectedClosesSessionAsEvDisconnected)
{
    InternalId const id = addCP(0);
    startSession(id);
    ASSERT_TRUE(record(id).sessionActive);
    qelt::test::withRecord(id, [](RegisteredCP& r) {
        r.status.authorized.set(true);
        r.status.token.set(stl::String("04A1B2C3"));
        r.authorizedBy = common::AuthorizedByE::RFID;
        r.pricing.price_per_kwh = 0.5f;
    });
    backend.consumer(id)->setIgnoreEco(true);

    send(CPEventE::VehicleDisconnected, id);

    RegisteredCP const r = record(id);
    EXPECT_FALSE(r.sessionActive);
    EXPECT_EQ(r.session.stopReason, common::StopReasonE::EvDisconnected);
    EXPECT_EQ(r.status.vehicle_state.get(), common::VehicleStateE::NotConnected);
    EXPECT_EQ(r.status.charging_state.get(), "not_charging");
    EXPECT_FALSE(r.status.charging.get());
    EXPECT_FALSE(r.status.authorized.get());
    EXPECT_TRUE(r.status.token.get().empty());
    EXPECT_EQ(r.authorizedBy, common::AuthorizedByE::NotCharging);
    EXPECT_FALSE(r.pricing.price_per_kwh.hasValue());
    EXPECT_FALSE(backend.consumer(id)->ignoresEco());
    EXPECT_EQ(backend.consumer(id)->getRequestedPower(), 0.0f);
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationRequired);
}

// A stop reason noted before the vehicle leaves (the energy cap) is the one the session records.
TEST_F(CPEventsTest, VehicleDisconnectedKeepsNotedStopReason)
{
    InternalId const id = addCP(0);
    startSession(id);
    qelt::test::withRecord(id, [](RegisteredCP& r) { r.pendingStopReason = common::StopReasonE::SessionEnergyLimitReached; });
    send(CPEventE::VehicleDisconnected, id);
    EXPECT_EQ(record(id).session.stopReason, common::StopReasonE::SessionEnergyLimitReached);
}

// Event 3 opens the session: charging, a single-phase state for AC and "charging_dc" for DC, and the
// Charging effect.
TEST_F(CPEventsTest, ChargingStartedOpensSession)
{
    InternalId const acId = addCP(0);
    InternalId const dcId = addCP(1, 0, common::CurrentFlowE::DC);
    startSession(acId);
    startSession(dcId);
    RegisteredCP const r = record(acId);
    EXPECT_TRUE(r.sessionActive);
    EXPECT_TRUE(r.status.charging.get());
    EXPECT_EQ(r.status.charging_state.get(), "charging_1f");
    EXPECT_EQ(r.status.session_start.get(), stl::time::getUTCTimestamp().value());
    EXPECT_EQ(r.session.token, "04A1B2C3");
    EXPECT_EQ(r.session.energy, 1000.0f);
    EXPECT_EQ(record(dcId).status.charging_state.get(), "charging_dc");
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::Charging);
    EXPECT_EQ(qelt::test::zoneEffect(1), PersistentEffectE::Charging);
}

// Event 4 refreshes the live values, the session duration and the power series; a second and third
// phase above 0.1 A make it three-phase; a lifetime counter of 0 leaves overall_energy alone.
TEST_F(CPEventsTest, ChargingUpdateRefreshesLiveValues)
{
    InternalId const id = addCP(0);
    startSession(id);
    clock.advance(stl::time::Sec(90));
    CPEventData update = TestBackend::event(CPEventE::ChargingUpdate, id);
    update.session.energy = 1500.0f;
    update.session.overallEnergy = 73000.0f;
    update.session.activePower = 7360.9f;
    update.session.voltage = {{230.0f, 231.0f, 229.0f}};
    update.session.current = {{10.7f, 10.6f, 10.5f}};
    update.session.evseTemperature = 41.0f;
    update.session.externalTemperature = 12.0f;
    backend.send(update);

    auto s = status(id);
    EXPECT_EQ(s.overall_energy.get(), 73000.0f);
    EXPECT_EQ(s.active_power.get(), 7360.9f);
    EXPECT_EQ(s.voltage_l2.get(), 231.0f);
    EXPECT_EQ(s.current_l3.get(), 10.5f);
    EXPECT_EQ(s.temperature_inner.get(), 41.0f);
    EXPECT_EQ(s.temperature_ambient.get(), 12.0f);
    EXPECT_EQ(s.session_duration.get(), 90);
    EXPECT_EQ(s.charging_state.get(), "charging_3f");
    ASSERT_EQ(s.charging_power_series.size(), 1u);
    EXPECT_EQ(s.charging_power_series[0].charging_power, 7360u);
    EXPECT_EQ(s.charging_power_series[0].timestamp, stl::time::getUTCTimestamp().value());

    update.session.overallEnergy = 0.0f;
    update.session.current = {{16.0f, 0.1f, 0.0f}};
    backend.send(update);
    s = status(id);
    EXPECT_EQ(s.overall_energy.get(), 73000.0f);
    EXPECT_EQ(s.charging_state.get(), "charging_1f");
    EXPECT_EQ(s.charging_power_series.size(), 2u);
}

// Event 4 without an open session only refreshes the lifetime counter.
TEST_F(CPEventsTest, ChargingUpdateWithoutSessionOnlyTakesLifetimeCounter)
{
    InternalId const id = addCP(0);
    CPEventData update = TestBackend::event(CPEventE::ChargingUpdate, id);
    update.session.overallEnergy = 5000.0f;
    update.session.activePower = 3000.0f;
    backend.send(update);
    auto const s = status(id);
    EXPECT_EQ(s.overall_energy.get(), 5000.0f);
    EXPECT_EQ(s.active_power.get(), 0.0f);
    EXPECT_TRUE(s.charging_power_series.empty());
}

// Events 7 and 8 close the session; with the vehicle still there it is "charging_done", which asks
// for no power, and the zone shows ChargingDone.
TEST_F(CPEventsTest, ChargingStoppedAndEndedCloseTheSession)
{
    for (CPEventE stop : {CPEventE::ChargingStopped, CPEventE::ChargingEnded}) {
        SCOPED_TRACE(static_cast<uint32_t>(stop));
        InternalId const id = addCP(0);
        startSession(id);
        CPEventData stopped = TestBackend::event(stop, id);
        stopped.session.overallEnergy = 80000.0f;
        backend.send(stopped);
        RegisteredCP const r = record(id);
        EXPECT_FALSE(r.sessionActive);
        EXPECT_FALSE(r.status.charging.get());
        EXPECT_EQ(r.status.charging_state.get(), "charging_done");
        EXPECT_EQ(r.status.overall_energy.get(), 80000.0f);
        EXPECT_EQ(r.status.session_start.get(), 0);
        EXPECT_EQ(backend.consumer(id)->getRequestedPower(), 0.0f);
        EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::ChargingDone);
        manager().unregisterCP(id);
    }
}

// Event 5 pauses ("paused", ChargingDone effect); event 6 resumes (single-phase AC, "charging_dc" for
// DC, Charging effect).
TEST_F(CPEventsTest, PauseAndResume)
{
    InternalId const acId = addCP(0);
    InternalId const dcId = addCP(1, 0, common::CurrentFlowE::DC);
    for (InternalId id : {acId, dcId}) {
        startSession(id);
        send(CPEventE::ChargingPaused, id);
        EXPECT_FALSE(status(id).charging.get());
        EXPECT_EQ(status(id).charging_state.get(), "paused");
    }
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::ChargingDone);
    send(CPEventE::ChargingResumed, acId);
    send(CPEventE::ChargingResumed, dcId);
    EXPECT_TRUE(status(acId).charging.get());
    EXPECT_EQ(status(acId).charging_state.get(), "charging_1f");
    EXPECT_EQ(status(dcId).charging_state.get(), "charging_dc");
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::Charging);
}

// Event 10: the source the core already holds wins over the back-end's; without one the back-end's
// source is taken unless it is "none"; a token is taken only when the event has one.
TEST_F(CPEventsTest, AuthorizedEventSourceAndToken)
{
    struct Case {
        char const* name;
        common::AuthorizedByE held;
        common::AuthorizedByE sent;
        char const* token;
        common::AuthorizedByE expectedSource;
        char const* expectedToken;
    };
    Case const cases[] = {
        {"none held, none sent", common::AuthorizedByE::NotCharging, common::AuthorizedByE::NotCharging, "",
         common::AuthorizedByE::NotCharging, "previous"},
        {"none held, rfid sent", common::AuthorizedByE::NotCharging, common::AuthorizedByE::RFID, "04A1B2C3",
         common::AuthorizedByE::RFID, "04A1B2C3"},
        {"unknown held, mqtt sent", common::AuthorizedByE::Unknown, common::AuthorizedByE::MQTT, "",
         common::AuthorizedByE::MQTT, "previous"},
        {"remote held, rfid sent", common::AuthorizedByE::Remote, common::AuthorizedByE::RFID, "04A1B2C3",
         common::AuthorizedByE::Remote, "04A1B2C3"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        InternalId const id = addCP(0);
        qelt::test::withRecord(id, [&c](RegisteredCP& r) {
            r.authorizedBy = c.held;
            r.status.token.set(stl::String("previous"));
        });
        CPEventData authorized = TestBackend::event(CPEventE::Authorized, id);
        authorized.session.authorizedBy = c.sent;
        authorized.session.token = c.token;
        backend.send(authorized);
        RegisteredCP const r = record(id);
        EXPECT_TRUE(r.status.authorized.get());
        EXPECT_EQ(r.status.authorized_by.get(), c.expectedSource);
        EXPECT_EQ(r.status.token.get(), c.expectedToken);
        EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationNotRequired);
        manager().unregisterCP(id);
    }
}

// Events 11 and 12 clear the authorization and the ignore-Eco flag and show AuthorizationRequired.
TEST_F(CPEventsTest, DeauthorizedAndClearedEndAuthorization)
{
    for (CPEventE type : {CPEventE::Deauthorized, CPEventE::AuthorizationCleared}) {
        SCOPED_TRACE(static_cast<uint32_t>(type));
        InternalId const id = addCP(0);
        send(CPEventE::VehicleConnected, id);
        ASSERT_EQ(manager().authorizeSession("tok12345", common::AuthorizedByE::Remote, id, true, nullptr),
                  stl::ErrorE::Ok);
        ASSERT_TRUE(backend.consumer(id)->ignoresEco());
        send(type, id);
        RegisteredCP const r = record(id);
        EXPECT_FALSE(r.status.authorized.get());
        EXPECT_EQ(r.status.authorized_by.get(), common::AuthorizedByE::NotCharging);
        EXPECT_TRUE(r.status.token.get().empty());
        EXPECT_EQ(r.authorizedBy, common::AuthorizedByE::NotCharging);
        EXPECT_FALSE(backend.consumer(id)->ignoresEco());
        EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationRequired);
        manager().unregisterCP(id);
    }
}

// Event 13 takes a new link state and shows the resting effect; the same state again changes nothing.
TEST_F(CPEventsTest, ConnectionStateChanged)
{
    InternalId const id = addCP(0);
    CPEventData same = TestBackend::event(CPEventE::ConnectionStateChanged, id);
    same.connectionState = common::ConnectionStateE::Offline;
    backend.send(same);
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::None);

    CPEventData online = same;
    online.connectionState = common::ConnectionStateE::Online;
    backend.send(online);
    EXPECT_EQ(status(id).connection_state.get(), common::ConnectionStateE::Online);
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationRequired);
}

// Event 14 lists an error once however often the board repeats it, takes the fault flag and its text
// and shows GeneralError; "ok" lists nothing.
TEST_F(CPEventsTest, ErrorRaisedListsEachErrorOnce)
{
    InternalId const id = addCP(0);
    CPEventData raised = TestBackend::event(CPEventE::ErrorRaised, id);
    raised.error = ac::ErrorE::Overcurrent;
    raised.fault = true;
    raised.faultText = "relay welded";
    backend.send(raised);
    backend.send(raised);
    auto s = status(id);
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0], ac::errorToString(ac::ErrorE::Overcurrent));
    EXPECT_TRUE(s.out_of_service.get());
    EXPECT_EQ(s.fault_reason.get(), "relay welded");
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::GeneralError);

    CPEventData ok = TestBackend::event(CPEventE::ErrorRaised, id);
    ok.error = ac::ErrorE::Ok;
    ok.fault = false;
    ok.faultText = "ignored without fault";
    backend.send(ok);
    s = status(id);
    EXPECT_EQ(s.errors.size(), 1u);
    EXPECT_FALSE(s.out_of_service.get());
    EXPECT_EQ(s.fault_reason.get(), "relay welded");
}

// Event 15 lists a warning once; "none" lists nothing. Event 17 empties the list.
TEST_F(CPEventsTest, WarningsRaisedOnceAndCleared)
{
    InternalId const id = addCP(0);
    CPEventData raised = TestBackend::event(CPEventE::WarningRaised, id);
    raised.warning = ac::WarningE::SocketLockError;
    backend.send(raised);
    backend.send(raised);
    raised.warning = ac::WarningE::None;
    backend.send(raised);
    auto s = status(id);
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0], ac::warningToString(ac::WarningE::SocketLockError));
    send(CPEventE::WarningsCleared, id);
    EXPECT_TRUE(status(id).warnings.empty());
}

// Event 16 empties the errors, ends the fault and shows the resting effect.
TEST_F(CPEventsTest, ErrorsClearedShowsRestingEffect)
{
    InternalId const id = addCP(0);
    send(CPEventE::VehicleConnected, id);
    CPEventData raised = TestBackend::event(CPEventE::ErrorRaised, id);
    raised.error = ac::ErrorE::ErrorOnRcd;
    raised.fault = true;
    raised.faultText = "RCD";
    backend.send(raised);
    send(CPEventE::ErrorsCleared, id);
    auto const s = status(id);
    EXPECT_TRUE(s.errors.empty());
    EXPECT_FALSE(s.out_of_service.get());
    EXPECT_TRUE(s.fault_reason.get().empty());
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationRequired);
}

// Event 18 replaces the warnings by the list without "none" entries.
TEST_F(CPEventsTest, WarningsListReplacesWarnings)
{
    InternalId const id = addCP(0);
    CPEventData list = TestBackend::event(CPEventE::WarningsList, id);
    list.warnings = {ac::WarningE::None, ac::WarningE::ChargingPausedByDlm, ac::WarningE::None,
                     ac::WarningE::VoltageLowOrMissingPhase};
    backend.send(list);
    std::vector<stl::String> const expected{ac::warningToString(ac::WarningE::ChargingPausedByDlm),
                                            ac::warningToString(ac::WarningE::VoltageLowOrMissingPhase)};
    EXPECT_EQ(status(id).warnings, expected);
}

// Event 19 replaces the errors without "ok" entries: GeneralError while any remain, else the resting
// effect.
TEST_F(CPEventsTest, ErrorsListReplacesErrors)
{
    struct Case {
        char const* name;
        std::vector<ac::ErrorE> sent;
        std::size_t listed;
        PersistentEffectE effect;
    };
    Case const cases[] = {
        {"two errors", {ac::ErrorE::Overvoltage, ac::ErrorE::Ok, ac::ErrorE::TemperatureTooHigh}, 2,
         PersistentEffectE::GeneralError},
        {"empty list", {}, 0, PersistentEffectE::AuthorizationRequired},
        {"only ok", {ac::ErrorE::Ok, ac::ErrorE::Ok}, 0, PersistentEffectE::AuthorizationRequired},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        InternalId const id = addCP(0);
        CPEventData raised = TestBackend::event(CPEventE::ErrorRaised, id);
        raised.error = ac::ErrorE::RelayStuckClosed;
        backend.send(raised);
        CPEventData list = TestBackend::event(CPEventE::ErrorsList, id);
        list.errors = c.sent;
        backend.send(list);
        EXPECT_EQ(status(id).errors.size(), c.listed);
        EXPECT_EQ(qelt::test::zoneEffect(0), c.effect);
        manager().unregisterCP(id);
    }
}

// Event 20 takes the requested and granted power; event 21 shows InsufficientCurrent.
TEST_F(CPEventsTest, PowerAllocationAndInsufficientCurrent)
{
    InternalId const id = addCP(0);
    CPEventData allocation = TestBackend::event(CPEventE::PowerAllocation, id);
    allocation.requestedPower = 11000.0f;
    allocation.availablePower = 4140.0f;
    backend.send(allocation);
    EXPECT_EQ(status(id).requested_power.get(), 11000.0f);
    EXPECT_EQ(status(id).available_power.get(), 4140.0f);
    send(CPEventE::InsufficientCurrent, id);
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::InsufficientCurrent);
}

// A back-end that reports charging from inside the deferred authorize (same thread) does not deadlock,
// and its Charging effect is not overwritten by the authorization's.
TEST_F(CPEventsTest, BackendMayCallCoreFromDeferredAuthorize)
{
    InternalId const id = addCP(0);
    ASSERT_EQ(manager().authorizeSession("tok12345", common::AuthorizedByE::Remote, id, false, nullptr), stl::ErrorE::Ok);
    backend.setHook([this](VendorCall const& call) {
        if (call.kind == VendorCall::KindE::Authorize) {
            CPEventData started = TestBackend::event(CPEventE::ChargingStarted, call.id);
            started.session.token = call.token;
            backend.send(started);
        }
    });
    send(CPEventE::VehicleConnected, id);
    ASSERT_EQ(backend.calls(VendorCall::KindE::Authorize).size(), 1u);
    EXPECT_TRUE(record(id).sessionActive);
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::Charging);
    EXPECT_EQ(listener.types(), (std::vector<CPEventE>{CPEventE::VehicleConnected, CPEventE::ChargingStarted}));
}

// A listener added twice is told once; removing one never added changes nothing.
TEST_F(CPEventsTest, ListenerSetHasEachListenerOnce)
{
    InternalId const id = addCP(0);
    qelt::test::TestListener other;
    manager().addEventListener(&listener);
    manager().removeEventListener(&other);
    send(CPEventE::VehicleConnected, id);
    EXPECT_EQ(listener.types().size(), 1u);
    EXPECT_TRUE(other.types().empty());
}

class ProbeEvent : public stl::event::EventBase {
public:
    ProbeEvent() : EventBase(7) {}
    stl::UniquePtr<stl::event::EventBase> clone() const override { return stl::makeUnique<ProbeEvent>(*this); }
};

// The RFID receiver's filter refuses every event: nothing is ever queued on it.
TEST_F(CPEventsTest, RfidReceiverQueuesNothing)
{
    stl::event::channel::EventSource source;
    ASSERT_TRUE(source.subscribe(manager().rfidReceiver(), &GeneralCPManager::rfidEventFilter));
    source.emit(stl::makeUnique<ProbeEvent>());
    EXPECT_FALSE(manager().rfidReceiver().receive().hasValue());
}

} // namespace
