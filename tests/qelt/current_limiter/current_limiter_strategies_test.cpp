// The charging strategies against grid-meter readings on the test clock: Normal follows the main
// breaker's headroom in 30 s steps, Eco charges from the export surplus, Boost and Cooperation offer
// their limits.

#include <array>
#include <memory>

#include <gtest/gtest.h>

#include "current_limiter_fixture.h"
#include "qelt/current_limiter/current_limiter_boost.h"
#include "qelt/current_limiter/current_limiter_cooperation.h"
#include "qelt/current_limiter/current_limiter_eco.h"
#include "qelt/current_limiter/current_limiter_managed.h"
#include "qelt/current_limiter/current_limiter_normal.h"
#include "support/log_capture.h"
#include "support/test_clock.h"

namespace {

using qelt::test::gridImport;
using qelt::test::gridOffline;
using qelt::test::GridPhase;
using qelt::test::gridSnapshot;
using stl::time::Sec;

class StrategyTest : public ::testing::Test {
protected:
    StrategyTest()
    {
        privateVars.m_phaseCount = 3;
        privateVars.m_mainCBIMax = 25.0f;
        privateVars.m_chrgCBIMax = 32.0f;
        consumer.setRequestedPower(3 * 32 * 230.0f);
        sharedVars.m_consumers.insert(&consumer);
    }

    float available() const { return sharedVars.m_availableCurrent; }
    // What the consumer was granted, per phase [A].
    float granted() const { return consumer.getAvailablePower() / (3 * 230.0f); }

    qelt::test::TestClock clock;
    qelt::CurrentLimiterPrivateVars privateVars;
    qelt::CurrentLimiterSharedVars sharedVars;
    qelt::CurrentConsumerBase consumer;
};

// Import is positive, export negative; the worst phase is the largest of the phases in use.
TEST(WorstPhaseTest, SignedByPowerFactor)
{
    struct Case {
        char const* rule;
        std::array<GridPhase, 3> phases;
        uint32_t phaseCount;
        float worstA;
    };
    Case const cases[] = {
        {"8 A import, 2 A export, 5 A import", {{{8, true}, {2, false}, {5, true}}}, 3, 8.0f},
        {"all exporting 4, 6 and 7 A", {{{4, false}, {6, false}, {7, false}}}, 3, -4.0f},
        {"only the first phase counts on one phase", {{{3, false}, {20, true}, {20, true}}}, 1, -3.0f},
        {"no phases", {{{8, true}, {8, true}, {8, true}}}, 0, 0.0f},
    };
    for (Case const& c : cases) {
        qelt::EnergymeterGet const snapshot = gridSnapshot(c.phases);
        EXPECT_EQ(qelt::worstPhaseSignedCurrent(snapshot.status.measurement.get(), c.phaseCount), c.worstA) << c.rule;
    }
    // A power factor of exactly 0 counts the phase as neither importing nor exporting.
    qelt::EnergymeterGet snapshot = gridImport(10.0f);
    auto measurement = snapshot.status.measurement.get();
    for (auto& line : measurement.lines) {
        line.powerFactor = 0.0f;
    }
    EXPECT_EQ(qelt::worstPhaseSignedCurrent(measurement, 3), 0.0f);
}

// Main breaker 25 A less 3 A, 10 A imported: 12 A headroom. The first step (from 0 A) is 6 A and comes
// 30 s after the reset; later steps are 1 A, one per 30 s, never above the maximum allowed current.
TEST_F(StrategyTest, NormalStepsIntoTheHeadroom)
{
    privateVars.m_chrgCBIMax = 8.0f;
    qelt::CurrentLimiterNormal normal(privateVars, sharedVars);
    normal._reset();
    qelt::test::LogCapture log;

    normal.handleEnergymeterStatusUpdateEvent(gridImport(10.0f));
    EXPECT_EQ(available(), 0.0f) << "no step within 30 s of the reset";
    EXPECT_EQ(sharedVars.m_gridHeadroom, 12.0f);

    clock.advance(Sec(30));
    normal.handleEnergymeterStatusUpdateEvent(gridImport(10.0f));
    EXPECT_EQ(available(), 6.0f);
    EXPECT_FLOAT_EQ(granted(), 6.0f);
    EXPECT_TRUE(log.hasMessage("[CurrentLimiterNormal] Incrementing available current by: 6"));

    // One expiry gives one step: the readings right after it wait for the next 30 s.
    for (int second = 1; second < 30; ++second) {
        clock.advance(Sec(1));
        normal.handleEnergymeterStatusUpdateEvent(gridImport(10.0f));
        ASSERT_EQ(available(), 6.0f) << second << " s after the step";
    }
    clock.advance(Sec(1));
    normal.handleEnergymeterStatusUpdateEvent(gridImport(10.0f));
    EXPECT_EQ(available(), 7.0f);
    clock.advance(Sec(30));
    normal.handleEnergymeterStatusUpdateEvent(gridImport(10.0f));
    EXPECT_EQ(available(), 8.0f);
    clock.advance(Sec(30));
    normal.handleEnergymeterStatusUpdateEvent(gridImport(10.0f));
    EXPECT_EQ(available(), 8.0f) << "the charger breaker caps it";
}

// An overload cuts at once, by 1 A more than the overload and not below 0; no headroom, no change.
TEST_F(StrategyTest, NormalOverloadAndNoHeadroom)
{
    qelt::CurrentLimiterNormal normal(privateVars, sharedVars);
    normal._reset();
    sharedVars.m_availableCurrent = 16.0f;

    normal.handleEnergymeterStatusUpdateEvent(gridImport(24.0f)); // headroom -2 A
    EXPECT_EQ(available(), 13.0f);
    EXPECT_EQ(sharedVars.m_gridHeadroom, -2.0f);
    EXPECT_FLOAT_EQ(granted(), 13.0f);
    normal.handleEnergymeterStatusUpdateEvent(gridImport(22.0f)); // headroom exactly 0
    EXPECT_EQ(available(), 13.0f);
    clock.advance(Sec(60));
    normal.handleEnergymeterStatusUpdateEvent(gridImport(22.0f));
    EXPECT_EQ(available(), 13.0f);
    normal.handleEnergymeterStatusUpdateEvent(gridImport(40.0f)); // far over: down to 0, never below
    EXPECT_EQ(available(), 0.0f);
    EXPECT_EQ(granted(), 0.0f);

    // A 2 A main breaker leaves nothing usable: any import is an overload (10 A less 1.5 A), and
    // the breaker itself caps what is handed out.
    privateVars.m_mainCBIMax = 2.0f;
    sharedVars.m_availableCurrent = 10.0f;
    normal.handleEnergymeterStatusUpdateEvent(gridImport(0.5f));
    EXPECT_EQ(sharedVars.m_gridHeadroom, -0.5f);
    EXPECT_EQ(available(), 2.0f);

    // Export is no load on the breaker: the headroom is the whole usable breaker.
    privateVars.m_mainCBIMax = 25.0f;
    normal.handleEnergymeterStatusUpdateEvent(gridImport(-10.0f));
    EXPECT_EQ(sharedVars.m_gridHeadroom, 22.0f);
}

// A lowered maximum (an OCPP limit of 10 A, a user limit) holds from the next distribution on,
// also while the headroom is below 1 A or exactly 0 and so gives no step that would lower it.
TEST_F(StrategyTest, NormalAppliesALoweredLimitAtOnce)
{
    struct Case {
        char const* rule;
        float importA; // usable breaker 22 A
    };
    Case const cases[] = {{"headroom 0.5 A", 21.5f}, {"headroom exactly 0", 22.0f}, {"headroom 12 A", 10.0f}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        privateVars.m_ocppILimit = qelt::kNoCurrentLimitA;
        privateVars.m_userILimit = qelt::kNoCurrentLimitA;
        qelt::CurrentLimiterNormal normal(privateVars, sharedVars);
        normal._reset();
        sharedVars.m_availableCurrent = 16.0f;
        privateVars.m_ocppILimit = 10.0f;
        normal.handleEnergymeterStatusUpdateEvent(gridImport(c.importA));
        EXPECT_EQ(available(), 10.0f);
        EXPECT_FLOAT_EQ(granted(), 10.0f);
        // A limit change alone redistributes: the new maximum holds without a reading.
        privateVars.m_userILimit = 8.0f;
        normal._eventUpdate();
        EXPECT_EQ(available(), 8.0f);
        EXPECT_FLOAT_EQ(granted(), 8.0f);
    }
}

// An offline grid meter pauses Normal when pause-on-loss is set, and keeps the last current otherwise.
TEST_F(StrategyTest, NormalMeterOffline)
{
    qelt::CurrentLimiterNormal normal(privateVars, sharedVars);
    normal._reset();
    sharedVars.m_availableCurrent = 10.0f;
    qelt::test::LogCapture log;
    normal.handleEnergymeterStatusUpdateEvent(gridOffline(false));
    EXPECT_EQ(available(), 10.0f);
    EXPECT_FLOAT_EQ(granted(), 10.0f);
    normal.handleEnergymeterStatusUpdateEvent(gridOffline(true));
    EXPECT_EQ(available(), 0.0f);
    EXPECT_EQ(sharedVars.m_gridHeadroom, 0.0f);
    EXPECT_EQ(granted(), 0.0f);
    EXPECT_TRUE(log.has("[CurrentLimiterNormal] Energy meter offline, maintaining last current"));
    EXPECT_TRUE(log.has("[CurrentLimiterNormal] Energy meter offline, pausing charging"));
}

// Eco starts once 6 A are exported, at 0 A; the next reading with surplus steps to 6 A at once, later
// steps are 1 A per 30 s. 4 A of surplus does not start it.
TEST_F(StrategyTest, EcoStartsAtSixAmperesOfSurplus)
{
    qelt::CurrentLimiterEco eco(privateVars, sharedVars);
    eco._reset();
    eco.handleEnergymeterStatusUpdateEvent(gridSnapshot({{{4, false}, {6, false}, {7, false}}}));
    EXPECT_FALSE(eco.isActive());
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-6.0f));
    EXPECT_TRUE(eco.isActive());
    EXPECT_EQ(available(), 0.0f);

    eco.handleEnergymeterStatusUpdateEvent(gridImport(-9.0f));
    EXPECT_EQ(available(), 6.0f);
    EXPECT_FLOAT_EQ(granted(), 6.0f);
    clock.advance(Sec(1));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-3.0f));
    EXPECT_EQ(available(), 6.0f);
    clock.advance(Sec(29));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-3.0f));
    EXPECT_EQ(available(), 7.0f);
    clock.advance(Sec(1));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-3.0f));
    EXPECT_EQ(available(), 7.0f) << "one step per expiry";
}

// While importing, Eco backs down by the import but holds a floor of 6 A; at the floor it ends about
// 5 min after the first importing reading, then waits for a new 6 A of surplus.
TEST_F(StrategyTest, EcoFloorAndEnd)
{
    qelt::CurrentLimiterEco eco(privateVars, sharedVars);
    eco._reset();
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-6.0f));
    ASSERT_TRUE(eco.isActive());
    sharedVars.m_availableCurrent = 10.0f;

    eco.handleEnergymeterStatusUpdateEvent(gridImport(3.0f));
    EXPECT_EQ(available(), 7.0f);
    eco.handleEnergymeterStatusUpdateEvent(gridImport(8.0f));
    EXPECT_EQ(available(), 6.0f);
    EXPECT_FLOAT_EQ(granted(), 6.0f);

    // At the floor: the first importing reading starts the stop time.
    eco.handleEnergymeterStatusUpdateEvent(gridImport(2.0f));
    clock.advance(Sec(150));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-1.0f)); // a return of surplus does not restart it
    clock.advance(Sec(149));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(2.0f));
    EXPECT_TRUE(eco.isActive()) << "4:59 after the first importing reading";
    EXPECT_GE(available(), 6.0f);
    clock.advance(Sec(1));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(2.0f)); // finds the stop time over
    clock.advance(Sec(1));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(2.0f)); // takes its expiry
    EXPECT_FALSE(eco.isActive());
    EXPECT_EQ(available(), 0.0f);
    EXPECT_EQ(granted(), 0.0f);

    eco.handleEnergymeterStatusUpdateEvent(gridImport(-5.0f));
    EXPECT_FALSE(eco.isActive());
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-6.0f));
    EXPECT_TRUE(eco.isActive());
}

// Eco under a lowered maximum: a surplus too small for a step (0.5 A) still brings the current
// down to the new limit, and so does a limit change alone.
TEST_F(StrategyTest, EcoAppliesALoweredLimitAtOnce)
{
    qelt::CurrentLimiterEco eco(privateVars, sharedVars);
    eco._reset();
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-6.0f));
    ASSERT_TRUE(eco.isActive());
    sharedVars.m_availableCurrent = 12.0f;
    privateVars.m_ocppILimit = 10.0f;
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-0.5f));
    EXPECT_EQ(available(), 10.0f);
    EXPECT_FLOAT_EQ(granted(), 10.0f);
    privateVars.m_userILimit = 7.0f;
    eco._eventUpdate();
    EXPECT_EQ(available(), 7.0f);
    EXPECT_FLOAT_EQ(granted(), 7.0f);
}

// An offline grid meter pauses Eco when pause-on-loss is set, without ending Eco charging.
TEST_F(StrategyTest, EcoMeterOffline)
{
    qelt::CurrentLimiterEco eco(privateVars, sharedVars);
    eco._reset();
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-6.0f));
    eco.handleEnergymeterStatusUpdateEvent(gridImport(-8.0f));
    ASSERT_EQ(available(), 6.0f);
    eco.handleEnergymeterStatusUpdateEvent(gridOffline(false));
    EXPECT_EQ(available(), 6.0f);
    eco.handleEnergymeterStatusUpdateEvent(gridOffline(true));
    EXPECT_EQ(available(), 0.0f);
    EXPECT_EQ(granted(), 0.0f);
    EXPECT_TRUE(eco.isActive());
}

// Boost offers the maximum allowed current and follows a change of the limits on its next update.
TEST_F(StrategyTest, BoostOffersTheMaximum)
{
    qelt::CurrentLimiterBoost boost(privateVars, sharedVars);
    boost._reset();
    EXPECT_EQ(available(), 25.0f);
    EXPECT_FLOAT_EQ(granted(), 25.0f);
    privateVars.m_userILimit = 10.0f;
    boost._eventUpdate();
    EXPECT_EQ(available(), 10.0f);
    EXPECT_FLOAT_EQ(granted(), 10.0f);
}

// Cooperation offers the group current within the maximum allowed current, nothing without one.
TEST_F(StrategyTest, CooperationOffersTheGroupLimit)
{
    privateVars.m_mainCBIMax = 16.0f;
    stl::Optional<float> group;
    qelt::CurrentLimiterCooperation cooperation(privateVars, sharedVars, group);
    cooperation._eventUpdate();
    EXPECT_EQ(available(), 0.0f);
    group = 20.0f;
    cooperation._eventUpdate();
    EXPECT_EQ(available(), 16.0f);
    group = 9.0f;
    cooperation._eventUpdate();
    EXPECT_EQ(available(), 9.0f);
    EXPECT_FLOAT_EQ(granted(), 9.0f);
    cooperation._reset();
    EXPECT_EQ(available(), 0.0f);
    EXPECT_EQ(granted(), 0.0f);
}

} // namespace
