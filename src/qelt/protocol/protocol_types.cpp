#include "qelt/protocol/protocol_types.h"

namespace qelt::protocol {

char const* protocolConnectionStatusToString(ProtocolConnectionStatusE status)
{
    switch (status) {
    case ProtocolConnectionStatusE::Disconnected: return "Disconnected";
    case ProtocolConnectionStatusE::Connecting: return "Connecting";
    case ProtocolConnectionStatusE::Connected: return "Connected";
    case ProtocolConnectionStatusE::Rejected: return "Rejected";
    case ProtocolConnectionStatusE::Error: return "Error";
    }
    return "Unknown";
}

} // namespace qelt::protocol
