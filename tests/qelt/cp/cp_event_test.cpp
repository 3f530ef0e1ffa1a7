#include "qelt/cp/cp_event.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/cp/cp_event_listener.h"

namespace {

using namespace qelt::cp;

// The event codes are the numbers that back-ends and listeners exchange.
TEST(CPEvent, CodesAreNumberedOneToTwentyOne)
{
    struct Code {
        CPEventE event;
        uint32_t number;
    } const codes[] = {
        {CPEventE::VehicleConnected, 1},        {CPEventE::VehicleDisconnected, 2},
        {CPEventE::ChargingStarted, 3},         {CPEventE::ChargingUpdate, 4},
        {CPEventE::ChargingPaused, 5},          {CPEventE::ChargingResumed, 6},
        {CPEventE::ChargingStopped, 7},         {CPEventE::ChargingEnded, 8},
        {CPEventE::Reserved, 9},                {CPEventE::Authorized, 10},
        {CPEventE::Deauthorized, 11},           {CPEventE::AuthorizationCleared, 12},
        {CPEventE::ConnectionStateChanged, 13}, {CPEventE::ErrorRaised, 14},
        {CPEventE::WarningRaised, 15},          {CPEventE::ErrorsCleared, 16},
        {CPEventE::WarningsCleared, 17},        {CPEventE::WarningsList, 18},
        {CPEventE::ErrorsList, 19},             {CPEventE::PowerAllocation, 20},
        {CPEventE::InsufficientCurrent, 21},
    };
    for (Code const& c : codes) {
        EXPECT_EQ(static_cast<uint32_t>(c.event), c.number);
    }
    EXPECT_EQ(sizeof(CPEventE), 4u);
}

// A fresh record: connector 1, link offline, no source (not_charging), not 0; everything else empty.
TEST(CPEvent, DefaultRecord)
{
    CPEventData const event;
    EXPECT_EQ(static_cast<uint32_t>(event.type), 0u);
    EXPECT_EQ(event.id, InternalId());
    EXPECT_EQ(event.connector, 1u);
    EXPECT_EQ(event.timestamp, 0u);
    EXPECT_EQ(event.connectionState, common::ConnectionStateE::Offline);
    EXPECT_EQ(event.warning, ac::WarningE::Unknown);
    EXPECT_EQ(event.error, ac::ErrorE::Unknown);
    EXPECT_FALSE(event.fault);
    EXPECT_TRUE(event.faultText.empty());
    EXPECT_TRUE(event.warnings.empty());
    EXPECT_TRUE(event.errors.empty());
    EXPECT_FLOAT_EQ(event.requestedPower, 0.0f);
    EXPECT_FLOAT_EQ(event.availablePower, 0.0f);

    ChargingSessionData const& session = event.session;
    EXPECT_EQ(session.connector, 1u);
    EXPECT_EQ(session.authorizedBy, common::AuthorizedByE::NotCharging);
    EXPECT_EQ(session.stopReason, common::StopReasonE::Unknown);
    EXPECT_EQ(sizeof(session.stopReason), 1u);
    EXPECT_TRUE(session.token.empty());
    EXPECT_TRUE(session.rfidUid.empty());
    EXPECT_EQ(session.startTime, 0u);
    EXPECT_EQ(session.duration, 0u);
    EXPECT_FLOAT_EQ(session.energy, 0.0f);
    EXPECT_FLOAT_EQ(session.overallEnergy, 0.0f);
    for (int phase = 0; phase < 3; ++phase) {
        EXPECT_FLOAT_EQ(session.voltage[phase], 0.0f);
        EXPECT_FLOAT_EQ(session.current[phase], 0.0f);
    }
}

// An event with every field filled, as a producer would send it.
CPEventData filledEvent()
{
    CPEventData event;
    event.type = CPEventE::ErrorRaised;
    event.id = InternalId(123456789);
    event.timestamp = 1773043503000u;
    event.faultText = "relay welded";
    event.warning = ac::WarningE::SocketLockError;
    event.error = ac::ErrorE::RelayStuckClosed;
    event.fault = true;
    event.warnings = {ac::WarningE::ChargingPausedByDlm, ac::WarningE::None};
    event.errors = {ac::ErrorE::Overcurrent};
    event.connectionState = common::ConnectionStateE::Online;
    event.requestedPower = 11000.0f;
    event.availablePower = 7360.0f;
    event.session.id = event.id;
    event.session.token = "04A1B2C3";
    event.session.rfidUid = "04:A1:B2:C3";
    event.session.authorizedBy = common::AuthorizedByE::RFID;
    event.session.startTime = 1773040000000u;
    event.session.stopTime = 1773043500000u;
    event.session.duration = 3500000u;
    event.session.startEnergy = 1000.0f;
    event.session.energy = 8400.0f;
    event.session.stopEnergy = 8400.0f;
    event.session.overallEnergy = 99000.0f;
    event.session.sessionEnergy = 7400.0f;
    event.session.activePower = 7360.0f;
    event.session.voltage = {{230.0f, 231.0f, 229.0f}};
    event.session.current = {{16.0f, 16.0f, 0.0f}};
    event.session.evseTemperature = 41.0f;
    event.session.externalTemperature = 12.0f;
    event.session.stopReason = common::StopReasonE::EvDisconnected;
    return event;
}

void expectSameScalars(CPEventData const& a, CPEventData const& b)
{
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.connector, b.connector);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.warning, b.warning);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.fault, b.fault);
    EXPECT_EQ(a.connectionState, b.connectionState);
    EXPECT_FLOAT_EQ(a.requestedPower, b.requestedPower);
    EXPECT_FLOAT_EQ(a.availablePower, b.availablePower);
    EXPECT_EQ(a.session.authorizedBy, b.session.authorizedBy);
    EXPECT_EQ(a.session.startTime, b.session.startTime);
    EXPECT_EQ(a.session.stopTime, b.session.stopTime);
    EXPECT_EQ(a.session.duration, b.session.duration);
    EXPECT_FLOAT_EQ(a.session.energy, b.session.energy);
    EXPECT_FLOAT_EQ(a.session.overallEnergy, b.session.overallEnergy);
    EXPECT_FLOAT_EQ(a.session.sessionEnergy, b.session.sessionEnergy);
    EXPECT_EQ(a.session.voltage, b.session.voltage);
    EXPECT_EQ(a.session.current, b.session.current);
    EXPECT_EQ(a.session.stopReason, b.session.stopReason);
}

// A copy keeps every field, texts and lists included.
TEST(CPEvent, CopyKeepsEveryField)
{
    CPEventData const source = filledEvent();
    CPEventData copy = source;
    expectSameScalars(copy, source);
    EXPECT_EQ(copy.faultText, source.faultText);
    EXPECT_EQ(copy.warnings, source.warnings);
    EXPECT_EQ(copy.errors, source.errors);
    EXPECT_EQ(copy.session.token, source.session.token);
    EXPECT_EQ(copy.session.rfidUid, source.session.rfidUid);

    ChargingSessionData kept;
    kept = source.session;
    EXPECT_EQ(kept.token, "04A1B2C3");
    EXPECT_FLOAT_EQ(kept.startEnergy, 1000.0f);
    EXPECT_FLOAT_EQ(kept.stopEnergy, 8400.0f);
    EXPECT_FLOAT_EQ(kept.evseTemperature, 41.0f);
    EXPECT_FLOAT_EQ(kept.externalTemperature, 12.0f);
}

// A move takes over the texts and lists; the moved-from record keeps its scalars and loses its lists.
TEST(CPEvent, MoveTakesOverTextsAndLists)
{
    CPEventData const reference = filledEvent();
    CPEventData source = filledEvent();
    CPEventData moved(std::move(source));
    expectSameScalars(moved, reference);
    EXPECT_EQ(moved.faultText, reference.faultText);
    EXPECT_EQ(moved.warnings, reference.warnings);
    EXPECT_EQ(moved.errors, reference.errors);
    EXPECT_EQ(moved.session.token, reference.session.token);

    expectSameScalars(source, reference); // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(source.warnings.empty());
    EXPECT_TRUE(source.errors.empty());
    EXPECT_TRUE(source.faultText.empty());
    EXPECT_TRUE(source.session.token.empty());
}

// Codes outside 1..21 can be carried in the record unchanged.
TEST(CPEvent, UnknownCodesAreCarried)
{
    CPEventData event;
    event.type = static_cast<CPEventE>(42);
    CPEventData const copy = event;
    EXPECT_EQ(static_cast<uint32_t>(copy.type), 42u);
}

// A listener gets the record by reference and keeps its own copy of what it needs.
TEST(CPEvent, ListenerKeepsItsOwnCopy)
{
    class Recorder : public CPEventListener {
    public:
        void onCPEvent(CPEventData const& event) override { seen.push_back(event); }
        std::vector<CPEventData> seen;
    };
    Recorder recorder;
    CPEventListener& listener = recorder;
    {
        CPEventData const event = filledEvent();
        listener.onCPEvent(event);
    }
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].type, CPEventE::ErrorRaised);
    EXPECT_EQ(recorder.seen[0].faultText, "relay welded");
}

} // namespace
