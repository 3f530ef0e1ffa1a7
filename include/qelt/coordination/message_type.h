#pragma once
// The catalogue of coordination message types as carried by name in a message's "type".

#include <cstdint>

#include "stl/string.h"

namespace qelt::coordination {

enum class MessageTypeE : uint8_t {
    UNKNOWN = 0,
    AUTH_CHALLENGE = 1,
    AUTH_RESPONSE = 2,
    STATION_ANNOUNCE = 3,
    CURRENT_STATUS_REPORT = 4,
    CURRENT_ALLOCATION = 5,
    DISPLAY_STATE_UPDATE = 6,
    HEARTBEAT = 7,
    TOPOLOGICAL_SYNC_REQUEST = 8,
    TOPOLOGICAL_SYNC_DATA = 9,
    SYNC_INIT = 10,
    SYNC_AUTH_RESPONSE = 11,
    SYNC_DATA_HEADER = 12,
    SYNC_DATA_CHUNK = 13,
    SYNC_DATA_ACK = 14,
    SYNC_COMPLETE = 15,
    SYNC_RESULT = 16,
    ELECTION_BROADCAST = 20,
    ELECTION_CONFLICT = 21,
    GROUP_SLAVE_STATUS = 22,
    GROUP_POWER_ALLOCATION = 23,
    GROUP_CONFIG_SYNC = 24,
};

// The type of an exact (case-sensitive) wire name; UNKNOWN for any other text.
MessageTypeE stringToMessageType(stl::String const& name);

} // namespace qelt::coordination
