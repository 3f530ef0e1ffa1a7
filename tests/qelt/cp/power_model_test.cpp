#include "qelt/cp/power_model.h"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

namespace {

using qelt::cp::currentToPowerAC;
using qelt::cp::PowerModel;
using qelt::cp::powerToCurrentAC;

constexpr double kNominal = 230.0; // [V]

// Whole amperes per phase of P = U * I * n, rounded half up, with n limited to 1..3 phases.
uint32_t expectedAmperes(double watts, uint32_t phases)
{
    double const n = phases == 0 ? 1 : (phases > 3 ? 3 : phases);
    return static_cast<uint32_t>(std::floor(watts / (kNominal * n) + 0.5));
}

// Whole watts of P = U * I * n, fraction dropped.
uint32_t expectedWatts(double amperes, uint32_t phases)
{
    double const n = phases == 0 ? 1 : (phases > 3 ? 3 : phases);
    return static_cast<uint32_t>(std::floor(amperes * kNominal * n));
}

struct PowerCase {
    uint32_t watts;
    uint32_t phases;
};

// Watts to amperes at 230 V: I = P / (U * n), rounded half up; no phases counts as one.
TEST(PowerModel, PowerToCurrentAtNominalVoltageRoundsHalfUp)
{
    PowerCase const cases[] = {
        {11000, 3}, {22000, 3}, {1, 3}, {7400, 1}, {345, 1}, {11000, 0}, {11000, 2}, {0, 3}, {1380, 1}, {4140, 3},
    };
    for (PowerCase const& c : cases) {
        EXPECT_EQ(powerToCurrentAC(c.watts, c.phases), expectedAmperes(c.watts, c.phases))
            << c.watts << " W, " << c.phases << " phases";
    }
    // the literal values of the table above, as a check of the helper itself
    EXPECT_EQ(powerToCurrentAC(11000, 3), 16u);
    EXPECT_EQ(powerToCurrentAC(22000, 3), 32u);
    EXPECT_EQ(powerToCurrentAC(1, 3), 0u);
    EXPECT_EQ(powerToCurrentAC(7400, 1), 32u);
    EXPECT_EQ(powerToCurrentAC(345, 1), 2u); // 1.5 A goes up
    EXPECT_EQ(powerToCurrentAC(11000, 0), 48u);
    EXPECT_EQ(powerToCurrentAC(11000, 2), 24u);
}

// Amperes to watts at 230 V: P = U * I * n with at most three phases, fraction dropped.
TEST(PowerModel, CurrentToPowerAtNominalVoltageCountsAtMostThreePhases)
{
    struct Case {
        uint32_t amperes;
        uint32_t phases;
    } const cases[] = {{16, 3}, {16, 1}, {16, 5}, {32, 1}, {6, 1}, {0, 3}, {16, 0}, {10, 2}};
    for (Case const& c : cases) {
        EXPECT_EQ(currentToPowerAC(c.amperes, c.phases), expectedWatts(c.amperes, c.phases))
            << c.amperes << " A, " << c.phases << " phases";
    }
    EXPECT_EQ(currentToPowerAC(16, 3), 11040u);
    EXPECT_EQ(currentToPowerAC(16, 1), 3680u);
    EXPECT_EQ(currentToPowerAC(16, 5), 11040u);
}

// A current far beyond any supply saturates at the largest watt value instead of wrapping.
TEST(PowerModel, CurrentToPowerSaturatesBeyondTheUnsignedRange)
{
    EXPECT_EQ(currentToPowerAC(4294967295u, 3), UINT32_MAX);
    EXPECT_EQ(currentToPowerAC(20000000u, 1), UINT32_MAX); // 4.6e9 W
}

// The nominal model puts the voltage on the phases in use only.
TEST(PowerModel, NominalModelFillsThePhasesInUse)
{
    PowerModel const one = PowerModel::nominal(230.0f, 1);
    EXPECT_EQ(one.phaseCount, 1u);
    EXPECT_FLOAT_EQ(one.phaseVoltages[0], 230.0f);
    EXPECT_FLOAT_EQ(one.phaseVoltages[1], 0.0f);
    EXPECT_FLOAT_EQ(one.phaseVoltages[2], 0.0f);

    PowerModel const two = PowerModel::nominal(230.0f, 2);
    EXPECT_FLOAT_EQ(two.phaseVoltages[1], 230.0f);
    EXPECT_FLOAT_EQ(two.phaseVoltages[2], 0.0f);

    PowerModel const none = PowerModel::nominal(230.0f, 0);
    EXPECT_EQ(none.phaseCount, 1u);
    EXPECT_FLOAT_EQ(none.nominalVoltage, 230.0f);
}

// A phase without a known voltage counts at the nominal voltage: P = I * (230 + 230 + 225).
TEST(PowerModel, UnknownPhaseVoltageIsReplacedByTheNominalVoltage)
{
    PowerModel model;
    model.phaseVoltages = {{230.0f, 0.0f, 225.0f}};
    model.nominalVoltage = 230.0f;
    model.phaseCount = 3;
    EXPECT_FLOAT_EQ(model.currentToPower(10.0f), 10.0f * (230.0f + 230.0f + 225.0f));
    EXPECT_FLOAT_EQ(model.currentToPower(10.0f), 6850.0f);
    EXPECT_FLOAT_EQ(model.powerToCurrent(6850.0f), 10.0f);
}

// Measured voltages are used as they are; only the first phase-count phases are summed.
TEST(PowerModel, MeasuredVoltagesOfThePhasesInUse)
{
    PowerModel model;
    model.phaseVoltages = {{240.0f, 235.0f, 225.0f}};
    model.nominalVoltage = 230.0f;

    model.phaseCount = 1;
    EXPECT_FLOAT_EQ(model.currentToPower(16.0f), 16.0f * 240.0f);
    model.phaseCount = 2;
    EXPECT_FLOAT_EQ(model.currentToPower(16.0f), 16.0f * (240.0f + 235.0f));
    model.phaseCount = 7; // more than three phases count as three
    EXPECT_FLOAT_EQ(model.currentToPower(16.0f), 16.0f * (240.0f + 235.0f + 225.0f));
    model.phaseCount = 0; // none counts as one
    EXPECT_FLOAT_EQ(model.powerToCurrent(2400.0f), 2400.0f / 240.0f);
}

// Without any known voltage no current can be derived: 0 A rather than a division by zero.
TEST(PowerModel, NoVoltageAtAllGivesNoCurrent)
{
    PowerModel model;
    model.phaseCount = 3;
    EXPECT_FLOAT_EQ(model.powerToCurrent(11000.0f), 0.0f);
    EXPECT_FLOAT_EQ(model.currentToPower(16.0f), 0.0f);
}

} // namespace
