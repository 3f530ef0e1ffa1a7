#pragma once
// Maps an OCPP version text to the matching entry of the protocol registry: "2.0.1", "2.0" and
// "2.1" name the OCPP 2.0.1 service, every other text (also "1.6" and the empty text) the 1.6 one.
// Every reader of the configured version (settings routes, status, the apply worker, the start
// with the station) selects through typeFor, so one text never means two versions.

#include "qelt/protocol/protocol_types.h"
#include "stl/string.h"

namespace qelt {

class OcppServiceManager {
public:
    OcppServiceManager() = delete;

    static protocol::ProtocolTypeE typeFor(stl::String const& version);
    // False when the selected service is not registered.
    static bool running(stl::String const& version);
    // Disconnected when the selected service is not registered or reports a state outside
    // Connecting..Error.
    static protocol::ProtocolConnectionStatusE connectionStatus(stl::String const& version);
};

} // namespace qelt
