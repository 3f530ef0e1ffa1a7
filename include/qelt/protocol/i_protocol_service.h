#pragma once
// One external control protocol of the station (cloud stream, OCPP 1.6, OCPP 2.0.1, Modbus TCP,
// MQTT) as the protocol registry starts, stops, reports and tests it.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "qelt/protocol/protocol_types.h"
#include "stl/error.h"
#include "stl/string.h"

namespace qelt::protocol {

class IProtocolService {
public:
    // Kind of card identifier handed to authorizeIdTag.
    enum class IdTokenTypeE : uint32_t {
        Iso14443 = 0, // a card read by its UID
        Iso15693 = 1, // a vicinity card
    };

    enum class AuthorizeResultE : uint32_t {
        Accepted = 0,
        Rejected = 1,        // refused by the central system
        CsmsUnavailable = 2, // central system not connected, or the exchange failed
        NotSupported = 3,    // service not running, or a protocol without authorization
    };

    virtual ~IProtocolService() = default;

    virtual bool start() = 0;
    virtual void stop() = 0;
    // The heavier stop used when another service must take over the same resources.
    virtual void destroy() { stop(); }
    virtual bool running() const = 0;
    // False while the station names nothing for the service to connect to (a normal state: a
    // start then refuses without a fault).
    virtual bool configured() const { return true; }
    virtual stl::ErrorE configLoad() = 0;
    virtual stl::ErrorE configSave() const = 0;
    virtual ProtocolTypeE type() const = 0;
    // "cloud_stream", "ocpp16", "ocpp21", "modbus_tcp", "mqtt".
    virtual char const* name() const = 0;
    virtual ProtocolConnectionStatusE connectionStatus() const = 0;
    virtual nlohmann::json statusJson() const = 0;
    virtual nlohmann::json configJson() const = 0;
    virtual bool applyConfig(nlohmann::json const& config) = 0;
    virtual stl::String lastError() const { return stl::String(); }
    virtual uint64_t uptimeSec() const { return 0; } // [s]
    virtual nlohmann::json testConnection(stl::String const& serverUrl, stl::String const& stationId,
                                          unsigned int timeoutMs)
    {
        (void)serverUrl;
        (void)stationId;
        (void)timeoutMs;
        return {{"success", false}, {"message", "Test connection not supported for this protocol"}};
    }
    // Asks the central system about the token and waits for its answer on the calling thread.
    virtual AuthorizeResultE authorizeIdTag(stl::String const& idTag, IdTokenTypeE type)
    {
        (void)idTag;
        (void)type;
        return AuthorizeResultE::NotSupported;
    }
};

} // namespace qelt::protocol
