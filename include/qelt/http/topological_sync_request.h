#pragma once
// The readers of the topological and display sync request bodies that the routes share.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/message_type.h"

namespace qelt::http {

// The data types of a request list, in order: elements that are not strings and names outside the
// table ("none" included) are skipped; "all" is kept. A value that is not an array gives none.
std::vector<coordination::SyncDataTypeE> readSyncDataTypes(nlohmann::json const& list);

// The per-station session time-out [ms] of a broadcast request: "timeout_per_station_sec" taken as
// a whole 32-bit number of seconds (fraction cut, beyond the range clamped to it; default 60 s when
// absent or not a number), times 1000 in 64 bits and clamped to 0 .. 4294967295 ms.
uint32_t syncTimeoutPerStationMs(nlohmann::json const& body);

} // namespace qelt::http
