#include "qelt/coordination/budget/meter_allowance.h"

#include <algorithm>
#include <cmath>

#include "qelt/coordination/budget/group_budget_allocation.h"

namespace qelt::coordination {

namespace {

float nonNegative(float amps)
{
    return (std::isfinite(amps) && amps > 0.0f) ? amps : 0.0f;
}

constexpr float kOpeningStepA = 6.0f; // first opening of a closed allowance [A]
constexpr float kRaiseStepA = 1.0f;   // later raises, and the margin taken off on overload [A]

} // namespace

float transientReserveA(stl::String const& unit, float value, float headroomA)
{
    float const h = nonNegative(headroomA);
    float const v = nonNegative(value);
    float reserve = unit == "amps" ? v : v / 100.0f * h;
    reserve = std::min(reserve, h - kAllocMinimumA);
    return std::max(0.0f, reserve);
}

MeterAllowanceStep stepMeterAllowance(float allowanceA, float headroomA, float reserveA, float expectedTotalA,
                                      bool raiseTimerRunning)
{
    MeterAllowanceStep out;
    float const h = nonNegative(headroomA);
    float allowance = std::min(nonNegative(allowanceA), h);
    out.allowanceA = allowance;
    if (std::isnan(expectedTotalA)) {
        out.allowanceA = 0.0f;
        return out;
    }
    float const base = std::max(0.0f, h - nonNegative(reserveA));
    float const delta = base - std::max(0.0f, expectedTotalA);
    if (delta < 0.0f) {
        // Overload: off at once by the overload and a margin.
        allowance -= std::min(allowance, kRaiseStepA - delta);
    } else if (delta > 0.0f && !raiseTimerRunning) {
        float const step = allowance == 0.0f ? std::min(delta, kOpeningStepA) : std::min(delta, kRaiseStepA);
        // A raise below 1 A is not worth a step, but it still starts a new raise period.
        if (step >= kRaiseStepA) {
            allowance += std::min(step, std::max(0.0f, h - allowance));
        }
        out.restartRaiseTimer = true;
    }
    out.allowanceA = std::max(0.0f, std::min(allowance, h));
    return out;
}

float meterLimitWithoutReadingA(float headroomA, bool hasAllowance, float allowanceA)
{
    return hasAllowance ? std::min(nonNegative(allowanceA), nonNegative(headroomA)) : 0.0f;
}

} // namespace qelt::coordination
