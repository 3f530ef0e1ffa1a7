#pragma once
// Kinds of the station's protocol services and their connection states.

#include <cstdint>

namespace qelt::protocol {

// Registry key; the registry walks its services in ascending value.
enum class ProtocolTypeE : uint32_t {
    CloudStream = 0,
    Ocpp16 = 1,
    Ocpp201 = 2,
    ModbusTcp = 3,
    Mqtt = 4,
};

enum class ProtocolConnectionStatusE : uint32_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Rejected = 3,
    Error = 4
};

// "Disconnected", "Connecting", "Connected", "Rejected", "Error", else "Unknown".
char const* protocolConnectionStatusToString(ProtocolConnectionStatusE status);

} // namespace qelt::protocol
