#include "qelt/coordination/message_type.h"

#include <cstring>
#include <iterator>

namespace qelt::coordination {

namespace {

struct Name {
    char const* wire;
    MessageTypeE type;
};

constexpr Name kNames[] = {
    {"AUTH_CHALLENGE", MessageTypeE::AUTH_CHALLENGE},
    {"AUTH_RESPONSE", MessageTypeE::AUTH_RESPONSE},
    {"STATION_ANNOUNCE", MessageTypeE::STATION_ANNOUNCE},
    {"CURRENT_STATUS_REPORT", MessageTypeE::CURRENT_STATUS_REPORT},
    {"CURRENT_ALLOCATION", MessageTypeE::CURRENT_ALLOCATION},
    {"DISPLAY_STATE_UPDATE", MessageTypeE::DISPLAY_STATE_UPDATE},
    {"HEARTBEAT", MessageTypeE::HEARTBEAT},
    {"TOPOLOGICAL_SYNC_REQUEST", MessageTypeE::TOPOLOGICAL_SYNC_REQUEST},
    {"TOPOLOGICAL_SYNC_DATA", MessageTypeE::TOPOLOGICAL_SYNC_DATA},
    {"SYNC_INIT", MessageTypeE::SYNC_INIT},
    {"SYNC_AUTH_RESPONSE", MessageTypeE::SYNC_AUTH_RESPONSE},
    {"SYNC_DATA_HEADER", MessageTypeE::SYNC_DATA_HEADER},
    {"SYNC_DATA_CHUNK", MessageTypeE::SYNC_DATA_CHUNK},
    {"SYNC_DATA_ACK", MessageTypeE::SYNC_DATA_ACK},
    {"SYNC_COMPLETE", MessageTypeE::SYNC_COMPLETE},
    {"SYNC_RESULT", MessageTypeE::SYNC_RESULT},
    {"ELECTION_BROADCAST", MessageTypeE::ELECTION_BROADCAST},
    {"ELECTION_CONFLICT", MessageTypeE::ELECTION_CONFLICT},
    {"GROUP_SLAVE_STATUS", MessageTypeE::GROUP_SLAVE_STATUS},
    {"GROUP_POWER_ALLOCATION", MessageTypeE::GROUP_POWER_ALLOCATION},
    {"GROUP_CONFIG_SYNC", MessageTypeE::GROUP_CONFIG_SYNC},
};

struct DataName {
    char const* wire;
    SyncDataTypeE type;
};

constexpr DataName kDataNames[] = {
    {"rfid_cards", SyncDataTypeE::RFID_CARDS},
    {"led_colors", SyncDataTypeE::LED_COLORS},
    {"timers", SyncDataTypeE::TIMERS},
    {"device_config", SyncDataTypeE::DEVICE_CONFIG},
    {"display_content", SyncDataTypeE::DISPLAY_CONTENT},
    {"all", SyncDataTypeE::ALL},
};

} // namespace

char const* messageTypeToString(MessageTypeE type)
{
    for (Name const& entry : kNames) {
        if (entry.type == type) {
            return entry.wire;
        }
    }
    return "UNKNOWN";
}

char const* syncDataTypeToString(SyncDataTypeE type)
{
    for (DataName const& entry : kDataNames) {
        if (entry.type == type) {
            return entry.wire;
        }
    }
    return "none";
}

SyncDataTypeE stringToSyncDataType(stl::String const& name)
{
    for (DataName const& entry : kDataNames) {
        if (name == entry.wire) {
            return entry.type;
        }
    }
    return SyncDataTypeE::NONE;
}

MessageTypeE stringToMessageType(stl::String const& name)
{
    for (Name const& entry : kNames) {
        if (name == entry.wire) {
            return entry.type;
        }
    }
    return MessageTypeE::UNKNOWN;
}

} // namespace qelt::coordination
