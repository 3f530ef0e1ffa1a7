// Authorization rules: the decision table of authorizeSession for every source, direct authorization,
// withdrawal by id, token, connector and source, and the periodic timer, maintenance and expiry pass.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "qelt/auth_timer.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "support/test_backend.h"
#include "support/test_clock.h"

namespace {

using qelt::PersistentEffectE;
using qelt::TemporaryEffectE;
using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;
using qelt::cp::RegisteredCP;
using qelt::test::TestBackend;
using qelt::test::VendorCall;
namespace common = qelt::cp::common;
using Source = common::AuthorizedByE;

Source const kSources[] = {Source::RFID, Source::Timer, Source::Remote, Source::Auto,
                           Source::ModbusTCP, Source::MQTT, Source::OCPP};

class CPAuthorizationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Timer windows are local time; the test clock's instant is Monday 08:05:03 UTC.
        setenv("TZ", "UTC", 1);
        tzset();
        qelt::test::configureLedZones(4);
        backend.install();
    }

    static GeneralCPManager& manager() { return GeneralCPManager::instance(); }

    InternalId addCP(unsigned int zone, uint32_t connector = 0)
    {
        InternalId const id = backend.createCP(common::CurrentFlowE::AC, connector, zone);
        EXPECT_TRUE(id.isValid());
        return id;
    }

    void connect(InternalId id) { backend.send(CPEventE::VehicleConnected, id); }

    void startSession(InternalId id)
    {
        CPEventData started = TestBackend::event(CPEventE::ChargingStarted, id);
        started.session.startEnergy = 100.0f;
        backend.send(started);
    }

    void removeAll()
    {
        for (InternalId id : manager().getIds()) {
            manager().unregisterCP(id);
        }
        backend.clearCalls();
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
};

// authorizeSession with a target, for every source: unknown target, disabled target, a car waiting,
// no car yet (pre-authorization), already authorized without a car, a session open.
TEST_F(CPAuthorizationTest, DecisionTableWithTarget)
{
    for (Source source : kSources) {
        SCOPED_TRACE(common::authorizedByToString(source).c_str());
        stl::String const token("TOKEN-77");

        // unknown target
        EXPECT_EQ(manager().authorizeSession(token, source, InternalId(4242), true, nullptr), stl::ErrorE::NotFound);

        // disabled target with a car
        InternalId const disabled = addCP(0);
        connect(disabled);
        qelt::test::withRecord(disabled, [](RegisteredCP& r) { r.config.enable.set(false); });
        EXPECT_EQ(manager().authorizeSession(token, source, disabled, true, nullptr),
                  stl::ErrorE::DeviceNotReadyForOperation);
        EXPECT_FALSE(status(disabled).authorized.get());
        EXPECT_TRUE(backend.calls().empty());
        removeAll();

        // a car waiting
        InternalId const waiting = addCP(1);
        connect(waiting);
        stl::Optional<InternalId> chosen;
        EXPECT_EQ(manager().authorizeSession(token, source, waiting, true, &chosen), stl::ErrorE::Ok);
        RegisteredCP r = record(waiting);
        EXPECT_TRUE(r.status.authorized.get());
        EXPECT_EQ(r.status.authorized_by.get(), source);
        EXPECT_EQ(r.status.token.get(), token);
        EXPECT_EQ(r.authorizedBy, source);
        EXPECT_TRUE(backend.consumer(waiting)->ignoresEco());
        EXPECT_EQ(chosen, stl::Optional<InternalId>(waiting));
        auto calls = backend.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].kind, VendorCall::KindE::Authorize);
        EXPECT_EQ(calls[0].token, token);
        EXPECT_EQ(calls[0].source, source);
        EXPECT_TRUE(calls[0].coreLocksFree);
        EXPECT_EQ(qelt::test::zoneEffect(1), PersistentEffectE::AuthorizationNotRequired);
        removeAll();

        // no car yet: pre-authorized, no vendor call, `chosen` untouched
        InternalId const idle = addCP(2);
        chosen.reset();
        EXPECT_EQ(manager().authorizeSession(token, source, idle, true, &chosen), stl::ErrorE::Ok);
        r = record(idle);
        EXPECT_TRUE(r.status.auth_pending.get());
        EXPECT_FALSE(r.status.authorized.get());
        EXPECT_EQ(r.status.authorized_by.get(), source);
        EXPECT_EQ(r.status.token.get(), token);
        EXPECT_TRUE(backend.consumer(idle)->ignoresEco());
        EXPECT_FALSE(chosen.hasValue());
        EXPECT_TRUE(backend.calls().empty());
        removeAll();

        // authorized without a car: nothing changes
        InternalId const held = addCP(3);
        ASSERT_EQ(manager().authorize(held, "EARLIER1", Source::Remote), stl::ErrorE::Ok);
        backend.clearCalls();
        EXPECT_EQ(manager().authorizeSession(token, source, held, true, nullptr), stl::ErrorE::Ok);
        EXPECT_EQ(status(held).token.get(), "EARLIER1");
        EXPECT_FALSE(status(held).auth_pending.get());
        EXPECT_TRUE(backend.calls().empty());
        removeAll();

        // a session open: nothing changes
        InternalId const busy = addCP(0);
        connect(busy);
        startSession(busy);
        EXPECT_EQ(manager().authorizeSession(token, source, busy, true, nullptr), stl::ErrorE::Ok);
        EXPECT_FALSE(status(busy).authorized.get());
        EXPECT_FALSE(status(busy).auth_pending.get());
        EXPECT_TRUE(backend.calls().empty());
        removeAll();
    }
}

// authorizeSession without a target, for every source: the one waiting car; two waiting cars (an
// RFID tap is refused, every other source takes the lower connector number); no car anywhere
// pre-authorizes every idle enabled charging point.
TEST_F(CPAuthorizationTest, DecisionTableWithoutTarget)
{
    for (Source source : kSources) {
        SCOPED_TRACE(common::authorizedByToString(source).c_str());
        stl::String const token("TOKEN-88");

        // one waiting
        InternalId const waiting = addCP(0, 1);
        InternalId const empty = addCP(1, 2);
        connect(waiting);
        stl::Optional<InternalId> chosen;
        EXPECT_EQ(manager().authorizeSession(token, source, stl::Optional<InternalId>(), true, &chosen),
                  stl::ErrorE::Ok);
        EXPECT_EQ(chosen, stl::Optional<InternalId>(waiting));
        EXPECT_TRUE(status(waiting).authorized.get());
        EXPECT_EQ(status(waiting).authorized_by.get(), source);
        // without a target the ignore-Eco flag is left alone
        EXPECT_FALSE(backend.consumer(waiting)->ignoresEco());
        EXPECT_FALSE(status(empty).auth_pending.get());
        ASSERT_EQ(backend.calls().size(), 1u);
        EXPECT_EQ(backend.calls()[0].id, waiting);
        EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationNotRequired);
        removeAll();

        // two waiting
        InternalId const second = addCP(0, 2);
        InternalId const first = addCP(1, 1);
        connect(second);
        connect(first);
        chosen.reset();
        stl::ErrorE const result =
            manager().authorizeSession(token, source, stl::Optional<InternalId>(), false, &chosen);
        if (source == Source::RFID) {
            EXPECT_EQ(result, stl::ErrorE::RequestDenied);
            EXPECT_FALSE(status(first).authorized.get());
            EXPECT_FALSE(status(second).authorized.get());
            EXPECT_FALSE(chosen.hasValue());
            EXPECT_TRUE(backend.calls().empty());
        } else {
            EXPECT_EQ(result, stl::ErrorE::Ok);
            EXPECT_TRUE(status(first).authorized.get());
            EXPECT_FALSE(status(second).authorized.get());
            EXPECT_EQ(chosen, stl::Optional<InternalId>(first));
            ASSERT_EQ(backend.calls().size(), 1u);
            EXPECT_EQ(backend.calls()[0].id, first);
        }
        removeAll();

        // none waiting: idle enabled ones are pre-authorized; disabled, finished and busy ones are not
        InternalId const idleA = addCP(0, 1);
        InternalId const idleB = addCP(1, 2);
        InternalId const disabled = addCP(2, 3);
        InternalId const done = addCP(3, 4);
        qelt::test::withRecord(disabled, [](RegisteredCP& r) { r.config.enable.set(false); });
        connect(done);
        qelt::test::withRecord(done, [](RegisteredCP& r) { r.status.charging_state.set(stl::String("charging_done")); });
        EXPECT_EQ(manager().authorizeSession(token, source, stl::Optional<InternalId>(), false, nullptr),
                  stl::ErrorE::Ok);
        EXPECT_TRUE(status(idleA).auth_pending.get());
        EXPECT_TRUE(status(idleB).auth_pending.get());
        EXPECT_EQ(status(idleA).token.get(), token);
        EXPECT_EQ(record(idleB).authorizedBy, source);
        EXPECT_FALSE(status(disabled).auth_pending.get());
        EXPECT_FALSE(status(done).auth_pending.get());
        EXPECT_FALSE(status(done).authorized.get());
        EXPECT_TRUE(backend.calls().empty());
        removeAll();
    }
}

// A remote request with no car anywhere pre-authorizes every idle charging point; the first car to
// arrive gets the authorization and the others' pre-authorizations end.
TEST_F(CPAuthorizationTest, FirstArrivingCarTakesThePreAuthorization)
{
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    ASSERT_EQ(manager().authorizeSession("CLOUD-1", Source::Remote, stl::Optional<InternalId>(), false, nullptr),
              stl::ErrorE::Ok);
    connect(b);
    EXPECT_TRUE(status(b).authorized.get());
    EXPECT_EQ(status(b).token.get(), "CLOUD-1");
    EXPECT_FALSE(status(a).auth_pending.get());
    ASSERT_EQ(backend.calls(VendorCall::KindE::Authorize).size(), 1u);
    EXPECT_EQ(backend.calls()[0].id, b);
}

// authorizeByConnectorId targets the charging point on that connector; an unused connector is
// NotFound.
TEST_F(CPAuthorizationTest, AuthorizeByConnectorId)
{
    InternalId const id = addCP(0, 7);
    connect(id);
    EXPECT_EQ(manager().authorizeByConnectorId(8, "MODBUS01", Source::ModbusTCP, false), stl::ErrorE::NotFound);
    EXPECT_EQ(manager().authorizeByConnectorId(7, "MODBUS01", Source::ModbusTCP, true), stl::ErrorE::Ok);
    EXPECT_TRUE(status(id).authorized.get());
    EXPECT_TRUE(backend.consumer(id)->ignoresEco());
}

// authorize: the vendor manager is asked first and its refusal is returned with nothing changed; the
// same source and token again is a success without a second vendor call; the effect follows the state.
TEST_F(CPAuthorizationTest, DirectAuthorize)
{
    InternalId const id = addCP(0);
    EXPECT_EQ(manager().authorize(InternalId(999), "T1", Source::Remote), stl::ErrorE::NotFound);

    backend.setResult(VendorCall::KindE::Authorize, stl::ErrorE::Busy);
    EXPECT_EQ(manager().authorize(id, "T1", Source::Remote), stl::ErrorE::Busy);
    EXPECT_FALSE(status(id).authorized.get());
    backend.setResult(VendorCall::KindE::Authorize, stl::ErrorE::Ok);
    backend.clearCalls();

    // no vehicle: authorized, no effect
    EXPECT_EQ(manager().authorize(id, "T1", Source::Remote), stl::ErrorE::Ok);
    EXPECT_TRUE(status(id).authorized.get());
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::None);
    EXPECT_EQ(manager().authorize(id, "T1", Source::Remote), stl::ErrorE::Ok);
    EXPECT_EQ(backend.calls().size(), 1u);

    // a finished session becomes "not_charging"; with a vehicle AuthorizationNotRequired
    InternalId const done = addCP(1);
    connect(done);
    qelt::test::withRecord(done, [](RegisteredCP& r) { r.status.charging_state.set(stl::String("charging_done")); });
    backend.consumer(done)->setIgnoreEco(true);
    EXPECT_EQ(manager().authorize(done, "T2", Source::OCPP), stl::ErrorE::Ok);
    EXPECT_EQ(status(done).charging_state.get(), "not_charging");
    EXPECT_FALSE(backend.consumer(done)->ignoresEco());
    EXPECT_EQ(qelt::test::zoneEffect(1), PersistentEffectE::AuthorizationNotRequired);

    // disabled
    qelt::test::withRecord(done, [](RegisteredCP& r) { r.config.enable.set(false); });
    EXPECT_EQ(manager().authorize(done, "T3", Source::OCPP), stl::ErrorE::DeviceNotReadyForOperation);

    // a charging point no vendor manager owns
    InternalId const orphan(777001);
    ASSERT_EQ(manager().registerCP(orphan, common::CurrentFlowE::AC, nullptr), stl::ErrorE::Ok);
    EXPECT_EQ(manager().authorize(orphan, "T4", Source::Remote), stl::ErrorE::NotFound);
    EXPECT_FALSE(status(orphan).authorized.get());
}

// A point out of operation or deactivated takes no authorization, whichever way it comes: the
// Authorized event of a back-end that authorized by itself is not recorded, reaches no listener and
// is taken back from the back-end; being taken out of operation withdraws an authorization that has
// no session yet (a running session stays, it is the caller's to end); and an authorization the
// back-end accepted while the point was taken out of operation does not stand.
TEST_F(CPAuthorizationTest, OutOfOperationRefusesEveryAuthorization)
{
    qelt::test::TestListener listener;
    manager().addEventListener(&listener);
    auto authorizedEvents = [&listener](InternalId id) {
        std::size_t n = 0;
        for (auto const& entry : listener.entries()) {
            n += entry.event.type == CPEventE::Authorized && entry.event.id == id ? 1u : 0u;
        }
        return n;
    };
    auto cardEvent = [](InternalId id) {
        CPEventData event = TestBackend::event(CPEventE::Authorized, id);
        event.session.token = stl::String("SIMCARD1");
        event.session.authorizedBy = Source::RFID;
        return event;
    };
    auto deauthorizeCalls = [this](InternalId id) {
        std::size_t n = 0;
        for (VendorCall const& call : backend.calls(VendorCall::KindE::DeauthorizeById)) {
            n += call.id == id ? 1u : 0u;
        }
        return n;
    };

    // The back-end's own authorization event, out of operation and deactivated.
    struct Block {
        char const* name;
        std::function<void(InternalId)> apply;
    };
    Block const blocks[] = {
        {"out of operation", [](InternalId id) { ASSERT_EQ(manager().setInoperative(id, true), stl::ErrorE::Ok); }},
        {"deactivated",
         [](InternalId id) { qelt::test::withRecord(id, [](RegisteredCP& r) { r.config.enable.set(false); }); }},
    };
    for (Block const& block : blocks) {
        SCOPED_TRACE(block.name);
        InternalId const id = addCP(0);
        connect(id);
        block.apply(id);
        backend.clearCalls();
        backend.send(cardEvent(id));
        RegisteredCP const r = record(id);
        EXPECT_FALSE(r.status.authorized.get());
        EXPECT_EQ(r.status.token.get(), stl::String());
        EXPECT_EQ(r.authorizedBy, Source::NotCharging);
        EXPECT_EQ(authorizedEvents(id), 0u);
        EXPECT_EQ(deauthorizeCalls(id), 1u);
        removeAll();
    }

    // Taken out of operation while authorized: without a session the authorization goes; with one
    // the session is stopped too, as a remote stop of the central system's.
    InternalId const waiting = addCP(0);
    InternalId const charging = addCP(1);
    for (InternalId id : {waiting, charging}) {
        connect(id);
        ASSERT_EQ(manager().authorizeSession("T1", Source::Remote, id, false, nullptr), stl::ErrorE::Ok);
    }
    startSession(charging);
    backend.clearCalls();
    ASSERT_EQ(manager().setInoperative(waiting, true), stl::ErrorE::Ok);
    ASSERT_EQ(manager().setInoperative(charging, true), stl::ErrorE::Ok);
    EXPECT_FALSE(status(waiting).authorized.get());
    EXPECT_EQ(deauthorizeCalls(waiting), 1u);
    EXPECT_FALSE(status(charging).authorized.get());
    EXPECT_EQ(deauthorizeCalls(charging), 1u);
    EXPECT_EQ(record(charging).pendingStopReason, common::StopReasonE::Remote);
    EXPECT_EQ(record(charging).pendingStopActor, Source::OCPP);
    backend.send(CPEventE::ChargingStopped, charging);
    EXPECT_FALSE(status(charging).charging.get());
    // Asked again, with nothing left to withdraw, the back-end is told nothing more.
    ASSERT_EQ(manager().setInoperative(charging, true), stl::ErrorE::Ok);
    EXPECT_EQ(deauthorizeCalls(charging), 1u);

    // A session the back-end starts anyway (it began before it learnt of the change) is stopped at
    // once, for the same reason.
    backend.clearCalls();
    startSession(charging);
    EXPECT_EQ(deauthorizeCalls(charging), 1u);
    EXPECT_FALSE(status(charging).authorized.get());
    EXPECT_EQ(record(charging).pendingStopReason, common::StopReasonE::Remote);
    ASSERT_EQ(manager().setInoperative(charging, false), stl::ErrorE::Ok);

    // Taken out of operation at once, for a thread that must not wait for a back-end: nothing is
    // withdrawn yet, and from then on no source authorizes.
    InternalId const quick = addCP(2);
    connect(quick);
    backend.clearCalls();
    ASSERT_EQ(manager().takeOutOfOperation(quick), stl::ErrorE::Ok);
    EXPECT_EQ(manager().authorizeSession("T3", Source::Remote, quick, false, nullptr),
              stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_EQ(manager().authorize(quick, "T3", Source::Remote), stl::ErrorE::DeviceNotReadyForOperation);
    EXPECT_FALSE(status(quick).authorized.get());
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_EQ(manager().takeOutOfOperation(InternalId(4242)), stl::ErrorE::NotFound);

    // Back in operation the same card event authorizes and is told.
    ASSERT_EQ(manager().setInoperative(waiting, false), stl::ErrorE::Ok);
    backend.send(cardEvent(waiting));
    EXPECT_TRUE(status(waiting).authorized.get());
    EXPECT_EQ(authorizedEvents(waiting), 1u);
    removeAll();

    // Taken out of operation while the back-end is asked, directly and deferred: the back-end is
    // told to drop the authorization it has just accepted, and the core does not record it.
    for (bool direct : {true, false}) {
        SCOPED_TRACE(direct ? "authorize" : "authorizeSession");
        InternalId const id = addCP(0);
        connect(id);
        backend.setHook([id](VendorCall const& call) {
            if (call.kind == VendorCall::KindE::Authorize) {
                manager().setInoperative(id, true);
            }
        });
        stl::ErrorE const result = direct ? manager().authorize(id, "T2", Source::OCPP)
                                          : manager().authorizeSession("T2", Source::OCPP, id, false, nullptr);
        backend.setHook(nullptr);
        if (direct) {
            EXPECT_EQ(result, stl::ErrorE::DeviceNotReadyForOperation);
        }
        EXPECT_FALSE(status(id).authorized.get());
        std::vector<VendorCall> const calls = backend.calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().kind, VendorCall::KindE::Authorize);
        EXPECT_EQ(calls.back().kind, VendorCall::KindE::DeauthorizeById);
        removeAll();
    }
    manager().removeEventListener(&listener);
}

// deauthorize by id: unknown and remote may always; any source may end an authorization without a
// source; otherwise only the source that authorized.
TEST_F(CPAuthorizationTest, DeauthorizePermissionTable)
{
    Source const requests[] = {Source::Unknown, Source::RFID, Source::Timer, Source::Remote, Source::Auto,
                               Source::ModbusTCP, Source::MQTT, Source::OCPP};
    Source const holders[] = {Source::NotCharging, Source::RFID, Source::OCPP, Source::MQTT};
    for (Source held : holders) {
        for (Source request : requests) {
            SCOPED_TRACE(std::string(common::authorizedByToString(held).c_str()) + " <- " +
                         common::authorizedByToString(request).c_str());
            InternalId const id = addCP(0);
            connect(id);
            if (held == Source::NotCharging) {
                backend.send(CPEventE::Authorized, id);
            } else {
                ASSERT_EQ(manager().authorizeSession("HOLDER01", held, id, false, nullptr), stl::ErrorE::Ok);
            }
            ASSERT_TRUE(status(id).authorized.get());
            backend.clearCalls();

            bool const allowed = request == Source::Unknown || request == Source::Remote ||
                                 held == Source::NotCharging || held == request;
            stl::ErrorE const result = manager().deauthorize(id, request);
            if (allowed) {
                EXPECT_EQ(result, stl::ErrorE::Ok);
                EXPECT_FALSE(status(id).authorized.get());
                EXPECT_EQ(status(id).charging_state.get(), "charging_done");
                EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 1u);
                EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::ChargingDone);
            } else {
                EXPECT_EQ(result, stl::ErrorE::RequestDenied);
                EXPECT_TRUE(status(id).authorized.get());
                EXPECT_TRUE(backend.calls().empty());
            }
            removeAll();
        }
    }
}

// The stop that a deauthorization asks for is noted with its reason (rfid: local, remote and ocpp:
// remote, others: deauthorized) and its actor; a reason noted earlier stays.
TEST_F(CPAuthorizationTest, DeauthorizeNotesStopReason)
{
    struct Case {
        Source source;
        Source actor;
        common::StopReasonE reason;
        Source expectedActor;
    };
    Case const cases[] = {
        {Source::RFID, Source::Unknown, common::StopReasonE::Local, Source::RFID},
        {Source::Remote, Source::Unknown, common::StopReasonE::Remote, Source::Remote},
        {Source::OCPP, Source::Unknown, common::StopReasonE::Remote, Source::OCPP},
        {Source::Timer, Source::Unknown, common::StopReasonE::Deauthorized, Source::Timer},
        {Source::MQTT, Source::Unknown, common::StopReasonE::Deauthorized, Source::MQTT},
        {Source::Remote, Source::OCPP, common::StopReasonE::Remote, Source::OCPP},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(common::authorizedByToString(c.source).c_str());
        InternalId const id = addCP(0);
        connect(id);
        ASSERT_EQ(manager().authorizeSession("CARD0001", c.source, id, false, nullptr), stl::ErrorE::Ok);
        ASSERT_EQ(manager().deauthorize(id, c.source, c.actor), stl::ErrorE::Ok);
        EXPECT_EQ(record(id).pendingStopReason, c.reason);
        EXPECT_EQ(record(id).pendingStopActor, c.expectedActor);
        removeAll();
    }

    InternalId const capped = addCP(0);
    connect(capped);
    ASSERT_EQ(manager().authorizeSession("CARD0001", Source::RFID, capped, false, nullptr), stl::ErrorE::Ok);
    qelt::test::withRecord(capped, [](RegisteredCP& r) {
        r.pendingStopReason = common::StopReasonE::SessionEnergyLimitReached;
        r.pendingStopActor = Source::Unknown;
    });
    ASSERT_EQ(manager().deauthorize(capped, Source::RFID), stl::ErrorE::Ok);
    EXPECT_EQ(record(capped).pendingStopReason, common::StopReasonE::SessionEnergyLimitReached);
    EXPECT_EQ(record(capped).pendingStopActor, Source::Unknown);
}

// deauthorize of a charging point that is not authorized is Ok without a vendor call; a refusal of the
// vendor manager is returned, the authorization stays and the noted reason is kept for the next stop.
TEST_F(CPAuthorizationTest, DeauthorizeEdgeCases)
{
    InternalId const id = addCP(0);
    EXPECT_EQ(manager().deauthorize(InternalId(31337), Source::Remote), stl::ErrorE::NotFound);
    EXPECT_EQ(manager().deauthorize(id, Source::Remote), stl::ErrorE::Ok);
    EXPECT_TRUE(backend.calls().empty());

    connect(id);
    ASSERT_EQ(manager().authorizeSession("CARD0001", Source::RFID, id, false, nullptr), stl::ErrorE::Ok);
    backend.setResult(VendorCall::KindE::DeauthorizeById, stl::ErrorE::Timeout);
    EXPECT_EQ(manager().deauthorize(id, Source::RFID), stl::ErrorE::Timeout);
    EXPECT_TRUE(status(id).authorized.get());
    EXPECT_EQ(record(id).pendingStopReason, common::StopReasonE::Local);
}

// deauthorize by token: a token held only as a pre-authorization is cleared without a vendor call;
// an authorized token goes to its vendor manager; unknown and empty tokens are NotFound.
TEST_F(CPAuthorizationTest, DeauthorizeByToken)
{
    InternalId const pending = addCP(0, 1);
    InternalId const charging = addCP(1, 2);
    ASSERT_EQ(manager().authorizeSession("PRE-0001", Source::MQTT, pending, true, nullptr), stl::ErrorE::Ok);
    connect(charging);
    ASSERT_EQ(manager().authorizeSession("AUTH-001", Source::MQTT, charging, false, nullptr), stl::ErrorE::Ok);
    backend.clearCalls();

    EXPECT_EQ(manager().deauthorize(stl::String("PRE-0001"), Source::MQTT), stl::ErrorE::Ok);
    EXPECT_FALSE(status(pending).auth_pending.get());
    EXPECT_TRUE(status(pending).token.get().empty());
    EXPECT_FALSE(backend.consumer(pending)->ignoresEco());
    EXPECT_TRUE(backend.calls().empty());

    EXPECT_EQ(manager().deauthorize(stl::String("NOPE-001"), Source::MQTT), stl::ErrorE::NotFound);
    EXPECT_EQ(manager().deauthorize(stl::String(), Source::MQTT), stl::ErrorE::NotFound);

    EXPECT_EQ(manager().deauthorize(stl::String("AUTH-001"), Source::MQTT), stl::ErrorE::Ok);
    EXPECT_FALSE(status(charging).authorized.get());
    ASSERT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 1u);
    EXPECT_EQ(backend.calls()[0].id, charging);
}

// deauthorizeByConnectorId goes to the charging point on that connector.
TEST_F(CPAuthorizationTest, DeauthorizeByConnectorId)
{
    InternalId const id = addCP(0, 3);
    connect(id);
    ASSERT_EQ(manager().authorizeSession("MB000001", Source::ModbusTCP, id, false, nullptr), stl::ErrorE::Ok);
    EXPECT_EQ(manager().deauthorizeByConnectorId(4, Source::ModbusTCP), stl::ErrorE::NotFound);
    EXPECT_EQ(manager().deauthorizeByConnectorId(3, Source::ModbusTCP), stl::ErrorE::Ok);
    EXPECT_FALSE(status(id).authorized.get());
}

// deauthorizeBySource ends every authorization of that source, without a permission check, noting
// reason "deauthorized"; others stay.
TEST_F(CPAuthorizationTest, DeauthorizeBySource)
{
    InternalId const mqttA = addCP(0, 1);
    InternalId const mqttB = addCP(1, 2);
    InternalId const rfid = addCP(2, 3);
    for (InternalId id : {mqttA, mqttB, rfid}) {
        connect(id);
    }
    ASSERT_EQ(manager().authorizeSession("M1", Source::MQTT, mqttA, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorizeSession("M2", Source::MQTT, mqttB, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorizeSession("R1", Source::RFID, rfid, false, nullptr), stl::ErrorE::Ok);
    backend.clearCalls();

    manager().deauthorizeBySource(Source::MQTT);

    EXPECT_FALSE(status(mqttA).authorized.get());
    EXPECT_FALSE(status(mqttB).authorized.get());
    EXPECT_TRUE(status(rfid).authorized.get());
    EXPECT_EQ(record(mqttA).pendingStopReason, common::StopReasonE::Deauthorized);
    EXPECT_EQ(record(mqttA).pendingStopActor, Source::Unknown);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 2u);
}

// Maintenance deauthorizes every authorized charging point with source "unknown" and ends the pass:
// pre-authorizations stay and no automatic authorization runs.
TEST_F(CPAuthorizationTest, CheckAuthTimersMaintenance)
{
    InternalId const authorized = addCP(0, 1);
    InternalId const pending = addCP(1, 2);
    InternalId const waiting = addCP(2, 3);
    connect(authorized);
    ASSERT_EQ(manager().authorizeSession("OCPP-TAG", Source::OCPP, authorized, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorizeSession("PRE-TAG1", Source::Remote, pending, false, nullptr), stl::ErrorE::Ok);
    backend.clearCalls();
    connect(waiting);

    manager().checkAuthTimers(true, true);

    EXPECT_FALSE(status(authorized).authorized.get());
    EXPECT_TRUE(status(pending).auth_pending.get());
    EXPECT_FALSE(status(waiting).authorized.get());
    EXPECT_EQ(record(pending).authWithoutVehicleSince, 0);
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(backend.calls()[0].id, authorized);
}

// An open timer window authorizes the waiting cars with source timer and token "timer" and ends the
// pass; once the window has closed, the timer's authorizations are withdrawn.
TEST_F(CPAuthorizationTest, CheckAuthTimersTimerWindow)
{
    qelt::AuthTimer timer;
    timer.start_time = stl::time::Mins(8 * 60);
    timer.stop_time = stl::time::Mins(9 * 60);
    timer.day_of_week = {0};
    InternalId timerId;
    ASSERT_EQ(qelt::AuthTimerManager::addAuthTimer(timer, timerId), stl::ErrorE::Ok);

    InternalId const waiting = addCP(0, 1);
    InternalId const idle = addCP(1, 2);
    connect(waiting);
    ASSERT_EQ(manager().authorizeSession("PRE-TAG1", Source::Remote, idle, false, nullptr), stl::ErrorE::Ok);

    manager().checkAuthTimers(true, false);
    EXPECT_TRUE(status(waiting).authorized.get());
    EXPECT_EQ(status(waiting).authorized_by.get(), Source::Timer);
    EXPECT_EQ(status(waiting).token.get(), "timer");
    // the expiry step did not run
    EXPECT_EQ(record(idle).authWithoutVehicleSince, 0);
    ASSERT_EQ(backend.calls(VendorCall::KindE::Authorize).size(), 1u);
    backend.clearCalls();

    clock.advance(stl::time::Mins(60)); // 09:05, past the window
    manager().checkAuthTimers(false, false);
    EXPECT_FALSE(status(waiting).authorized.get());
    EXPECT_EQ(record(waiting).pendingStopReason, common::StopReasonE::Deauthorized);
    EXPECT_EQ(backend.calls(VendorCall::KindE::DeauthorizeById).size(), 1u);
}

// Automatic authorization authorizes every waiting car with source auto and token "auto".
TEST_F(CPAuthorizationTest, CheckAuthTimersAutoAuthorize)
{
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    InternalId const idle = addCP(2, 3);
    connect(a);
    connect(b);
    manager().checkAuthTimers(false, false);
    EXPECT_FALSE(status(a).authorized.get());

    manager().checkAuthTimers(true, false);
    for (InternalId id : {a, b}) {
        EXPECT_TRUE(status(id).authorized.get());
        EXPECT_EQ(status(id).authorized_by.get(), Source::Auto);
        EXPECT_EQ(status(id).token.get(), "auto");
    }
    EXPECT_FALSE(status(idle).auth_pending.get());
    EXPECT_EQ(backend.calls(VendorCall::KindE::Authorize).size(), 2u);
}

// A pre-authorization without a vehicle is cleared by the first pass at least 60 s after the pass that
// first saw it (AuthorizationRequired shown); an authorization without a vehicle is deauthorized with
// source remote at the same point.
TEST_F(CPAuthorizationTest, CheckAuthTimersExpiresAfterSixtySeconds)
{
    InternalId const pending = addCP(0, 1);
    InternalId const authorized = addCP(1, 2);
    InternalId const present = addCP(2, 3);
    ASSERT_EQ(manager().authorizeSession("PRE-TAG1", Source::Remote, pending, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorize(authorized, "OCPP-TAG", Source::OCPP), stl::ErrorE::Ok);
    connect(present);
    ASSERT_EQ(manager().authorizeSession("RFID-TAG", Source::RFID, present, false, nullptr), stl::ErrorE::Ok);
    backend.clearCalls();

    manager().checkAuthTimers(false, false);
    int64_t const firstSeen = stl::time::getUTCTimestamp().value();
    EXPECT_EQ(record(pending).authWithoutVehicleSince, firstSeen);
    EXPECT_EQ(record(present).authWithoutVehicleSince, 0);

    clock.advance(stl::time::Sec(59));
    manager().checkAuthTimers(false, false);
    EXPECT_TRUE(status(pending).auth_pending.get());
    EXPECT_TRUE(status(authorized).authorized.get());
    EXPECT_TRUE(backend.calls().empty());

    clock.advance(stl::time::Sec(1));
    manager().checkAuthTimers(false, false);
    EXPECT_FALSE(status(pending).auth_pending.get());
    EXPECT_TRUE(status(pending).token.get().empty());
    EXPECT_EQ(record(pending).authorizedBy, Source::NotCharging);
    EXPECT_EQ(qelt::test::zoneEffect(0), PersistentEffectE::AuthorizationRequired);
    EXPECT_FALSE(status(authorized).authorized.get());
    EXPECT_EQ(record(authorized).pendingStopReason, common::StopReasonE::Remote);
    ASSERT_EQ(backend.calls().size(), 1u);
    EXPECT_EQ(backend.calls()[0].id, authorized);
    EXPECT_TRUE(status(present).authorized.get());
}

// getCPsWithToken: the token with the same source, authorized, pre-authorized or in a session.
TEST_F(CPAuthorizationTest, GetCPsWithToken)
{
    InternalId const a = addCP(0, 1);
    InternalId const b = addCP(1, 2);
    InternalId const c = addCP(2, 3);
    connect(a);
    ASSERT_EQ(manager().authorizeSession("04A1B2C3", Source::RFID, a, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorizeSession("04A1B2C3", Source::RFID, b, false, nullptr), stl::ErrorE::Ok);
    ASSERT_EQ(manager().authorizeSession("04A1B2C3", Source::OCPP, c, false, nullptr), stl::ErrorE::Ok);
    std::vector<InternalId> expected{a, b};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(manager().getCPsWithToken("04A1B2C3", Source::RFID), expected);
    EXPECT_TRUE(manager().getCPsWithToken("FFFFFFFF", Source::RFID).empty());
}

// The RFID feedback: accepted on the given charging points' zones, rejected on every zone.
TEST_F(CPAuthorizationTest, RfidFeedbackEffects)
{
    InternalId const a = addCP(0, 1);
    addCP(1, 2);
    manager().showRfidAcceptedEffect({a, InternalId(55)});
    EXPECT_EQ(qelt::test::zoneTemporaryEffect(0), TemporaryEffectE::RFIDAccepted);
    EXPECT_EQ(qelt::test::zoneTemporaryEffect(1), TemporaryEffectE::None);
    manager().showRfidRejectedEffect();
    EXPECT_EQ(qelt::test::zoneTemporaryEffect(0), TemporaryEffectE::RFIDRejected);
    EXPECT_EQ(qelt::test::zoneTemporaryEffect(1), TemporaryEffectE::RFIDRejected);
}

} // namespace
