#pragma once
// What a master may share of its group's budget, from what it knows of the current the stations
// of the group hold. Pure: no state, no locks, no clock; the manager gathers what it knows and
// splits what this leaves.
//
// Two kinds of current are known: what this master grants (its allocation in force, to the
// stations it hears, itself included) and what stays reserved for the other stations it knows of
// (not heard, or following another master: they may still draw their last share, or their master
// may hand it out). Reservations are held back always. While the group may hold a master whose
// grants are not known here, that master may be handing out any current that no known grant holds:
// this master holds that back too and shares no more than it already grants, so the stations it
// grants keep their grants. Its own grants are never counted as held elsewhere.
//
// A station heard that follows no master (it hears two claim) is listed at its last grant, up to
// its request, its reservation and what the budget leaves after everything else.
//
// Amounts are in amperes; a negative, NaN or infinite amount counts as 0 A.

#include <cstdint>
#include <vector>

#include "qelt/coordination/budget/group_budget_allocation.h"
#include "stl/string.h"

namespace qelt::coordination {

// One station's known share of the group's current.
struct BudgetHolding {
    stl::String stationId;
    bool grantedHere = false;     // granted by this master (in force); else reserved for the station
    float heldA = 0.0f;           // the grant in force, or what stays reserved [A]
    uint64_t upstreamMeterId = 0; // where it draws it; 0 = under no meter
    // A reserved station heard following no master: listed at its last grant, up to its request.
    bool listed = false;
    float lastGrantA = 0.0f; // [A]
    float requestedA = 0.0f; // [A]
};

struct BudgetAccountInput {
    float budgetA = 0.0f;         // flat: the group maximum [A]; over a meter tree the meters limit
    std::vector<AllocNode> nodes; // the meter tree with each meter's limit; empty: flat
    std::vector<BudgetHolding> holdings;
    // A master whose grants are not known here may be granting (one is named, or this station has
    // not listened long enough since group limiting was enabled).
    bool unknownMasterPossible = false;
};

// The grant a listed station gets in the allocation.
struct ListedGrant {
    stl::String stationId;
    float allocatedA = 0.0f; // [A]
    bool pause = true;
    uint64_t upstreamMeterId = 0;
};

struct BudgetAccount {
    float reservedA = 0.0f;    // held for stations this master does not grant [A]
    float grantedHereA = 0.0f; // what this master grants now [A]
    float shareableA = 0.0f;   // flat: what the split over the stations granted here may hand out [A]
    std::vector<AllocNode> nodes;    // tree: each meter with what may be shared below it
    std::vector<ListedGrant> listed; // in the order of the holdings
};

BudgetAccount accountGroupBudget(BudgetAccountInput const& input);

} // namespace qelt::coordination
