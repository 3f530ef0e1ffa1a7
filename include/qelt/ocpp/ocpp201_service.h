#pragma once
// The station as one OCPP 2.0.1 charge point. This build carries no OCPP 2.0.1 charge-point
// implementation yet: init() keeps the document, start() refuses, and the service never runs,
// so nothing reports a connection that does not exist.

#include <functional>

#include <nlohmann/json.hpp>

#include "qelt/protocol/i_protocol_service.h"
#include "qelt/protocol/protocol_types.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {

class Ocpp201Service {
public:
    using ConnectionStateCallback = std::function<void(protocol::ProtocolConnectionStatusE)>;

    Ocpp201Service() = default;
    Ocpp201Service(Ocpp201Service const&) = delete;
    Ocpp201Service& operator=(Ocpp201Service const&) = delete;

    // The merged OCPP document of the protocol adapter; replaces an earlier one.
    void init(nlohmann::json const& config);
    // False: there is no charge-point implementation to start.
    bool start();
    void stop();
    void destroy();
    bool running() const;
    protocol::ProtocolConnectionStatusE connectionStatus() const;
    void setConnectionStateCallback(ConnectionStateCallback callback);
    // The AuthorizeResultE values; 3 (NotSupported) while the service does not run.
    int authorizeIdTag(stl::String const& idTag, protocol::IProtocolService::IdTokenTypeE type);

private:
    mutable stl::Mutex m_lock{stl::String("Ocpp201Service")};
    bool m_initialized = false;
    ConnectionStateCallback m_callback;
};

} // namespace qelt
