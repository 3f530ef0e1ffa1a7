#pragma once
// The station as one OCPP 1.6 charge point. This build carries no OCPP 1.6 charge-point
// implementation yet: init() keeps the document, start() refuses, and the service never runs,
// so nothing reports a connection that does not exist.

#include <functional>

#include <nlohmann/json.hpp>

#include "qelt/protocol/i_protocol_service.h"
#include "qelt/protocol/protocol_types.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {

class Ocpp16Service {
public:
    using ConnectionStateCallback = std::function<void(protocol::ProtocolConnectionStatusE)>;

    Ocpp16Service() = default;
    Ocpp16Service(Ocpp16Service const&) = delete;
    Ocpp16Service& operator=(Ocpp16Service const&) = delete;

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
    int authorizeIdTag(stl::String const& idTag);

private:
    mutable stl::Mutex m_lock{stl::String("Ocpp16Service")};
    bool m_initialized = false;
    ConnectionStateCallback m_callback;
};

} // namespace qelt
