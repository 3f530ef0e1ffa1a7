#include "qelt/ocpp/ocpp_service_manager.h"

#include "qelt/protocol/protocol_proxy_manager.h"

namespace qelt {

protocol::ProtocolTypeE OcppServiceManager::typeFor(stl::String const& version)
{
    return version == "2.1" || version == "2.0.1" || version == "2.0" ? protocol::ProtocolTypeE::Ocpp201
                                                                      : protocol::ProtocolTypeE::Ocpp16;
}

bool OcppServiceManager::running(stl::String const& version)
{
    protocol::IProtocolService* const service = protocol::ProtocolProxyManager::instance().getService(typeFor(version));
    return service != nullptr && service->running();
}

protocol::ProtocolConnectionStatusE OcppServiceManager::connectionStatus(stl::String const& version)
{
    protocol::IProtocolService* const service = protocol::ProtocolProxyManager::instance().getService(typeFor(version));
    if (service == nullptr) {
        return protocol::ProtocolConnectionStatusE::Disconnected;
    }
    auto const value = static_cast<uint32_t>(service->connectionStatus());
    if (value < 1 || value > 4) {
        return protocol::ProtocolConnectionStatusE::Disconnected;
    }
    return static_cast<protocol::ProtocolConnectionStatusE>(value);
}

} // namespace qelt
