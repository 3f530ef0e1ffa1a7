#include "qelt/coordination/budget/group_budget_accounting.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace qelt::coordination {

namespace {

float amps(float a)
{
    return (std::isfinite(a) && a > 0.0f) ? a : 0.0f;
}

// The meters a holding draws through: the one it hangs under and every one above it, each once.
// The walk ends at 0, at an id that is no meter, or after as many steps as there are meters (a loop
// in the parent ids ends there).
std::vector<std::size_t> chainOf(uint64_t upstreamMeterId, std::map<uint64_t, std::size_t> const& index,
                                 std::vector<AllocNode> const& nodes)
{
    std::vector<std::size_t> chain;
    uint64_t id = upstreamMeterId;
    for (std::size_t step = 0; id != 0 && step <= nodes.size(); ++step) {
        auto const found = index.find(id);
        if (found == index.end()) {
            break;
        }
        if (std::find(chain.begin(), chain.end(), found->second) == chain.end()) {
            chain.push_back(found->second);
        }
        id = nodes[found->second].parentId;
    }
    return chain;
}

// What a listed station gets: its last grant, up to its request, its reservation and `leftA`.
ListedGrant listedGrant(BudgetHolding const& h, float leftA)
{
    ListedGrant out;
    out.stationId = h.stationId;
    out.upstreamMeterId = h.upstreamMeterId;
    float const grant = std::min({amps(h.lastGrantA), amps(h.heldA), amps(h.requestedA), std::max(0.0f, leftA)});
    out.pause = !(grant >= kAllocMinimumA - kAllocEpsilonA);
    out.allocatedA = out.pause ? 0.0f : grant;
    return out;
}

BudgetAccount accountFlat(BudgetAccountInput const& input)
{
    BudgetAccount out;
    float listedReservedA = 0.0f;
    for (BudgetHolding const& h : input.holdings) {
        float const held = amps(h.heldA);
        if (h.grantedHere) {
            out.grantedHereA += held;
        } else {
            out.reservedA += held;
            listedReservedA += h.listed ? held : 0.0f;
        }
    }
    float const budget = amps(input.budgetA);
    float const free = std::max(0.0f, budget - out.reservedA);
    out.shareableA = input.unknownMasterPossible ? std::min(free, out.grantedHereA) : free;
    // The listed stations share what their reservations hold, and no more than the budget leaves
    // after the split and the other reservations.
    float left = std::max(0.0f, budget - out.shareableA - (out.reservedA - listedReservedA));
    for (BudgetHolding const& h : input.holdings) {
        if (h.grantedHere || !h.listed) {
            continue;
        }
        out.listed.push_back(listedGrant(h, left));
        left = std::max(0.0f, left - out.listed.back().allocatedA);
    }
    return out;
}

BudgetAccount accountTree(BudgetAccountInput const& input)
{
    BudgetAccount out;
    std::map<uint64_t, std::size_t> index;
    for (std::size_t i = 0; i < input.nodes.size(); ++i) {
        if (input.nodes[i].meterId != 0) {
            index.emplace(input.nodes[i].meterId, i);
        }
    }
    std::size_t const n = input.nodes.size();
    std::vector<float> reserved(n, 0.0f);       // [A] below each meter
    std::vector<float> listedReserved(n, 0.0f); // [A]
    std::vector<float> grantedHere(n, 0.0f);    // [A]
    std::vector<std::vector<std::size_t>> chains;
    chains.reserve(input.holdings.size());
    for (BudgetHolding const& h : input.holdings) {
        float const held = amps(h.heldA);
        chains.push_back(chainOf(h.upstreamMeterId, index, input.nodes));
        for (std::size_t i : chains.back()) {
            if (h.grantedHere) {
                grantedHere[i] += held;
            } else {
                reserved[i] += held;
                listedReserved[i] += h.listed ? held : 0.0f;
            }
        }
        if (h.grantedHere) {
            out.grantedHereA += held;
        } else {
            out.reservedA += held;
        }
    }
    out.nodes = input.nodes;
    std::vector<float> left(n, 0.0f); // [A] what the listed stations may take below each meter
    for (std::size_t i = 0; i < n; ++i) {
        float const limit = amps(input.nodes[i].limit);
        float shareable = std::max(0.0f, limit - reserved[i]);
        if (input.unknownMasterPossible) {
            shareable = std::min(shareable, grantedHere[i]);
        }
        out.nodes[i].limit = shareable;
        left[i] = std::max(0.0f, limit - shareable - (reserved[i] - listedReserved[i]));
    }
    for (std::size_t k = 0; k < input.holdings.size(); ++k) {
        BudgetHolding const& h = input.holdings[k];
        if (h.grantedHere || !h.listed) {
            continue;
        }
        // Under no meter of the tree a station is limited by none, as in the split itself.
        float cap = std::numeric_limits<float>::max();
        for (std::size_t i : chains[k]) {
            cap = std::min(cap, left[i]);
        }
        out.listed.push_back(listedGrant(h, cap));
        for (std::size_t i : chains[k]) {
            left[i] = std::max(0.0f, left[i] - out.listed.back().allocatedA);
        }
    }
    return out;
}

} // namespace

BudgetAccount accountGroupBudget(BudgetAccountInput const& input)
{
    return input.nodes.empty() ? accountFlat(input) : accountTree(input);
}

} // namespace qelt::coordination
