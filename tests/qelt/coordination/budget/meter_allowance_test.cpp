// The charging allowance below a group meter: reserve, opening, slow growth, collapse on overload,
// and the limit of a meter without a reading.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/budget/meter_allowance.h"

namespace {

using namespace qelt::coordination;

constexpr float kTol = 0.0001f;

TEST(MeterAllowance, TransientReserve)
{
    struct Case {
        char const* rule;
        char const* unit;
        float value;
        float headroom;
        float reserve;
    };
    std::vector<Case> const cases = {
        {"7 percent of 30 A", "percent", 7.0f, 30.0f, 2.1f},
        {"5 A", "amps", 5.0f, 30.0f, 5.0f},
        // At most the headroom less one station's minimum.
        {"50 percent of 10 A is capped at 4 A", "percent", 50.0f, 10.0f, 4.0f},
        {"amps capped likewise", "amps", 20.0f, 10.0f, 4.0f},
        {"headroom below the minimum leaves no reserve", "percent", 7.0f, 5.0f, 0.0f},
        {"unknown unit counts as percent", "watts", 10.0f, 30.0f, 3.0f},
        {"negative value is no reserve", "amps", -3.0f, 30.0f, 0.0f},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        EXPECT_NEAR(transientReserveA(c.unit, c.value, c.headroom), c.reserve, kTol);
    }
}

// H = 30 A, reserve 2.1 A: the base is 27.9 A.
TEST(MeterAllowance, OpensThenGrowsOneAmpPerPeriod)
{
    float const h = 30.0f;
    float const reserve = 2.1f;
    // Plenty of room (expected total 10 A): 0 -> 6 at once, then +1 A each time the period is over.
    MeterAllowanceStep s = stepMeterAllowance(0.0f, h, reserve, 10.0f, false);
    EXPECT_NEAR(s.allowanceA, 6.0f, kTol);
    EXPECT_TRUE(s.restartRaiseTimer);
    s = stepMeterAllowance(s.allowanceA, h, reserve, 10.0f, true); // within the period: unchanged
    EXPECT_NEAR(s.allowanceA, 6.0f, kTol);
    EXPECT_FALSE(s.restartRaiseTimer);
    s = stepMeterAllowance(s.allowanceA, h, reserve, 10.0f, false);
    EXPECT_NEAR(s.allowanceA, 7.0f, kTol);
    s = stepMeterAllowance(s.allowanceA, h, reserve, 10.0f, false);
    EXPECT_NEAR(s.allowanceA, 8.0f, kTol);
}

TEST(MeterAllowance, StepsByTheRoomThereIs)
{
    struct Case {
        char const* rule;
        float allowance;
        float expectedTotal;
        bool timerRunning;
        float after;
        bool restart;
    };
    // Base 27.9 A throughout.
    std::vector<Case> const cases = {
        {"2.5 A of room opens at 2.5 A", 0.0f, 25.4f, false, 2.5f, true},
        {"below 1 A of room: no step, new period", 0.0f, 27.4f, false, 0.0f, true},
        {"below 1 A of room when open: no step", 10.0f, 27.4f, false, 10.0f, true},
        {"exactly at the base: no change", 10.0f, 27.9f, false, 10.0f, false},
        // 2 A over the base: off by 2 + 1 A at once, even within the raise period.
        {"overload drops by overload plus 1 A", 10.0f, 29.9f, true, 7.0f, false},
        {"overload never goes below 0", 2.0f, 35.0f, false, 0.0f, false},
        {"never beyond the headroom", 29.5f, 0.0f, false, 30.0f, true},
        {"an allowance above the headroom comes down to it", 40.0f, 27.9f, false, 30.0f, false},
        {"unknown total closes it", 10.0f, std::nanf(""), false, 0.0f, false},
        {"infinite total closes it", 10.0f, std::numeric_limits<float>::infinity(), false, 0.0f, false},
        {"negative total counts as 0", 0.0f, -50.0f, false, 6.0f, true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        MeterAllowanceStep const s = stepMeterAllowance(c.allowance, 30.0f, 2.1f, c.expectedTotal, c.timerRunning);
        EXPECT_NEAR(s.allowanceA, c.after, kTol);
        EXPECT_EQ(s.restartRaiseTimer, c.restart);
    }
}

// Without a reading a meter carries only its known allowance, nothing when it has none.
TEST(MeterAllowance, LimitWithoutReading)
{
    EXPECT_EQ(meterLimitWithoutReadingA(30.0f, false, 0.0f), 0.0f);
    EXPECT_NEAR(meterLimitWithoutReadingA(30.0f, true, 7.0f), 7.0f, kTol);
    EXPECT_EQ(meterLimitWithoutReadingA(30.0f, true, 0.0f), 0.0f);
    EXPECT_NEAR(meterLimitWithoutReadingA(5.0f, true, 7.0f), 5.0f, kTol);
    EXPECT_EQ(meterLimitWithoutReadingA(30.0f, true, std::nanf("")), 0.0f);
}

} // namespace
