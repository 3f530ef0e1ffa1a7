#pragma once
// The versions that the operator's cloud acknowledged per entity type, and the scopes of the
// station cloud document.

#include <cstdint>

namespace qelt {

struct ServerSyncVersions {
    uint64_t config = 0;
    uint64_t timer = 0;
    uint64_t rfid_card = 0;
    uint64_t energymeter = 0;
    uint64_t evse = 0;
    uint64_t rfid_card_reader = 0;
    // the server's versions were received; false: everything is included, no full-sync flag is set
    bool valid = false;
};

struct CloudWireScope {
    static constexpr char FULL[] = "full";
    static constexpr char DELTA[] = "delta";
};

} // namespace qelt
