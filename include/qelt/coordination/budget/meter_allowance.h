#pragma once
// The charging allowance of one group meter: how much current the group's stations may draw below
// it. It opens with one step of up to 6 A, then grows by at most 1 A per raise period while the
// meter's expected total stays below its base (headroom minus the transient reserve), never beyond
// the headroom, and collapses at once on overload. Pure: the owner keeps the raise timer and says
// whether it still runs.

#include "stl/string.h"

namespace qelt::coordination {

// Current kept free below a meter's headroom for transients [A]: `value` amperes when `unit` is
// "amps", else `value` percent of the headroom; at most headroom − 6 A, never below 0.
float transientReserveA(stl::String const& unit, float value, float headroomA);

struct MeterAllowanceStep {
    float allowanceA = 0.0f;
    bool restartRaiseTimer = false; // a raise was allowed (the next waits a whole raise period)
};

// One allocation pass. `expectedTotalA`: the meter's reading plus what the group's stations were
// granted below it; a value that is not a number counts as an overload (nothing is known).
// `raiseTimerRunning`: the raise period since the last allowed raise has not run out yet.
MeterAllowanceStep stepMeterAllowance(float allowanceA, float headroomA, float reserveA, float expectedTotalA,
                                      bool raiseTimerRunning);

// Limit of a meter that gives no current reading: its allowance when it has one, else 0 A. Without
// a reading nothing is known of the load below it, so it never gets the whole headroom.
float meterLimitWithoutReadingA(float headroomA, bool hasAllowance, float allowanceA);

} // namespace qelt::coordination
