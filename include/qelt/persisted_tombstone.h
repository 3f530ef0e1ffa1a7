#pragma once
// One deletion marker as the station database keeps it until the cloud acknowledges the deletion.

#include <cstdint>

#include "qelt/cp/internal_id.h"
#include "stl/string.h"

namespace qelt {

struct PersistedTombstone {
    // "evse", "timer", "rfid_card", "energymeter" or "rfid_card_reader"
    stl::String entityType;
    cp::InternalId internalId; // of the deleted thing
    int64_t deletedAtUtc = 0;  // [UTC ms]
    uint64_t syncVersion = 0;  // the station-wide change counter at the deletion
};

} // namespace qelt
