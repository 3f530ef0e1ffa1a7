#pragma once
// Registry of the station's protocol services, one per protocol type, owned for the life of the
// process. The station registers them at boot, starts the enabled ones with startAll and stops
// them with stopAll at shutdown; the HTTP API drives them one by one.
//
//     ProtocolProxyManager::instance().registerService(stl::makeUnique<Ocpp16ProtocolService>());
//     ProtocolProxyManager::instance().startAll();
//     IProtocolService* ocpp = ProtocolProxyManager::instance().getService(ProtocolTypeE::Ocpp16);
//
// Two locks: the lifecycle lock serialises every start, stop and restart (so one service is never
// started twice at once, and the OCPP hand-over is atomic against another start); the map lock
// guards only lookups. Services are called with the map lock released, so a service may call back
// into the registry's readers (getService, getStatus, registeredTypes, testConnection) from its
// start, stop or status operations. A service must not start or stop services from within its own
// start or stop (the lifecycle lock is not recursive). Lock order: lifecycle, then map.
// Services are replaced only during boot; a pointer from getService stays valid afterwards.

#include <functional>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/protocol/i_protocol_service.h"
#include "qelt/protocol/protocol_types.h"
#include "stl/memory.h"
#include "stl/mutex.h"

namespace qelt::protocol {

class ProtocolProxyManager {
public:
    static ProtocolProxyManager& instance();

    ProtocolProxyManager(ProtocolProxyManager const&) = delete;
    ProtocolProxyManager& operator=(ProtocolProxyManager const&) = delete;
    ~ProtocolProxyManager();

    // Stores the service under its type(); a service already there is destroyed (not stopped).
    void registerService(stl::UniquePtr<IProtocolService> service);
    // Non-owning; null when the type is not registered.
    IProtocolService* getService(ProtocolTypeE type) const;

    // Starts every enabled service that is not running (the cloud stream one always); failures
    // are only logged.
    void startAll();
    // Stops every running service; authorizations stay.
    void stopAll();
    // Starts one service whatever the configuration says; the other OCPP version is withdrawn
    // first. False when not registered or the start failed.
    bool startService(ProtocolTypeE type);
    // Withdraws the authorizations the protocol granted, then stops it. False when not registered.
    bool stopService(ProtocolTypeE type);
    bool applyConfig(ProtocolTypeE type, nlohmann::json const& config);
    // Calls `fn` with the service under the map lock: `fn` must not call into the registry.
    bool withServiceConst(ProtocolTypeE type, std::function<void(IProtocolService const&)> const& fn) const;
    nlohmann::json testConnection(ProtocolTypeE type, stl::String const& serverUrl, stl::String const& stationId,
                                  unsigned int timeoutMs) const;
    // {"protocols": [{"type", "running", "enabled", "connection_status", "last_error", "uptime_sec"}...]}
    nlohmann::json getStatus() const;
    std::vector<ProtocolTypeE> registeredTypes() const;

    // The enable rule over a copy of the "protocols" section.
    static bool isEnabled(IProtocolService const& service, nlohmann::json const& protocols);

private:
    ProtocolProxyManager() = default;

    std::vector<IProtocolService*> servicesInOrder() const;

    stl::Mutex m_lifecycleLock{stl::String("ProtocolProxyManager.lifecycle")};
    mutable stl::Mutex m_lock{stl::String("ProtocolProxyManager")};
    std::map<ProtocolTypeE, stl::UniquePtr<IProtocolService>> m_services;
};

} // namespace qelt::protocol
