#include "qelt/coordination/budget/group_budget_allocation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

namespace qelt::coordination {

namespace {

constexpr double kEps = kAllocEpsilonA;

// Garbage (negative, NaN, infinite) can only ever lower a grant, never raise it.
double sane(float amps)
{
    return (std::isfinite(amps) && amps > 0.0f) ? static_cast<double>(amps) : 0.0;
}

// The largest float not above `amps`, so rounding never grants more than was computed.
float floorToFloat(double amps)
{
    if (!(amps > 0.0)) {
        return 0.0f;
    }
    float f = static_cast<float>(amps);
    if (static_cast<double>(f) > amps) {
        f = std::nextafter(f, 0.0f);
    }
    return f;
}

// Takes back from the largest grants whatever rounding left above the budget.
void trimToBudget(double budget, std::vector<float>& grants)
{
    for (;;) {
        double sum = 0.0;
        for (float g : grants) {
            sum += g;
        }
        if (sum <= budget || grants.empty()) {
            return;
        }
        auto largest = std::max_element(grants.begin(), grants.end());
        float const lowered = floorToFloat(static_cast<double>(*largest) - (sum - budget));
        *largest = lowered < *largest ? lowered : std::nextafter(*largest, 0.0f);
    }
}

} // namespace

namespace detail {

std::vector<float> splitBudget(float budget, std::vector<AllocRecipient> const& recipients)
{
    std::size_t const n = recipients.size();
    std::vector<float> result(n, 0.0f);
    double const total = sane(budget);
    if (n == 0 || !(total > 0.0)) {
        return result;
    }

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Stable: equal priority and key keep their input order (stations are given before sub-meters).
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (recipients[a].priority != recipients[b].priority) {
            return recipients[a].priority < recipients[b].priority;
        }
        return recipients[a].key < recipients[b].key;
    });

    std::vector<double> grant(n, 0.0);
    std::vector<double> cap(n, 0.0);
    std::vector<double> need(n, 0.0);
    double remaining = total;

    // Minimums first: whoever is reached while its minimum still fits gets it; one that does not
    // fit is skipped, and a later one with a smaller minimum may still be served.
    for (std::size_t i : order) {
        cap[i] = sane(recipients[i].cap);
        need[i] = std::min(cap[i], sane(recipients[i].minimum));
        if (need[i] > 0.0 && need[i] <= remaining + kEps) {
            // Within the tolerance above what is left, the rest is all there is.
            grant[i] = std::min(need[i], remaining);
            remaining = std::max(0.0, remaining - grant[i]);
        }
    }

    if (remaining > kEps) {
        struct Member {
            std::size_t index;
            double weight;
            double headroom;
        };
        std::vector<Member> members;
        for (std::size_t i = 0; i < n; ++i) {
            bool const starvedStation = recipients[i].isStation && need[i] > kEps && grant[i] <= 0.0;
            if (cap[i] - grant[i] > kEps && !starvedStation) {
                double const prio = recipients[i].priority == 0 ? 1.0 : static_cast<double>(recipients[i].priority);
                members.push_back({i, 1.0 / prio, cap[i] - grant[i]});
            }
        }

        std::size_t const rounds = members.size();
        for (std::size_t round = 0; round < rounds; ++round) {
            double weights = 0.0;
            for (Member const& m : members) {
                weights += m.weight;
            }
            if (remaining <= kEps || members.empty() || !(weights > 0.0)) {
                break;
            }
            double const pool = remaining;
            bool saturated = false;
            std::vector<Member> kept;
            for (Member m : members) {
                double const share = m.weight / weights * pool;
                double give = share;
                bool full = m.headroom - kEps <= share;
                if (full) {
                    give = m.headroom;
                }
                // What is handed out in a round never exceeds what was left at its start.
                give = std::min(give, remaining);
                grant[m.index] += give;
                remaining = std::max(0.0, remaining - give);
                if (full) {
                    saturated = true;
                } else {
                    m.headroom -= give;
                    kept.push_back(m);
                }
            }
            members.swap(kept);
            if (!saturated) {
                break;
            }
        }
    }

    for (std::size_t i = 0; i < n; ++i) {
        result[i] = floorToFloat(grant[i]);
    }
    trimToBudget(total, result);
    return result;
}

} // namespace detail

std::vector<AllocResult> allocateTree(std::vector<AllocNode> const& nodes, std::vector<AllocStation> const& stations)
{
    std::vector<AllocResult> results;
    results.reserve(stations.size());
    for (AllocStation const& s : stations) {
        AllocResult r;
        r.stationId = s.stationId;
        results.push_back(r);
    }
    if (stations.empty()) {
        return results;
    }

    struct Node {
        uint64_t parent = 0;
        double limit = 0.0;
        double demand = 0.0;  // requests of all stations below [A]
        double minimums = 0.0; // their minimums [A]
        bool hasPriority = false;
        uint32_t bestPriority = 0;
        std::size_t depth = 0;
        bool hasBudget = false;
        double budget = 0.0;
        uint64_t binding = 0;
    };
    std::map<uint64_t, Node> tree;
    for (AllocNode const& n : nodes) {
        if (n.meterId == 0) {
            continue;
        }
        auto found = tree.find(n.meterId);
        if (found == tree.end()) {
            Node node;
            node.parent = n.parentId;
            node.limit = sane(n.limit);
            tree.emplace(n.meterId, node);
        } else {
            // The same meter listed twice: the tighter limit holds.
            found->second.limit = std::min(found->second.limit, sane(n.limit));
        }
    }
    auto isNode = [&](uint64_t id) { return id != 0 && tree.count(id) != 0; };

    std::map<uint64_t, std::vector<std::size_t>> stationsUnder;
    std::vector<std::size_t> unmetered;
    for (std::size_t i = 0; i < stations.size(); ++i) {
        if (isNode(stations[i].upstreamMeterId)) {
            stationsUnder[stations[i].upstreamMeterId].push_back(i);
        } else {
            unmetered.push_back(i);
        }
    }
    std::map<uint64_t, std::vector<uint64_t>> children; // in ascending meter id
    for (auto const& [id, node] : tree) {
        if (isNode(node.parent)) {
            children[node.parent].push_back(id);
        }
    }

    // Depth, bounded so that a loop of parent ids ends.
    for (auto& [id, node] : tree) {
        std::size_t depth = 1;
        uint64_t up = node.parent;
        for (std::size_t steps = 0; up != 0 && steps < tree.size() + 1; ++steps) {
            ++depth;
            auto parent = tree.find(up);
            if (parent == tree.end()) {
                break;
            }
            up = parent->second.parent;
        }
        node.depth = depth;
    }
    std::vector<uint64_t> byDepth;
    for (auto const& entry : tree) {
        byDepth.push_back(entry.first);
    }
    std::stable_sort(byDepth.begin(), byDepth.end(),
        [&](uint64_t a, uint64_t b) { return tree[a].depth < tree[b].depth; });

    // Demands flow up, deepest meters first.
    for (auto it = byDepth.rbegin(); it != byDepth.rend(); ++it) {
        Node& node = tree[*it];
        for (std::size_t i : stationsUnder[*it]) {
            node.demand += sane(stations[i].requested);
            node.minimums += sane(stations[i].minimum);
            if (!node.hasPriority || stations[i].priority < node.bestPriority) {
                node.bestPriority = stations[i].priority;
                node.hasPriority = true;
            }
        }
        if (isNode(node.parent) && node.parent != *it) {
            Node& parent = tree[node.parent];
            parent.demand += node.demand;
            parent.minimums += node.minimums;
            if (node.hasPriority && (!parent.hasPriority || node.bestPriority < parent.bestPriority)) {
                parent.bestPriority = node.bestPriority;
                parent.hasPriority = true;
            }
        }
    }

    for (auto& [id, node] : tree) {
        if (!isNode(node.parent)) {
            node.hasBudget = true;
            node.budget = node.limit;
            node.binding = id;
        }
    }

    std::vector<bool> granted(stations.size(), false);
    std::vector<double> grants(stations.size(), 0.0);
    std::vector<uint64_t> bindings(stations.size(), 0);

    // Budgets flow down, top meters first; a child never gets more than its own limit.
    for (uint64_t id : byDepth) {
        Node& node = tree[id];
        double const share = node.hasBudget ? node.budget : 0.0;
        double const effective = std::min(node.limit, share);
        uint64_t const binding = (share < node.limit) ? (node.binding != 0 ? node.binding : id) : id;

        std::vector<detail::AllocRecipient> recipients;
        std::vector<std::size_t> const& own = stationsUnder[id];
        for (std::size_t i : own) {
            recipients.push_back({true, stations[i].priority, static_cast<uint64_t>(i),
                static_cast<float>(sane(stations[i].requested)), static_cast<float>(sane(stations[i].minimum))});
        }
        std::vector<uint64_t> const& subs = children[id];
        for (uint64_t child : subs) {
            Node const& c = tree[child];
            recipients.push_back({false, c.hasPriority ? c.bestPriority : 100u, child,
                floorToFloat(std::min(c.demand, c.limit)), floorToFloat(c.minimums)});
        }
        std::vector<float> const split = detail::splitBudget(floorToFloat(effective), recipients);
        for (std::size_t k = 0; k < own.size(); ++k) {
            granted[own[k]] = true;
            grants[own[k]] = split[k];
            bindings[own[k]] = binding;
        }
        for (std::size_t k = 0; k < subs.size(); ++k) {
            Node& c = tree[subs[k]];
            c.hasBudget = true;
            c.budget = split[own.size() + k];
            c.binding = binding;
        }
    }

    // No meter limits these: each takes its request.
    for (std::size_t i : unmetered) {
        granted[i] = true;
        grants[i] = sane(stations[i].requested);
    }

    for (std::size_t i = 0; i < stations.size(); ++i) {
        double const requested = sane(stations[i].requested);
        // A station under a meter that handed it nothing gets nothing (never its bare request).
        double const a = granted[i] ? grants[i] : 0.0;
        float const allocated = floorToFloat(std::max(0.0, std::min(a, requested)));
        results[i].allocated = allocated;
        results[i].pause = static_cast<double>(allocated) < sane(stations[i].minimum) - kEps;
        results[i].bindingMeterId = (static_cast<double>(allocated) >= requested - kEps) ? 0 : bindings[i];
    }
    return results;
}

void distributePowerFlat(float budget, std::vector<FlatAllocEntry>& entries)
{
    double const total = sane(budget);
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
        [&](std::size_t a, std::size_t b) { return entries[a].priority < entries[b].priority; });

    // Only a station that asks for at least the minimum can charge, so only those take part.
    std::vector<std::size_t> eligible;
    for (std::size_t i : order) {
        entries[i].allocated = 0.0f;
        entries[i].pause = true;
        entries[i].bindingMeterId = 0;
        if (sane(entries[i].requested) >= static_cast<double>(kAllocMinimumA) - kEps) {
            eligible.push_back(i);
        }
    }

    std::size_t served = 0;
    for (double left = total; served < eligible.size() && left >= kAllocMinimumA; left -= kAllocMinimumA) {
        ++served;
    }

    // Priority decides who is served; the served share evenly. The smaller requests are settled
    // first, so what one leaves goes to all that are still open, and a station that comes later
    // in priority never ends up with more than one before it that asked for as much.
    std::vector<std::size_t> byRequest(eligible.begin(), eligible.begin() + static_cast<std::ptrdiff_t>(served));
    std::stable_sort(byRequest.begin(), byRequest.end(),
        [&](std::size_t a, std::size_t b) { return sane(entries[a].requested) < sane(entries[b].requested); });
    double remaining = total;
    std::vector<float> grants;
    for (std::size_t k = 0; k < served; ++k) {
        double const share = remaining / static_cast<double>(served - k);
        double grant = std::max(static_cast<double>(kAllocMinimumA), std::min(share, sane(entries[byRequest[k]].requested)));
        grant = std::min(grant, remaining);
        remaining = std::max(0.0, remaining - grant);
        grants.push_back(floorToFloat(grant));
    }
    trimToBudget(total, grants);
    for (std::size_t k = 0; k < served; ++k) {
        FlatAllocEntry& e = entries[byRequest[k]];
        e.allocated = grants[k];
        e.pause = static_cast<double>(grants[k]) < static_cast<double>(kAllocMinimumA) - kEps;
        if (e.pause) {
            e.allocated = 0.0f;
        }
    }
}

} // namespace qelt::coordination
