// What a master may share of the group's budget: who is granted what (here, or reserved for a
// station it does not grant), whether a master whose grants are unknown may exist, and what the
// stations it lists while they follow no master may get.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/coordination/budget/group_budget_accounting.h"

namespace {

using namespace qelt::coordination;

constexpr float kTol = 0.001f;
constexpr float kThird = 32.0f / 3;

BudgetHolding here(char const* id, float a, uint64_t meter = 0)
{
    BudgetHolding h;
    h.stationId = id;
    h.grantedHere = true;
    h.heldA = a;
    h.upstreamMeterId = meter;
    return h;
}

BudgetHolding reserved(char const* id, float a, uint64_t meter = 0)
{
    BudgetHolding h;
    h.stationId = id;
    h.heldA = a;
    h.upstreamMeterId = meter;
    return h;
}

// Reserved, heard following no master: listed at its last grant, up to its request.
BudgetHolding followsNone(char const* id, float reservedA, float lastGrantA, float requestedA, uint64_t meter = 0)
{
    BudgetHolding h = reserved(id, reservedA, meter);
    h.listed = true;
    h.lastGrantA = lastGrantA;
    h.requestedA = requestedA;
    return h;
}

AllocNode meter(uint64_t id, uint64_t parent, float limit)
{
    AllocNode n;
    n.meterId = id;
    n.parentId = parent;
    n.limit = limit;
    return n;
}

struct Listed {
    std::string id;
    float amps;
    bool pause;
};

BudgetAccount account(float budgetA, std::vector<AllocNode> const& nodes, std::vector<BudgetHolding> const& holdings,
                      bool unknownMaster)
{
    BudgetAccountInput input;
    input.budgetA = budgetA;
    input.nodes = nodes;
    input.holdings = holdings;
    input.unknownMasterPossible = unknownMaster;
    return accountGroupBudget(input);
}

void expectListed(BudgetAccount const& result, std::vector<Listed> const& expected)
{
    ASSERT_EQ(result.listed.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::string(result.listed[i].stationId.c_str()), expected[i].id);
        EXPECT_NEAR(result.listed[i].allocatedA, expected[i].amps, kTol) << expected[i].id;
        EXPECT_EQ(result.listed[i].pause, expected[i].pause) << expected[i].id;
    }
}

// The group maximum split flat over the stations this master grants.
TEST(GroupBudgetAccounting, Flat)
{
    float const nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        char const* rule;
        float budget;
        std::vector<BudgetHolding> holdings;
        bool unknownMaster;
        float shareable;
        std::vector<Listed> listed;
    };
    std::vector<Case> const cases = {
        {"nothing known: the whole budget", 32.0f, {}, false, 32.0f, {}},
        {"a station not heard keeps its share", 32.0f, {here("A", 16.0f), reserved("B", 10.0f)}, false, 22.0f, {}},
        {"reservations above the budget leave nothing", 32.0f, {reserved("B", 20.0f), reserved("C", 20.0f)}, false,
         0.0f, {}},
        // A settled group, then a status names a master nobody hears: the grants of this master
        // are its own, not held elsewhere as well (counted twice they left a third of the budget).
        {"an unknown master: the stations granted here keep their grants", 32.0f,
         {here("A", kThird), here("B", kThird), here("C", kThird)}, true, 32.0f, {}},
        {"an unknown master and nothing granted here yet: nothing", 32.0f, {}, true, 0.0f, {}},
        {"an unknown master: no more than is granted here", 32.0f, {here("A", 10.0f), here("B", 6.0f)}, true, 16.0f,
         {}},
        {"an unknown master: reservations still held back", 32.0f,
         {here("A", 32.0f), reserved("Y", 10.0f), reserved("Z", 10.0f)}, true, 12.0f, {}},
        {"a station following no master is listed at its last grant", 32.0f,
         {here("A", kThird), here("B", kThird), followsNone("S", kThird, kThird, 16.0f)}, false, 32.0f - kThird,
         {{"S", kThird, false}}},
        {"listed up to its request", 32.0f, {followsNone("S", 12.0f, 12.0f, 8.0f)}, false, 20.0f, {{"S", 8.0f, false}}},
        {"listed up to its reservation", 32.0f, {followsNone("S", 8.0f, 12.0f, 16.0f)}, false, 24.0f,
         {{"S", 8.0f, false}}},
        // Its reservation learnt from another master's allocation, with a larger group maximum.
        {"listed no higher than the budget leaves", 12.0f, {followsNone("S", 16.0f, 16.0f, 16.0f)}, false, 0.0f,
         {{"S", 12.0f, false}}},
        {"listed after the other reservations", 20.0f, {reserved("B", 10.0f), followsNone("S", 16.0f, 16.0f, 16.0f)},
         false, 0.0f, {{"S", 10.0f, false}}},
        {"two listed share what is left, in order", 20.0f,
         {followsNone("S1", 12.0f, 12.0f, 16.0f), followsNone("S2", 12.0f, 12.0f, 16.0f)}, false, 0.0f,
         {{"S1", 12.0f, false}, {"S2", 8.0f, false}}},
        {"what is left below the minimum pauses it", 10.0f,
         {reserved("B", 5.0f), followsNone("S", 16.0f, 16.0f, 16.0f)}, false, 0.0f, {{"S", 0.0f, true}}},
        {"an unknown master: listed at its reservation beside the grants here", 32.0f,
         {here("A", 10.0f), followsNone("S", 10.0f, 10.0f, 16.0f)}, true, 10.0f, {{"S", 10.0f, false}}},
        {"amounts that are no current count as 0 A", nan,
         {here("A", nan), reserved("B", -5.0f), followsNone("S", nan, 10.0f, 10.0f)}, false, 0.0f,
         {{"S", 0.0f, true}}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        BudgetAccount const result = account(c.budget, {}, c.holdings, c.unknownMaster);
        EXPECT_NEAR(result.shareableA, c.shareable, kTol);
        expectListed(result, c.listed);
        // The split, the listed grants and the other reservations never add up to more than the
        // budget (unless those reservations alone already do).
        float others = 0.0f;
        for (BudgetHolding const& h : c.holdings) {
            others += (!h.grantedHere && !h.listed && h.heldA > 0.0f) ? h.heldA : 0.0f;
        }
        float handedOut = result.shareableA + others;
        for (ListedGrant const& l : result.listed) {
            handedOut += l.allocatedA;
        }
        if (std::isfinite(c.budget) && others <= c.budget) {
            EXPECT_LE(handedOut, c.budget + kTol);
        }
    }
}

// Over the meter tree every meter's limit is lowered by what is held below it.
TEST(GroupBudgetAccounting, Tree)
{
    struct Case {
        char const* rule;
        std::vector<AllocNode> nodes;
        std::vector<BudgetHolding> holdings;
        bool unknownMaster;
        std::vector<float> limits; // per node, in order
        std::vector<Listed> listed;
    };
    // Meter 1 (20 A) on top, meter 2 (12 A) below it.
    std::vector<AllocNode> const tree = {meter(1, 0, 20.0f), meter(2, 1, 12.0f)};
    std::vector<Case> const cases = {
        {"nothing known: every meter's limit", tree, {}, false, {20.0f, 12.0f}, {}},
        {"a reservation counts at its meter and every meter above", tree, {reserved("B", 8.0f, 2)}, false,
         {12.0f, 4.0f}, {}},
        {"a reservation under no meter limits none", tree, {reserved("B", 8.0f, 0)}, false, {20.0f, 12.0f}, {}},
        {"an unknown master: what is granted below each meter", tree, {here("A", 6.0f, 2), here("B", 8.0f, 1)}, true,
         {14.0f, 6.0f}, {}},
        {"an unknown master and nothing granted here: nothing", tree, {}, true, {0.0f, 0.0f}, {}},
        {"listed no higher than its meter leaves", tree, {here("A", 6.0f, 2), followsNone("S", 16.0f, 16.0f, 16.0f, 2)},
         false, {4.0f, 0.0f}, {{"S", 12.0f, false}}},
        {"listed under no meter: its last grant", tree, {followsNone("S", 16.0f, 16.0f, 16.0f, 0)}, false,
         {20.0f, 12.0f}, {{"S", 16.0f, false}}},
        {"a loop in the parent ids ends", {meter(1, 2, 20.0f), meter(2, 1, 12.0f)}, {reserved("B", 8.0f, 2)}, false,
         {12.0f, 4.0f}, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.rule);
        BudgetAccount const result = account(0.0f, c.nodes, c.holdings, c.unknownMaster);
        ASSERT_EQ(result.nodes.size(), c.limits.size());
        for (std::size_t i = 0; i < c.limits.size(); ++i) {
            EXPECT_NEAR(result.nodes[i].limit, c.limits[i], kTol) << "meter " << result.nodes[i].meterId;
            EXPECT_EQ(result.nodes[i].meterId, c.nodes[i].meterId);
        }
        expectListed(result, c.listed);
    }
}

} // namespace
