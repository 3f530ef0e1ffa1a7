#include "qelt/protocol/protocol_proxy_manager.h"

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/config_safe_get.h"
#include "qelt/cp/cp_enums.h"
#include "qelt/cp/general_cp_manager.h"

namespace qelt::protocol {

namespace {

using cp::common::AuthorizedByE;

nlohmann::json protocolsSection()
{
    nlohmann::json section = ConfigManager::instance().getSection(stl::String("protocols"));
    return section.is_null() ? nlohmann::json::object() : section;
}

// The authorization source a protocol grants under; Unknown grants none.
AuthorizedByE sourceOf(ProtocolTypeE type)
{
    switch (type) {
    case ProtocolTypeE::CloudStream: return AuthorizedByE::Remote;
    case ProtocolTypeE::Ocpp16:
    case ProtocolTypeE::Ocpp201: return AuthorizedByE::OCPP;
    case ProtocolTypeE::ModbusTcp: return AuthorizedByE::ModbusTCP;
    case ProtocolTypeE::Mqtt: return AuthorizedByE::MQTT;
    }
    return AuthorizedByE::Unknown;
}

void withdrawAuthorizations(ProtocolTypeE type)
{
    AuthorizedByE const source = sourceOf(type);
    if (source != AuthorizedByE::Unknown) {
        cp::GeneralCPManager::instance().deauthorizeBySource(source);
    }
}

bool isOcpp(ProtocolTypeE type) { return type == ProtocolTypeE::Ocpp16 || type == ProtocolTypeE::Ocpp201; }

} // namespace

ProtocolProxyManager& ProtocolProxyManager::instance()
{
    static ProtocolProxyManager manager;
    return manager;
}

ProtocolProxyManager::~ProtocolProxyManager()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_services.clear();
}

void ProtocolProxyManager::registerService(stl::UniquePtr<IProtocolService> service)
{
    if (!service) {
        return;
    }
    stl::UniquePtr<IProtocolService> replaced;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        LOG_INFO("ProtocolProxyManager: registering service '{}'", service->name());
        ProtocolTypeE const type = service->type();
        replaced = std::move(m_services[type]);
        m_services[type] = std::move(service);
    }
    // the replaced service's destructor runs without the map lock
}

IProtocolService* ProtocolProxyManager::getService(ProtocolTypeE type) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto const it = m_services.find(type);
    return it == m_services.end() ? nullptr : it->second.get();
}

std::vector<IProtocolService*> ProtocolProxyManager::servicesInOrder() const
{
    std::vector<IProtocolService*> services;
    stl::LockGuard<stl::Mutex> lock(m_lock);
    services.reserve(m_services.size());
    for (auto const& entry : m_services) {
        services.push_back(entry.second.get());
    }
    return services;
}

std::vector<ProtocolTypeE> ProtocolProxyManager::registeredTypes() const
{
    std::vector<ProtocolTypeE> types;
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (auto const& entry : m_services) {
        types.push_back(entry.first);
    }
    return types;
}

bool ProtocolProxyManager::isEnabled(IProtocolService const& service, nlohmann::json const& protocols)
{
    if (!protocols.is_object()) {
        return false;
    }
    ProtocolTypeE const type = service.type();
    char const* const key = isOcpp(type) ? "ocpp" : service.name();
    auto const it = protocols.find(key);
    if (it == protocols.end() || !config::safeGetBool(*it, "enabled", false)) {
        return false;
    }
    if (isOcpp(type)) {
        stl::String const version = config::safeGetString(*it, "version", stl::String("1.6"));
        // The texts the service itself starts with: "1.6", or "2.0.1" and its alias "2.0".
        if (type == ProtocolTypeE::Ocpp16) {
            return version == "1.6";
        }
        return version == "2.0.1" || version == "2.0";
    }
    return true;
}

void ProtocolProxyManager::startAll()
{
    nlohmann::json const protocols = protocolsSection();
    stl::LockGuard<stl::Mutex> lifecycle(m_lifecycleLock);
    for (IProtocolService* service : servicesInOrder()) {
        if (service->running()) {
            continue;
        }
        // The cloud stream connection is the station's own link and does not follow a switch here.
        if (service->type() != ProtocolTypeE::CloudStream && !isEnabled(*service, protocols)) {
            LOG_DEBUG("ProtocolProxyManager: '{}' not enabled, skipping", service->name());
            continue;
        }
        LOG_INFO("ProtocolProxyManager: starting '{}'", service->name());
        try {
            if (service->start()) {
                LOG_INFO("ProtocolProxyManager: '{}' started", service->name());
            } else if (!service->configured()) {
                // Nothing to connect to is the intended state of a station not given one.
                LOG_INFO("ProtocolProxyManager: '{}' not started: not configured", service->name());
            } else {
                LOG_WARN("ProtocolProxyManager: '{}' failed to start", service->name());
            }
        } catch (std::exception const& e) {
            LOG_ERROR("ProtocolProxyManager: '{}' threw exception during start: {}", service->name(), e.what());
        } catch (...) {
            LOG_ERROR("ProtocolProxyManager: '{}' threw unknown exception during start", service->name());
        }
    }
}

void ProtocolProxyManager::stopAll()
{
    stl::LockGuard<stl::Mutex> lifecycle(m_lifecycleLock);
    for (IProtocolService* service : servicesInOrder()) {
        if (!service->running()) {
            continue;
        }
        LOG_INFO("ProtocolProxyManager: stopping '{}'", service->name());
        try {
            service->stop();
            LOG_INFO("ProtocolProxyManager: '{}' stopped", service->name());
        } catch (std::exception const& e) {
            LOG_WARN("ProtocolProxyManager: '{}' threw exception during stop: {}", service->name(), e.what());
        } catch (...) {
            LOG_WARN("ProtocolProxyManager: '{}' threw unknown exception during stop", service->name());
        }
    }
}

bool ProtocolProxyManager::startService(ProtocolTypeE type)
{
    stl::LockGuard<stl::Mutex> lifecycle(m_lifecycleLock);
    IProtocolService* const service = getService(type);
    if (service == nullptr) {
        LOG_WARN("ProtocolProxyManager: service type {} not registered", static_cast<uint32_t>(type));
        return false;
    }
    if (service->running()) {
        return true;
    }
    if (isOcpp(type)) {
        // Both OCPP versions drive the same connectors: only one may run.
        IProtocolService* const other =
            getService(type == ProtocolTypeE::Ocpp16 ? ProtocolTypeE::Ocpp201 : ProtocolTypeE::Ocpp16);
        if (other != nullptr && other->running()) {
            LOG_WARN("ProtocolProxyManager: destroying {} \u2014 cannot run concurrently with {}", other->name(),
                     service->name());
            // Sessions the outgoing version authorized must not outlive it.
            withdrawAuthorizations(other->type());
            try {
                other->destroy();
            } catch (...) {
            }
        }
    }
    try {
        service->stop();
    } catch (...) {
    }
    try {
        return service->start();
    } catch (std::exception const& e) {
        LOG_ERROR("ProtocolProxyManager: '{}' start threw: {}", service->name(), e.what());
    } catch (...) {
        LOG_ERROR("ProtocolProxyManager: '{}' start threw unknown exception", service->name());
    }
    return false;
}

bool ProtocolProxyManager::stopService(ProtocolTypeE type)
{
    stl::LockGuard<stl::Mutex> lifecycle(m_lifecycleLock);
    IProtocolService* const service = getService(type);
    if (service == nullptr) {
        return false;
    }
    if (service->running()) {
        withdrawAuthorizations(type);
        service->stop();
    }
    return true;
}

bool ProtocolProxyManager::applyConfig(ProtocolTypeE type, nlohmann::json const& config)
{
    // A restart inside applyConfig counts as a start: serialised with the others.
    stl::LockGuard<stl::Mutex> lifecycle(m_lifecycleLock);
    IProtocolService* const service = getService(type);
    return service != nullptr && service->applyConfig(config);
}

bool ProtocolProxyManager::withServiceConst(ProtocolTypeE type,
                                            std::function<void(IProtocolService const&)> const& fn) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto const it = m_services.find(type);
    if (it == m_services.end()) {
        return false;
    }
    fn(*it->second);
    return true;
}

nlohmann::json ProtocolProxyManager::testConnection(ProtocolTypeE type, stl::String const& serverUrl,
                                                    stl::String const& stationId, unsigned int timeoutMs) const
{
    IProtocolService* const service = getService(type);
    if (service == nullptr) {
        return {{"success", false}, {"message", "Protocol service not registered"}};
    }
    return service->testConnection(serverUrl, stationId, timeoutMs);
}

nlohmann::json ProtocolProxyManager::getStatus() const
{
    nlohmann::json const protocols = protocolsSection();
    nlohmann::json list = nlohmann::json::array();
    for (IProtocolService* service : servicesInOrder()) {
        // the cloud stream entry reports its own switch, although startAll does not read it
        bool const enabled = isEnabled(*service, protocols);
        stl::String const error = service->lastError();
        list.push_back({
            {"type", service->name()},
            {"running", service->running()},
            {"enabled", enabled},
            {"connection_status", protocolConnectionStatusToString(service->connectionStatus())},
            {"last_error", std::string(error.c_str(), error.length())},
            {"uptime_sec", service->uptimeSec()},
        });
    }
    return {{"protocols", list}};
}

} // namespace qelt::protocol
