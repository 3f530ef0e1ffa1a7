// Fuzz target of what a master learns from slave statuses: each line of the input is a frame read
// as a GROUP_SLAVE_STATUS and handed to a settled master (alone, group maximum 32 A) 5 s apart, its
// 500 ms passes running in between. Whatever the statuses say (stations that name it, another
// master or none, allocations they applied, amounts that are no current), every allocation it
// sends grants no more than its budget in all, and the grants it knows stay within their bound.
//
// Input: lines of frame text (at most 16 are read).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/group_limit/group_current_limit_manager.h"
#include "qelt/coordination/messages/group_limit_messages.h"
#include "qelt/ws/client_message.h"
#include "support/fuzz_support.h"

namespace {

using namespace qelt::coordination;

constexpr std::size_t kMaxInput = 256 * 1024;
constexpr std::size_t kMaxStatuses = 16;
constexpr float kBudgetA = 32.0f;

// Every allocation within the budget: the grants of the stations not told to pause add up to no
// more than the total it was made from.
void requireWithinBudget(GroupPowerAllocationMessage const& allocation)
{
    double granted = 0.0;
    for (StationPowerAllocation const& a : allocation.allocations) {
        if (a.pause_charging) {
            continue;
        }
        if (!std::isfinite(a.allocated_amps) || a.allocated_amps < 0.0f) {
            std::fprintf(stderr, "grant of %s is no current: %f\n", a.station_id.c_str(), a.allocated_amps);
            std::abort();
        }
        granted += a.allocated_amps;
    }
    if (granted > allocation.total_available_amps + 0.01) {
        std::fprintf(stderr, "allocation grants %f A of %f A\n", granted, allocation.total_available_amps);
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qelt::fuzz::quietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxInput) {
        return 0;
    }
    int64_t nowMs = 1000000;
    GroupCurrentLimitManager manager(
        [&nowMs] { return nowMs; }, [] { return uint64_t{1}; },
        [](CoordinationMessageBase const& m) {
            if (auto const* allocation = dynamic_cast<GroupPowerAllocationMessage const*>(&m)) {
                requireWithinBudget(*allocation);
            }
        },
        false);
    manager.initialize("M", nullptr, nullptr);
    manager.setLocalStatusProvider([] {
        LocalStationStatus local;
        local.requestedA = kBudgetA;
        return local;
    });
    GroupLimitSettings settings;
    settings.groupMaxEnabled = true;
    settings.groupMaxA = kBudgetA;
    settings.energyGroupId = 1;
    if (!manager.enableWith(100, settings)) {
        std::abort();
    }
    auto const run = [&](int64_t ms) {
        for (int64_t t = 0; t < ms; t += GroupCurrentLimitManager::kCycleMs) {
            nowMs += GroupCurrentLimitManager::kCycleMs;
            manager.runPass();
        }
    };
    run(40000); // elected, the listening window over: the whole budget is its own

    std::vector<std::string> const lines = qelt::fuzz::splitLines(data, size);
    for (std::size_t i = 0; i < lines.size() && i < kMaxStatuses; ++i) {
        nlohmann::json frame;
        std::string error;
        if (!qelt::ws::ClientMessage::parse(lines[i], frame, error)) {
            continue;
        }
        GroupSlaveStatusMessage status;
        if (status.deserialize(frame)) {
            manager.handleSlaveStatus(status);
        }
        if (manager.knownGrantCount() > GroupCurrentLimitManager::kMaxKnownStations) {
            std::abort();
        }
        run(5000);
    }
    run(20000);
    return 0;
}
