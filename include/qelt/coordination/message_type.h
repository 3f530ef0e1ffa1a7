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
// The wire name; "UNKNOWN" for a value without a type.
char const* messageTypeToString(MessageTypeE type);

// The data sets that stations of a topological group share, carried by name.
enum class SyncDataTypeE : uint8_t {
    NONE = 0,
    RFID_CARDS = 1,
    LED_COLORS = 2,
    TIMERS = 3,
    DEVICE_CONFIG = 4,
    DISPLAY_CONTENT = 5,
    ALL = 255,
};

// "none" for every value without a name of its own.
char const* syncDataTypeToString(SyncDataTypeE type);
// 1 to 5 or 255 for their names; NONE for any other text, "none" included.
SyncDataTypeE stringToSyncDataType(stl::String const& name);

// The configured role a station announces (not the master elected for the group budget).
enum class StationRoleE : uint8_t {
    MASTER = 1,
    SLAVE = 2,
};

} // namespace qelt::coordination
