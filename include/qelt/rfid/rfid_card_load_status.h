#pragma once
// State of card learning: the manager waits a limited time for one card and keeps its UID.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "stl/string.h"
#include "stl/timer.h"

namespace qelt {
namespace rfid {

enum class RFIDCardLoadStatusE : uint32_t {
    None = 0,       // learning never started
    InProgress = 1, // waiting for a card
    Successful = 2, // a card was read; its UID is kept
    Failed = 3,
    Timeout = 4,  // no card within the learning time
    Canceled = 5, // learning was stopped
};

// "none", "in_progress", "successful", "failed", "timeout", "canceled"; other values "unknown".
stl::String const& rfidCardLoadStatusToString(RFIDCardLoadStatusE status);

class RFIDCardLoadStatus {
public:
    explicit RFIDCardLoadStatus(stl::timer::Countdown countdown) : countdown(countdown) {}

    // "status" text; "uid" only when successful (else ""); "remaining_time_sec", whole seconds left of
    // a running countdown (0 otherwise).
    nlohmann::json serialize() const;

    RFIDCardLoadStatusE status = RFIDCardLoadStatusE::None;
    stl::String uid;
    stl::timer::Countdown countdown; // a copy of the manager's
};

} // namespace rfid
} // namespace qelt
