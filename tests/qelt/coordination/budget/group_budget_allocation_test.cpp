// Sharing a group's current budget: the worked splits over one level, the meter tree and the flat
// budget, then properties over random trees and budgets that must hold for every input.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/budget/group_budget_allocation.h"

namespace {

using namespace qelt::coordination;
using detail::AllocRecipient;
using detail::splitBudget;

constexpr float kTol = 0.001f; // float rounding of a few operations [A]

AllocRecipient station(uint32_t priority, uint64_t index, float cap, float minimum = 6.0f)
{
    return {true, priority, index, cap, minimum};
}

AllocRecipient meter(uint32_t priority, uint64_t id, float cap, float minimum)
{
    return {false, priority, id, cap, minimum};
}

struct SplitCase {
    char const* rule;
    float budget;
    std::vector<AllocRecipient> recipients;
    std::vector<float> expected;
};

TEST(SplitBudget, SharesMinimumsFirstThenByWeight)
{
    std::vector<SplitCase> const cases = {
        // 10 A: the first gets 6, the second's 6 A no longer fits and it takes no part in the rest.
        {"10 A for two", 10.0f, {station(1, 0, 16.0f), station(2, 1, 16.0f)}, {10.0f, 0.0f}},
        // 20 A: 6 each, the other 8 A split 2:1 by the weights 1 and 1/2.
        {"20 A for two", 20.0f, {station(1, 0, 16.0f), station(2, 1, 16.0f)}, {6.0f + 8.0f * 2.0f / 3.0f, 6.0f + 8.0f / 3.0f}},
        // 100 A: both reach their cap; what is left stays unassigned.
        {"100 A for two", 100.0f, {station(1, 0, 16.0f), station(2, 1, 16.0f)}, {16.0f, 16.0f}},
        {"cap 0 takes nothing", 20.0f, {station(1, 0, 0.0f), station(1, 1, 16.0f)}, {0.0f, 16.0f}},
        // Equal priority: the lower key is served first, whatever the input order.
        {"equal priority, lower key first", 10.0f, {station(5, 1, 16.0f), station(5, 0, 16.0f)}, {0.0f, 10.0f}},
        {"equal weights, equal shares", 20.0f, {station(5, 0, 16.0f), station(5, 1, 16.0f)}, {10.0f, 10.0f}},
        // A later recipient with a smaller minimum is still served when an earlier one did not fit.
        {"smaller minimum served after a miss", 8.0f, {station(1, 0, 16.0f), station(1, 1, 16.0f), station(2, 2, 2.0f)}, {6.0f, 0.0f, 2.0f}},
        {"priority 0 weighs as 1", 20.0f, {station(0, 0, 16.0f), station(1, 1, 16.0f)}, {10.0f, 10.0f}},
        {"no budget", 0.0f, {station(1, 0, 16.0f)}, {0.0f}},
        {"negative budget", -5.0f, {station(1, 0, 16.0f)}, {0.0f}},
        {"NaN budget grants nothing", std::nanf(""), {station(1, 0, 16.0f)}, {0.0f}},
        {"NaN cap takes nothing", 20.0f, {station(1, 0, std::nanf("")), station(1, 1, 16.0f)}, {0.0f, 16.0f}},
        {"no recipients", 20.0f, {}, {}},
    };
    for (SplitCase const& c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<float> const got = splitBudget(c.budget, c.recipients);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], c.expected[i], kTol) << "recipient " << i;
        }
    }
}

// A sub-meter's minimum is the sum of its stations' minimums; it competes like a station.
TEST(SplitBudget, SubMeterTakesItsMinimumBesideAStation)
{
    std::vector<float> const got = splitBudget(32.0f, {station(100, 0, 16.0f), meter(100, 7, 16.0f, 12.0f)});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], 16.0f, kTol);
    EXPECT_NEAR(got[1], 16.0f, kTol);
}

struct ExpectedGrant {
    float allocated;
    bool pause;
    uint64_t binding;
};

struct TreeCase {
    char const* rule;
    std::vector<AllocNode> nodes;
    std::vector<AllocStation> stations;
    std::vector<ExpectedGrant> expected;
};

AllocStation st(char const* id, uint64_t meterId, float requested, uint32_t priority = 100)
{
    return {id, meterId, priority, requested, 6.0f};
}

TEST(AllocateTree, GrantsFollowTheMeterLimits)
{
    constexpr uint64_t A = 11;
    constexpr uint64_t B = 22;
    float const nan = std::nanf("");
    float const inf = std::numeric_limits<float>::infinity();
    std::vector<TreeCase> const cases = {
        // At A: the station (16) and B (cap 16, minimum 12) share 32; at B two stations share 16.
        {"A 32 over B 16",
            {{A, 0, 32.0f, true}, {B, A, 16.0f, true}},
            {st("a", A, 16.0f), st("b1", B, 16.0f), st("b2", B, 16.0f)},
            {{16.0f, false, 0}, {8.0f, false, B}, {8.0f, false, B}}},
        // B's cap 10 is below its minimum 12: B gets 10, the first station under it all of that.
        {"A 32 over B 10",
            {{A, 0, 32.0f, true}, {B, A, 10.0f, true}},
            {st("a", A, 16.0f), st("b1", B, 16.0f), st("b2", B, 16.0f)},
            {{16.0f, false, 0}, {10.0f, false, B}, {0.0f, true, B}}},
        // The binding meter is the top meter whose limit cut the share, not the one below it.
        {"binding is the meter that cut the share",
            {{A, 0, 10.0f, true}, {B, A, 32.0f, true}},
            {st("b", B, 16.0f)},
            {{10.0f, false, A}}},
        {"loop of parent ids grants nothing",
            {{A, B, 32.0f, true}, {B, A, 32.0f, true}},
            {st("a", A, 16.0f), st("b", B, 16.0f)},
            {{0.0f, true, A}, {0.0f, true, A}}},
        {"meter that is its own parent grants nothing",
            {{A, A, 32.0f, true}},
            {st("a", A, 16.0f)},
            {{0.0f, true, A}}},
        {"unknown meter: full request, unlimited",
            {{A, 0, 6.0f, true}},
            {st("x", 99, 16.0f), st("y", 99, 4.0f)},
            {{16.0f, false, 0}, {4.0f, true, 0}}},
        {"no meter at all: full request", {}, {st("x", 0, 20.0f)}, {{20.0f, false, 0}}},
        {"request 0 A pauses without binding", {{A, 0, 32.0f, true}}, {st("z", A, 0.0f)}, {{0.0f, true, 0}}},
        // A meter under an unknown parent is a top meter of its own.
        {"unknown parent is a top meter", {{A, 77, 12.0f, true}}, {st("a", A, 16.0f)}, {{12.0f, false, A}}},
        {"lower priority number first at a tight meter",
            {{A, 0, 10.0f, true}},
            {st("late", A, 16.0f, 200), st("early", A, 16.0f, 50)},
            {{0.0f, true, A}, {10.0f, false, A}}},
        // Corrupt values only ever lower a grant.
        {"NaN or negative limit carries nothing",
            {{A, 0, nan, true}, {B, 0, -3.0f, true}},
            {st("a", A, 16.0f), st("b", B, 16.0f)},
            {{0.0f, true, A}, {0.0f, true, B}}},
        {"infinite limit carries nothing", {{A, 0, inf, true}}, {st("a", A, 16.0f)}, {{0.0f, true, A}}},
        {"NaN or infinite request asks for nothing",
            {{A, 0, 32.0f, true}},
            {st("n", A, nan), st("i", 0, inf), st("ok", A, 10.0f)},
            {{0.0f, true, 0}, {0.0f, true, 0}, {10.0f, false, 0}}},
        // The same meter listed twice: the tighter limit holds.
        {"duplicate meter keeps the tighter limit",
            {{A, 0, 32.0f, true}, {A, 0, 8.0f, false}},
            {st("a", A, 16.0f)},
            {{8.0f, false, A}}},
        {"node with meter id 0 is ignored", {{0, 0, 2.0f, true}}, {st("a", 0, 16.0f)}, {{16.0f, false, 0}}},
    };
    for (TreeCase const& c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<AllocResult> const got = allocateTree(c.nodes, c.stations);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(c.stations[i].stationId.c_str());
            EXPECT_EQ(got[i].stationId, c.stations[i].stationId);
            EXPECT_NEAR(got[i].allocated, c.expected[i].allocated, kTol);
            EXPECT_EQ(got[i].pause, c.expected[i].pause);
            EXPECT_EQ(got[i].bindingMeterId, c.expected[i].binding);
        }
    }
}

TEST(AllocateTree, NoStationsNoResults)
{
    EXPECT_TRUE(allocateTree({{1, 0, 32.0f, true}}, {}).empty());
}

struct FlatCase {
    char const* rule;
    float budget;
    std::vector<FlatAllocEntry> entries;
    std::vector<float> expected; // 0 = paused
};

FlatAllocEntry fe(char const* id, float requested, uint32_t priority = 100)
{
    FlatAllocEntry e;
    e.stationId = id;
    e.priority = priority;
    e.requested = requested;
    e.allocated = 99.0f; // overwritten
    e.bindingMeterId = 5; // cleared
    return e;
}

TEST(DistributeFlat, SplitsEvenlyOverThoseThatFitTheMinimum)
{
    float const third = 20.0f / 3.0f;
    std::vector<FlatCase> const cases = {
        {"20 A for three", 20.0f, {fe("a", 16), fe("b", 16), fe("c", 16)}, {third, third, third}},
        {"13 A for three", 13.0f, {fe("a", 16), fe("b", 16), fe("c", 16)}, {6.5f, 6.5f, 0.0f}},
        {"no budget pauses all", 0.0f, {fe("a", 16), fe("b", 16)}, {0.0f, 0.0f}},
        {"32 A for two asking 16", 32.0f, {fe("a", 16), fe("b", 16)}, {16.0f, 16.0f}},
        // A smaller request leaves its share to the next.
        {"small request leaves the rest", 30.0f, {fe("a", 8), fe("b", 20), fe("c", 20)}, {8.0f, 11.0f, 11.0f}},
        // What a later station leaves below its share goes to all the others, not only to those
        // after it: a lower priority number is never served worse.
        {"small request late in priority", 30.0f, {fe("a", 16, 1), fe("b", 8, 2), fe("c", 16, 3)}, {11.0f, 8.0f, 11.0f}},
        {"lower priority number first", 13.0f, {fe("a", 16, 200), fe("b", 16, 100), fe("c", 16, 150)}, {0.0f, 6.5f, 6.5f}},
        // Asking for 0 A gets 0 A, and takes no place from a station that wants to charge.
        {"request 0 A gets 0 A", 13.0f, {fe("a", 0), fe("b", 16), fe("c", 16)}, {0.0f, 6.5f, 6.5f}},
        // Below the minimum a station cannot charge: never more than it asked for.
        {"request below minimum gets 0 A", 40.0f, {fe("a", 3), fe("b", 16)}, {0.0f, 16.0f}},
        {"NaN budget pauses all", std::nanf(""), {fe("a", 16)}, {0.0f}},
        {"negative request pauses", 40.0f, {fe("a", -16)}, {0.0f}},
        {"just below one minimum", 5.99f, {fe("a", 16)}, {0.0f}},
        {"exactly one minimum", 6.0f, {fe("a", 16), fe("b", 16)}, {6.0f, 0.0f}},
    };
    for (FlatCase const& c : cases) {
        SCOPED_TRACE(c.rule);
        std::vector<FlatAllocEntry> entries = c.entries;
        distributePowerFlat(c.budget, entries);
        ASSERT_EQ(entries.size(), c.expected.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            SCOPED_TRACE(entries[i].stationId.c_str());
            EXPECT_EQ(entries[i].stationId, c.entries[i].stationId);
            EXPECT_NEAR(entries[i].allocated, c.expected[i], kTol);
            EXPECT_EQ(entries[i].pause, c.expected[i] == 0.0f);
            EXPECT_EQ(entries[i].bindingMeterId, 0u);
        }
    }
}

// ---- properties over random inputs ----

struct RandomTree {
    std::vector<AllocNode> nodes;
    std::vector<AllocStation> stations;
};

float randomAmps(std::mt19937& rng, float high)
{
    std::uniform_int_distribution<int> kind(0, 9);
    int const k = kind(rng);
    if (k == 0) {
        return 0.0f;
    }
    if (k == 1) {
        return 6.0f;
    }
    std::uniform_real_distribution<float> amps(0.0f, high);
    return amps(rng);
}

uint32_t randomPriority(std::mt19937& rng)
{
    std::uniform_int_distribution<int> kind(0, 3);
    std::uniform_int_distribution<uint32_t> any(0, 300);
    int const k = kind(rng);
    return k == 0 ? 100u : k == 1 ? static_cast<uint32_t>(k) : any(rng);
}

RandomTree randomTree(std::mt19937& rng)
{
    RandomTree t;
    std::uniform_int_distribution<int> nodeCount(0, 7);
    std::uniform_int_distribution<int> stationCount(0, 12);
    std::uniform_int_distribution<int> pick(0, 99);
    int const n = nodeCount(rng);
    for (int i = 0; i < n; ++i) {
        uint64_t const id = 100 + static_cast<uint64_t>(i);
        uint64_t parent = 0;
        int const p = pick(rng);
        if (i > 0 && p < 60) {
            parent = 100 + static_cast<uint64_t>(std::uniform_int_distribution<int>(0, i - 1)(rng));
        } else if (p < 65) {
            parent = 100 + static_cast<uint64_t>(std::uniform_int_distribution<int>(0, n - 1)(rng)); // may loop
        } else if (p < 70) {
            parent = 999; // not in the tree
        }
        t.nodes.push_back({id, parent, randomAmps(rng, 80.0f), pick(rng) < 50});
    }
    int const s = stationCount(rng);
    for (int i = 0; i < s; ++i) {
        uint64_t up = 0;
        int const p = pick(rng);
        if (n > 0 && p < 80) {
            up = 100 + static_cast<uint64_t>(std::uniform_int_distribution<int>(0, n - 1)(rng));
        } else if (p < 90) {
            up = 555; // unknown meter
        }
        t.stations.push_back({stl::String(("s" + std::to_string(i)).c_str()), up, randomPriority(rng), randomAmps(rng, 40.0f), 6.0f});
    }
    return t;
}

// What a station can use: nothing while paused.
double used(AllocResult const& r)
{
    return r.pause ? 0.0 : static_cast<double>(r.allocated);
}

TEST(AllocateTree, PropertiesHoldForRandomTrees)
{
    std::mt19937 rng(20260309u);
    for (int run = 0; run < 3000; ++run) {
        RandomTree const t = randomTree(rng);
        std::vector<AllocResult> const got = allocateTree(t.nodes, t.stations);
        ASSERT_EQ(got.size(), t.stations.size());
        std::map<uint64_t, AllocNode> byId;
        for (AllocNode const& n : t.nodes) {
            byId[n.meterId] = n;
        }
        std::map<uint64_t, double> below; // sum granted under each meter [A]
        for (std::size_t i = 0; i < got.size(); ++i) {
            AllocStation const& s = t.stations[i];
            AllocResult const& r = got[i];
            SCOPED_TRACE("run " + std::to_string(run) + " station " + std::to_string(i));
            ASSERT_EQ(r.stationId, s.stationId);
            // Never more than asked for, never negative.
            EXPECT_GE(r.allocated, 0.0f);
            EXPECT_LE(r.allocated, s.requested);
            // A station charges with at least its minimum or not at all.
            EXPECT_EQ(r.pause, r.allocated < s.minimum - kAllocEpsilonA);
            if (s.requested >= s.minimum) {
                EXPECT_TRUE(r.allocated == 0.0f || r.allocated >= s.minimum - kAllocEpsilonA) << r.allocated;
            }
            // Walk up the meters that carry this station's current.
            uint64_t m = s.upstreamMeterId;
            for (std::size_t steps = 0; m != 0 && byId.count(m) && steps <= byId.size(); ++steps) {
                below[m] += r.allocated;
                m = byId[m].parentId;
            }
        }
        // Per meter, what is granted below it never exceeds its limit: exactly, no tolerance.
        for (auto const& [id, sum] : below) {
            EXPECT_LE(sum, static_cast<double>(byId[id].limit)) << "run " << run << " meter " << id;
        }
        // Among the stations of one meter, a lower priority number is never served worse.
        for (std::size_t i = 0; i < got.size(); ++i) {
            for (std::size_t j = 0; j < got.size(); ++j) {
                AllocStation const& a = t.stations[i];
                AllocStation const& b = t.stations[j];
                if (i == j || a.upstreamMeterId != b.upstreamMeterId || a.priority >= b.priority
                    || a.requested < a.minimum || b.requested < b.minimum) {
                    continue;
                }
                EXPECT_GE(used(got[i]) + kTol, std::min(static_cast<double>(a.requested), used(got[j])))
                    << "run " << run << ": " << i << " (priority " << a.priority << ") vs " << j << " (priority " << b.priority << ")";
            }
        }
    }
}

TEST(DistributeFlat, PropertiesHoldForRandomBudgets)
{
    std::mt19937 rng(7301u);
    std::uniform_int_distribution<int> count(0, 14);
    for (int run = 0; run < 3000; ++run) {
        float const budget = randomAmps(rng, 120.0f);
        std::vector<FlatAllocEntry> entries;
        int const n = count(rng);
        for (int i = 0; i < n; ++i) {
            entries.push_back(fe(("s" + std::to_string(i)).c_str(), randomAmps(rng, 40.0f), randomPriority(rng)));
        }
        std::vector<FlatAllocEntry> const asked = entries;
        distributePowerFlat(budget, entries);
        ASSERT_EQ(entries.size(), asked.size());
        SCOPED_TRACE("run " + std::to_string(run));
        double sum = 0.0;
        std::size_t able = 0;
        std::size_t charging = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            FlatAllocEntry const& e = entries[i];
            EXPECT_EQ(e.stationId, asked[i].stationId);
            EXPECT_LE(e.allocated, asked[i].requested);
            EXPECT_TRUE(e.allocated == 0.0f || e.allocated >= kAllocMinimumA - kAllocEpsilonA) << e.allocated;
            EXPECT_EQ(e.pause, e.allocated == 0.0f);
            sum += e.allocated;
            able += asked[i].requested >= kAllocMinimumA ? 1 : 0;
            charging += e.pause ? 0 : 1;
        }
        // The budget is never exceeded: exactly, no tolerance.
        EXPECT_LE(sum, static_cast<double>(budget));
        // As many stations charge as the budget allows at the minimum each.
        EXPECT_EQ(charging, std::min(able, static_cast<std::size_t>(std::floor(budget / kAllocMinimumA))));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            for (std::size_t j = 0; j < entries.size(); ++j) {
                if (i == j || asked[i].priority >= asked[j].priority || asked[i].requested < kAllocMinimumA) {
                    continue;
                }
                EXPECT_GE(entries[i].allocated + kTol, std::min(asked[i].requested, entries[j].allocated)) << i << " vs " << j;
            }
        }
    }
}

// Splits add up to no more than their budget however awkward the float values.
TEST(SplitBudget, NeverHandsOutMoreThanTheBudget)
{
    std::mt19937 rng(99u);
    std::uniform_int_distribution<int> count(1, 16);
    for (int run = 0; run < 5000; ++run) {
        float const budget = randomAmps(rng, 200.0f);
        std::vector<AllocRecipient> recipients;
        int const n = count(rng);
        for (int i = 0; i < n; ++i) {
            recipients.push_back({(i % 3) != 0, randomPriority(rng), static_cast<uint64_t>(i), randomAmps(rng, 48.0f), randomAmps(rng, 18.0f)});
        }
        std::vector<float> const got = splitBudget(budget, recipients);
        double sum = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_GE(got[i], 0.0f);
            EXPECT_LE(got[i], recipients[i].cap);
            sum += got[i];
        }
        EXPECT_LE(sum, static_cast<double>(budget)) << "run " << run;
    }
}

} // namespace
