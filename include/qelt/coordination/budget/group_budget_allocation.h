#pragma once
// Sharing a group's current budget among its stations: over the energy-meter tree of the site
// (every meter a node with its own limit), or flat over one budget when no tree is configured.
//
// Pure computation on plain values: no state, no locks, no clock. A station gets either at least
// its minimum current or nothing, lower priority numbers are served first and weighted more, and
// the currents granted below a meter never add up to more than that meter may carry (nor, flat,
// to more than the budget). Amounts are in amperes; a negative, NaN or infinite amount counts as
// 0 A, so a corrupt reading or request can only lower what is granted.

#include <cstdint>
#include <vector>

#include "stl/string.h"

namespace qelt::coordination {

// Amounts closer than this are equal [A].
constexpr float kAllocEpsilonA = 0.0001f;
// The least current a station can charge with [A].
constexpr float kAllocMinimumA = 6.0f;

// One meter of the tree.
struct AllocNode {
    uint64_t meterId = 0;  // group meter id; 0 is no meter and such a node is ignored
    uint64_t parentId = 0; // group meter id of the meter above; 0 = a top meter
    float limit = 0.0f;    // current this meter may carry for the stations below it [A]
    bool live = false;     // the limit came from a current reading; the allocation ignores it
};

// One station asking for current.
struct AllocStation {
    stl::String stationId;
    uint64_t upstreamMeterId = 0; // meter the station hangs under; 0 = none
    uint32_t priority = 100;      // lower = served first and weighted more
    float requested = 0.0f;       // [A]
    float minimum = kAllocMinimumA; // below this the station cannot charge [A]
};

// The grant of one station, in the order of the stations.
struct AllocResult {
    stl::String stationId;
    float allocated = 0.0f;
    bool pause = false;           // the station must not charge
    uint64_t bindingMeterId = 0;  // meter whose limit held it below its request; 0 = not limited
};

// One station of the flat split; `allocated`, `pause` and `bindingMeterId` are written.
struct FlatAllocEntry {
    stl::String stationId;
    uint32_t priority = 100;
    float requested = 0.0f; // [A]
    float allocated = 0.0f; // [A]
    bool pause = false;
    uint64_t bindingMeterId = 0;
};

namespace detail {

// One share-taker of a split: a station or a sub-meter.
struct AllocRecipient {
    bool isStation = true;
    uint32_t priority = 100;
    uint64_t key = 0;      // tie-break: the station's index, or the sub-meter's id
    float cap = 0.0f;      // the most it can take [A]
    float minimum = 0.0f;  // the least that is useful to it [A]
};

// Splits `budget` [A]: minimums first in priority order, then the rest water-filled by the weights
// 1 / priority. One grant per recipient, in input order; the grants never add up to more than the
// budget.
std::vector<float> splitBudget(float budget, std::vector<AllocRecipient> const& recipients);

} // namespace detail

// Grants per station over the meter tree. Stations under no meter, or under one that is not in
// the tree, are not limited by any meter and get what they request. Meters in a loop of parent
// ids, and everything below them, get nothing.
std::vector<AllocResult> allocateTree(std::vector<AllocNode> const& nodes, std::vector<AllocStation> const& stations);

// Splits `budget` [A] evenly over as many stations as can each have the minimum current, taken in
// priority order (equal priorities in their given order); the others pause. A station asking for
// less than the minimum cannot charge: it gets 0 A, paused, and leaves the budget to the others.
void distributePowerFlat(float budget, std::vector<FlatAllocEntry>& entries);

} // namespace qelt::coordination
