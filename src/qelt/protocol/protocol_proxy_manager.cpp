#include "qelt/protocol/protocol_proxy_manager.h"

namespace qelt::protocol {

ProtocolProxyManager& ProtocolProxyManager::instance()
{
    static ProtocolProxyManager manager;
    return manager;
}

void ProtocolProxyManager::registerService(ProtocolTypeE type, IProtocolService* service)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (service == nullptr) {
        m_services.erase(type);
    } else {
        m_services[type] = service;
    }
}

void ProtocolProxyManager::unregisterService(ProtocolTypeE type) { registerService(type, nullptr); }

IProtocolService* ProtocolProxyManager::getService(ProtocolTypeE type) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto const it = m_services.find(type);
    return it == m_services.end() ? nullptr : it->second;
}

} // namespace qelt::protocol
