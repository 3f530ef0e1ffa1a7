#pragma once
// What a protocol service (OCPP 1.6, OCPP 2.0.1) offers the station's authorization code.

#include <cstdint>

#include "stl/string.h"

namespace qelt::protocol {

class IProtocolService {
public:
    enum class IdTokenTypeE : uint32_t {
        ISO14443 = 0, // a card read by its UID
        ISO15693 = 1, // a vicinity card
    };

    enum class AuthorizeResultE : uint32_t {
        Accepted = 0,
        Rejected = 1,
        NotConnected = 2, // central system not connected, or the request failed
        NotRunning = 3,
    };

    virtual ~IProtocolService() = default;

    virtual bool running() const = 0;
    // Label for log lines, e.g. "OCPP 1.6".
    virtual stl::String name() const = 0;
    // Asks the central system about the token and waits for its answer on the calling thread.
    virtual AuthorizeResultE authorizeIdTag(stl::String idTag, IdTokenTypeE type) = 0;
};

} // namespace qelt::protocol
