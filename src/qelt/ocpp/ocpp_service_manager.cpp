#include "qelt/ocpp/ocpp_service_manager.h"

#include <cstring>

namespace qelt {

namespace protocol {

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

} // namespace protocol

OcppServiceManager& OcppServiceManager::instance()
{
    static OcppServiceManager manager;
    return manager;
}

void OcppServiceManager::setStatusSource(ServiceE service, StatusSource source)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    (service == ServiceE::Ocpp201 ? m_ocpp201 : m_ocpp16) = std::move(source);
}

protocol::ProtocolConnectionStatusE OcppServiceManager::connectionStatus(stl::String const& version)
{
    bool const v201 = std::strcmp(version.c_str(), "2.1") == 0 || std::strcmp(version.c_str(), "2.0.1") == 0;
    OcppServiceManager& self = instance();
    StatusSource source;
    {
        stl::LockGuard<stl::Mutex> lock(self.m_lock);
        source = v201 ? self.m_ocpp201 : self.m_ocpp16;
    }
    if (!source) {
        return protocol::ProtocolConnectionStatusE::Disconnected;
    }
    uint32_t const value = static_cast<uint32_t>(source());
    if (value < 1 || value > 4) {
        return protocol::ProtocolConnectionStatusE::Disconnected;
    }
    return static_cast<protocol::ProtocolConnectionStatusE>(value);
}

} // namespace qelt
