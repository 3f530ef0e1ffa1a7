#pragma once
// Registry of the station's running protocol services, one per protocol type.
//
//     ProtocolProxyManager::instance().registerService(ProtocolTypeE::OCPP16, &service);  // service start
//     IProtocolService* ocpp = ProtocolProxyManager::instance().getService(ProtocolTypeE::OCPP16);
//     ProtocolProxyManager::instance().unregisterService(ProtocolTypeE::OCPP16);          // before it goes
//
// The registry does not own the services: a service unregisters itself before it is destroyed.

#include <cstdint>
#include <map>

#include "qelt/protocol/i_protocol_service.h"
#include "stl/mutex.h"

namespace qelt::protocol {

enum class ProtocolTypeE : uint32_t {
    OCPP16 = 1,
    OCPP201 = 2,
};

class ProtocolProxyManager {
public:
    static ProtocolProxyManager& instance();

    ProtocolProxyManager(ProtocolProxyManager const&) = delete;
    ProtocolProxyManager& operator=(ProtocolProxyManager const&) = delete;

    // Replaces a service registered for the same type; null unregisters.
    void registerService(ProtocolTypeE type, IProtocolService* service);
    void unregisterService(ProtocolTypeE type);
    // The registered service, or null.
    IProtocolService* getService(ProtocolTypeE type) const;

private:
    ProtocolProxyManager() = default;

    mutable stl::Mutex m_lock{stl::String("ProtocolProxyManager")};
    std::map<ProtocolTypeE, IProtocolService*> m_services; // not owned
};

} // namespace qelt::protocol
