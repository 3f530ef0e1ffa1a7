#pragma once
// Where the station asks how its OCPP connection is. Each OCPP service hands in the callable
// that reports its connection state when it is registered, and takes it back when it goes.

#include "qelt/protocol/protocol_types.h"
#include "stl/function.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {

class OcppServiceManager {
public:
    enum class ServiceE { Ocpp16, Ocpp201 };
    using StatusSource = stl::Function<protocol::ProtocolConnectionStatusE()>;

    static OcppServiceManager& instance();

    OcppServiceManager(OcppServiceManager const&) = delete;
    OcppServiceManager& operator=(OcppServiceManager const&) = delete;

    // An empty source unregisters the service.
    void setStatusSource(ServiceE service, StatusSource source);
    // "2.1" or "2.0.1" ask the OCPP 2.0.1 service, any other text the OCPP 1.6 one. Disconnected
    // when that service is not registered or reports a state outside Connecting..Error. The
    // source is called without the manager's lock.
    static protocol::ProtocolConnectionStatusE connectionStatus(stl::String const& version);

private:
    OcppServiceManager() = default;

    stl::Mutex m_lock{stl::String("OcppServiceManager")};
    StatusSource m_ocpp16;
    StatusSource m_ocpp201;
};

} // namespace qelt
