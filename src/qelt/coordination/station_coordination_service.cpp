#include "qelt/coordination/station_coordination_service.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <utility>

#include "log/logger.h"
#include "qelt/coordination/discovery/qelt_discovery_server.h"
#include "qelt/coordination/messages/message_signing.h"
#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/device/device_group_config.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/network/network_interface.h"
#include "stl/optional.h"
#include "stl/time.h"

namespace qelt::coordination {

using nlohmann::json;

namespace {

constexpr int64_t kAnnounceIntervalMs = 5000;
constexpr int64_t kHeartbeatIntervalMs = 5000;
constexpr int64_t kCleanupIntervalMs = 15000;
static_assert(StationCoordinationService::kRedialBackoffMaxMs <= kAnnounceIntervalMs,
              "a lost peer is redialled at least as often as the dialling passes dial");

int64_t monotonicMs()
{
    return stl::time::getUpTime().value();
}

int64_t utcMs()
{
    return stl::time::getUTCTimestamp().value();
}

StationRoleE roleOf(bool master)
{
    return master ? StationRoleE::MASTER : StationRoleE::SLAVE;
}

std::string text(stl::String const& value)
{
    return std::string(value.c_str(), value.length());
}

} // namespace

// The local websocket service as the transport.
class StationCoordinationService::WebsocketTransport : public CoordinationTransport {
public:
    explicit WebsocketTransport(ws::QELTWebsocketService& service) : m_service(service) {}
    void send(stl::String const& address, json const& message) override
    {
        m_service.sendCoordinationMessage(address, message);
    }
    void broadcast(json const& message) override { m_service.broadcastCoordinationMessage(message); }
    void broadcastToEnergyGroup(uint64_t group, json const& message) override
    {
        m_service.broadcastToEnergyGroup(group, message);
    }
    void broadcastToTopologicalGroup(uint64_t group, json const& message) override
    {
        m_service.broadcastToTopologicalGroup(group, message);
    }
    void connectToPeer(stl::String const& host, uint16_t port) override { m_service.connectToPeer(host, port); }
    uint16_t listenerPort() const override { return m_service.port(); }
    void closePeer(stl::String const& stationId, stl::String const& address) override
    {
        m_service.closePeerConnections(stationId, address);
    }

private:
    ws::QELTWebsocketService& m_service;
};

// Whether `address` (IPv4 text) is one of this machine's interface addresses; the addresses are
// looked up once per dialling pass, on first need.
bool isOwnAddress(stl::String const& address, stl::Optional<std::vector<network::NetworkAddress>>& own)
{
    if (!own.hasValue()) {
        std::vector<network::NetworkAddress> list;
        if (network::getLocalIPAddresses(list, network::IPVerE::IPv4) != stl::ErrorE::Ok) {
            list.clear();
        }
        own = std::move(list);
    }
    std::string const wanted = text(address);
    for (network::NetworkAddress const& local : *own) {
        if (std::string(local.getAsIPv4().ipStr()) == wanted) {
            return true;
        }
    }
    return false;
}

bool parseStaticPeer(stl::String const& entry, std::string& host, uint16_t& port)
{
    std::string const value = text(entry);
    if (value.empty()) {
        return false;
    }
    port = StationCoordinationService::kDefaultPort;
    std::size_t const colon = value.rfind(':');
    host = colon == std::string::npos ? value : value.substr(0, colon);
    if (colon != std::string::npos) {
        char const* digits = value.c_str() + colon + 1;
        char* end = nullptr;
        long long const number = std::strtoll(digits, &end, 10);
        if (end != digits && number > 0 && number < 65536) {
            port = static_cast<uint16_t>(number);
        }
    }
    // A bracketed IPv6 literal is dialled without its brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return !host.empty();
}

StationCoordinationService& StationCoordinationService::instance()
{
    static StationCoordinationService service;
    return service;
}

StationCoordinationService::StationCoordinationService() : Runnable(stl::String("Station-Coord")) {}

StationCoordinationService::~StationCoordinationService()
{
    stop();
}

void StationCoordinationService::setWebSocketService(ws::QELTWebsocketService* service)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_websocketTransport.reset();
    m_transport = nullptr;
    if (service != nullptr) {
        m_websocketTransport = stl::UniquePtr<CoordinationTransport>(stl::makeUnique<WebsocketTransport>(*service));
        m_transport = m_websocketTransport.get();
    }
    LOG_INFO("StationCoordinationService: WebSocket service connected");
}

void StationCoordinationService::setTransport(CoordinationTransport* transport)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_transport = transport;
}

void StationCoordinationService::setStationId(stl::String const& id)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_stationId = id;
}

void StationCoordinationService::initialize(DeviceGroupConfig const& config)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_topologicalGroupId = config.topological_group_id.get();
    m_energyGroupId = config.energy_group_id.get();
    m_isMaster = config.is_master.get();
    m_discoveryEnabled = config.discovery_enabled.get();
    LOG_INFO("StationCoordinationService initialized: master={}, discovery={}, topological_group={}, energy_group={}",
             m_isMaster, m_discoveryEnabled, m_topologicalGroupId, m_energyGroupId);
}

void StationCoordinationService::setStaticPeers(std::vector<stl::String> const& peers)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_staticPeers = peers;
    LOG_INFO("[SCS] setStaticPeers: received {} peer(s)", peers.size());
}

void StationCoordinationService::setAnnouncedPort(uint16_t port)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_announcedPort = port == 0 ? kDefaultPort : port;
}

void StationCoordinationService::updateConfig(DeviceGroupConfig const& config)
{
    bool const isRunning = running();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    bool const changed = m_topologicalGroupId != config.topological_group_id.get() ||
                         m_energyGroupId != config.energy_group_id.get() || m_isMaster != config.is_master.get() ||
                         m_discoveryEnabled != config.discovery_enabled.get();
    m_topologicalGroupId = config.topological_group_id.get();
    m_energyGroupId = config.energy_group_id.get();
    m_isMaster = config.is_master.get();
    m_discoveryEnabled = config.discovery_enabled.get();
    if (!changed) {
        return;
    }
    LOG_INFO("StationCoordinationService config updated: master={}, discovery={}", m_isMaster, m_discoveryEnabled);
    if (isRunning) {
        m_stations.clear();
        m_pendingChallenges.clear();
    }
}

#define QELT_COORD_SETTER(name, member, signature)                                                                     \
    void StationCoordinationService::name(stl::Function<signature> hook)                                             \
    {                                                                                                                  \
        stl::LockGuard<stl::Mutex> lock(m_mutex);                                                                      \
        member = std::move(hook);                                                                                      \
    }
QELT_COORD_SETTER(setStationDiscoveredCallback, m_onStationDiscovered, void(ConnectedStation const&))
QELT_COORD_SETTER(setStationLostCallback, m_onStationLost, void(stl::String const&))
QELT_COORD_SETTER(setCurrentAllocationCallback, m_onCurrentAllocation, void(CurrentAllocationMessage const&))
QELT_COORD_SETTER(setDisplayStateCallback, m_onDisplayState, void(DisplayStateUpdateMessage const&))
QELT_COORD_SETTER(setTopologicalSyncRequestCallback, m_onSyncRequest,
                  void(TopologicalSyncRequestMessage const&, stl::String const&))
QELT_COORD_SETTER(setTopologicalSyncDataCallback, m_onSyncData,
                  void(TopologicalSyncDataMessage const&, stl::String const&))
QELT_COORD_SETTER(setElectionBroadcastCallback, m_onElectionBroadcast, void(ElectionBroadcastMessage const&))
QELT_COORD_SETTER(setElectionConflictCallback, m_onElectionConflict, void(ElectionConflictMessage const&))
QELT_COORD_SETTER(setGroupSlaveStatusCallback, m_onSlaveStatus, void(GroupSlaveStatusMessage const&))
QELT_COORD_SETTER(setGroupPowerAllocationCallback, m_onPowerAllocation, void(GroupPowerAllocationMessage const&))
QELT_COORD_SETTER(setGroupConfigSyncCallback, m_onConfigSync, void(GroupConfigSyncMessage const&))
#undef QELT_COORD_SETTER

void StationCoordinationService::setSyncSessionManager(SyncSessionManager* manager)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_syncSessionManager = manager;
}

SyncSessionManager* StationCoordinationService::syncSessionManager()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_syncSessionManager;
}

bool StationCoordinationService::start()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (running()) {
        LOG_WARN("StationCoordinationService already running");
        return false;
    }
    if (!m_discoveryEnabled && m_staticPeers.empty()) {
        LOG_INFO("StationCoordinationService: discovery disabled and no static peers \u2014 not starting");
        return true;
    }
    LOG_INFO("Starting StationCoordinationService as {}", m_isMaster ? "MASTER" : "SLAVE");
    try {
        Runnable::start(&StationCoordinationService::worker, this);
    } catch (std::exception const& e) {
        LOG_ERROR("StationCoordinationService failed to start: {}", e.what());
        return false;
    }
    return true;
}

void StationCoordinationService::stop()
{
    try {
        if (running()) {
            LOG_INFO("Stopping StationCoordinationService");
            RunnableBase::stop();
        }
    } catch (...) {
        LOG_ERROR("StationCoordinationService stop error");
    }
}

void StationCoordinationService::worker(stl::RunnableBase::Params const* params, StationCoordinationService* self)
{
    self->workerInternal(params);
}

void StationCoordinationService::workerInternal(stl::RunnableBase::Params const* params)
{
    LOG_INFO("StationCoordinationService worker started");
    int64_t const started = monotonicMs();
    bool announcedOnce = false;
    int64_t lastAnnounce = 0;
    int64_t lastHeartbeat = started;
    int64_t lastCleanup = started;
    while (!params->stopRequested.load()) {
        try {
            int64_t const now = monotonicMs();
            if (!announcedOnce || now - lastAnnounce >= kAnnounceIntervalMs) {
                announceStation();
                dialDiscoveredPeers();
                dialStaticPeers();
                lastAnnounce = now;
                announcedOnce = true;
            }
            if (now - lastHeartbeat >= kHeartbeatIntervalMs) {
                sendHeartbeat();
                lastHeartbeat = now;
            }
            if (now - lastCleanup >= kCleanupIntervalMs) {
                cleanupExpiredStations();
                {
                    stl::LockGuard<stl::Mutex> lock(m_mutex);
                    evictExpiredNonces();
                }
                lastCleanup = now;
            }
            redialLostPeers();
        } catch (std::exception const& e) {
            LOG_ERROR("StationCoordinationService worker error: {}", e.what());
        }
        // Asleep until the next of its periodic steps or redials is due; a connection that ends
        // and a stop end the wait at once.
        int64_t next = std::min({lastAnnounce + kAnnounceIntervalMs, lastHeartbeat + kHeartbeatIntervalMs,
                                 lastCleanup + kCleanupIntervalMs});
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            int64_t const redial = nextRedialLocked();
            if (redial >= 0) {
                next = std::min(next, redial);
            }
        }
        params->sleepUntil(stl::time::Millis(std::max(next, monotonicMs() + 1)));
    }
    LOG_INFO("StationCoordinationService worker stopped");
}

json StationCoordinationService::signAndSerialize(CoordinationMessageBase const& message)
{
    json object = message.serialize();
    signMessage(m_authenticator, object);
    return object;
}

json StationCoordinationService::signAndSerializeMessage(CoordinationMessageBase const& message)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return signAndSerialize(message);
}

StationAnnounceMessage StationCoordinationService::buildAnnounceMessage()
{
    StationAnnounceMessage announce;
    announce.station_id = m_stationId;
    announce.role = roleOf(m_isMaster);
    announce.serial_number = m_stationId;
    announce.topological_group_id = m_topologicalGroupId;
    announce.energy_group_id = m_energyGroupId;
    announce.port = m_announcedPort;
    announce.timestamp = static_cast<uint64_t>(utcMs());
    return announce;
}

void StationCoordinationService::announceStation()
{
    json signedMessage;
    CoordinationTransport* transport = nullptr;
    stl::String id;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        transport = m_transport;
        id = m_stationId;
        if (transport == nullptr) {
            return;
        }
        signedMessage = signAndSerialize(buildAnnounceMessage());
    }
    transport->broadcast(signedMessage);
    LOG_DEBUG("StationCoordinationService: Announced station {}", id.c_str());
}

void StationCoordinationService::sendAnnounceTo(stl::String const& address)
{
    json signedMessage;
    CoordinationTransport* transport = nullptr;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        transport = m_transport;
        if (transport == nullptr) {
            return;
        }
        signedMessage = signAndSerialize(buildAnnounceMessage());
    }
    transport->send(address, signedMessage);
    LOG_DEBUG("StationCoordinationService: Sent direct announce to {}", address.c_str());
}

void StationCoordinationService::sendHeartbeat()
{
    json signedMessage;
    CoordinationTransport* transport = nullptr;
    uint64_t group = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        transport = m_transport;
        if (transport == nullptr) {
            return;
        }
        HeartbeatMessage heartbeat;
        heartbeat.station_id = m_stationId;
        heartbeat.topological_group_id = m_topologicalGroupId;
        heartbeat.energy_group_id = m_energyGroupId;
        heartbeat.role = roleOf(m_isMaster);
        heartbeat.timestamp = static_cast<uint64_t>(utcMs());
        group = m_energyGroupId;
        signedMessage = signAndSerialize(heartbeat);
    }
    transport->broadcastToEnergyGroup(group, signedMessage);
    LOG_DEBUG("StationCoordinationService: Sent heartbeat");
}

void StationCoordinationService::sendToStation(stl::String const& stationId, json const& message)
{
    auto const peer = m_stations.find(stationId);
    if (peer == m_stations.end()) {
        LOG_WARN("StationCoordinationService: Station {} not found", stationId.c_str());
        return;
    }
    if (m_transport != nullptr) {
        m_transport->send(peer->second.ip_address, message);
    }
}

bool StationCoordinationService::sendMessageToStation(stl::String const& address, std::string const& messageText)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (m_transport == nullptr) {
        LOG_ERROR("StationCoordinationService: No WebSocket service available");
        return false;
    }
    try {
        m_transport->send(address, json::parse(messageText));
        return true;
    } catch (std::exception const& e) {
        LOG_ERROR("StationCoordinationService: Failed to send message: {}", e.what());
        return false;
    }
}

void StationCoordinationService::broadcastToTopologicalGroup(json const& message)
{
    CoordinationTransport* transport = nullptr;
    uint64_t group = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        transport = m_transport;
        group = m_topologicalGroupId;
    }
    if (transport == nullptr) {
        return;
    }
    transport->broadcastToTopologicalGroup(group, message);
    LOG_DEBUG("StationCoordinationService: Broadcast message to topological group {}", group);
}

void StationCoordinationService::broadcastToEnergyGroup(json const& message)
{
    CoordinationTransport* transport = nullptr;
    uint64_t group = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        transport = m_transport;
        group = m_energyGroupId;
    }
    if (transport == nullptr) {
        return;
    }
    transport->broadcastToEnergyGroup(group, message);
    LOG_DEBUG("StationCoordinationService: Broadcast message to energy group {}", group);
}

void StationCoordinationService::broadcastDisplayStateUpdate(DisplayStateUpdateMessage const& message)
{
    CoordinationTransport* transport = nullptr;
    uint64_t group = 0;
    json signedMessage;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        transport = m_transport;
        group = m_topologicalGroupId;
        if (transport == nullptr) {
            return;
        }
        signedMessage = signAndSerialize(message);
    }
    transport->broadcastToTopologicalGroup(group, signedMessage);
    LOG_DEBUG("StationCoordinationService: Broadcast display state update to topological group {}", group);
}

void StationCoordinationService::dialStaticPeers()
{
    std::vector<stl::String> peers;
    CoordinationTransport* transport = nullptr;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        peers = m_staticPeers;
        transport = m_transport;
    }
    if (transport == nullptr) {
        return;
    }
    for (DialTarget const& target : staticDialTargets(peers)) {
        transport->connectToPeer(target.address, target.port);
    }
}

std::vector<StationCoordinationService::DialTarget>
StationCoordinationService::staticDialTargets(std::vector<stl::String> const& peers)
{
    std::vector<DialTarget> targets;
    for (stl::String const& entry : peers) {
        std::string host;
        uint16_t port = kDefaultPort;
        if (parseStaticPeer(entry, host, port)) {
            targets.push_back({entry, stl::String(), stl::String(host.c_str(), host.size()), port});
        }
    }
    return targets;
}

std::vector<StationCoordinationService::DialTarget>
StationCoordinationService::discoveredDialTargets(CoordinationTransport& transport)
{
    stl::String own;
    uint64_t energy = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        own = m_stationId;
        energy = m_energyGroupId;
    }
    std::vector<DialTarget> targets;
    std::map<stl::String, DiscoveryResult> const heard = QELTDiscoveryServer::instance().table();
    uint16_t const ownListener = transport.listenerPort();
    stl::Optional<std::vector<network::NetworkAddress>> ownAddresses;
    int64_t const nowUtc = utcMs();
    for (auto const& [key, station] : heard) {
        if (key == own || station.serialNumber == own) {
            continue;
        }
        if (nowUtc - stl::time::Millis(station.lastSeen).value() > QELTDiscoveryServer::kExpiryMs) {
            continue;
        }
        if (energy != 0 && station.energyGroupId != 0 && station.energyGroupId != energy) {
            continue;
        }
        stl::String const address(station.address.getAsIPv4().ipStr());
        if (address.length() == 0) {
            continue;
        }
        // Heard over loopback only: another station process on this machine (a development or
        // test set-up), not a station of the site.
        if (std::string(address.c_str()).rfind("127.", 0) == 0) {
            LOG_DEBUG("StationCoordinationService: Not dialing {} heard over loopback only", key.c_str());
            continue;
        }
        // The own listener under another serial number (a copied configuration, a packet looped
        // back from another interface of this machine): dialling it connects the station to itself.
        if (ownListener != 0 && station.websocketPort == ownListener && isOwnAddress(address, ownAddresses)) {
            LOG_DEBUG("StationCoordinationService: Not dialing {} at {}:{}, the own listener", key.c_str(),
                      address.c_str(), station.websocketPort);
            continue;
        }
        targets.push_back({key, station.serialNumber, address, station.websocketPort});
    }
    return targets;
}

void StationCoordinationService::dialDiscoveredPeers()
{
    CoordinationTransport* transport = nullptr;
    bool discovery = false;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        transport = m_transport;
        discovery = m_discoveryEnabled;
    }
    if (transport == nullptr || !discovery) {
        return;
    }
    int64_t const now = monotonicMs();
    for (DialTarget const& target : discoveredDialTargets(*transport)) {
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            auto const peer = m_stations.find(target.serialNumber);
            if (peer != m_stations.end() && !peer->second.isExpired(now, kPeerExpiryMs)) {
                continue;
            }
        }
        LOG_DEBUG("StationCoordinationService: Dialing discovered peer {} at {}:{}", target.key.c_str(),
                  target.address.c_str(), target.port);
        transport->connectToPeer(target.address, target.port);
    }
}

void StationCoordinationService::outboundConnectionOpened(stl::String const& address)
{
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        Redial& redial = m_redials[address];
        // Also called again for a connection open already, when the peer has not identified
        // itself on it yet: it keeps the time it opened.
        if (redial.openedAt < 0) {
            redial.openedAt = monotonicMs();
        }
        redial.dueAt = -1;
    }
    sendAnnounceTo(address);
}

void StationCoordinationService::outboundConnectionClosed(stl::String const& address)
{
    LOG_DEBUG("StationCoordinationService: Outbound coordination connection to {} closed", address.c_str());
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        int64_t const now = monotonicMs();
        Redial& redial = m_redials[address];
        if (redial.openedAt >= 0 && now - redial.openedAt >= kLastingConnectionMs) {
            redial.failures = 0;
            redial.dueAt = now;
        } else {
            // A dial that failed or a connection that ended at once: dialling again at once could
            // repeat it as fast as the peer answers.
            redial.failures = std::min<uint32_t>(redial.failures + 1, 16);
            int64_t const wait = kRedialBackoffMs << std::min<uint32_t>(redial.failures - 1, 8);
            redial.dueAt = now + std::min(wait, kRedialBackoffMaxMs);
        }
        redial.openedAt = -1;
    }
    wake();
}

int64_t StationCoordinationService::nextRedialLocked() const
{
    int64_t next = -1;
    for (auto const& entry : m_redials) {
        int64_t const due = entry.second.dueAt;
        if (due >= 0 && (next < 0 || due < next)) {
            next = due;
        }
    }
    return next;
}

void StationCoordinationService::redialLostPeers()
{
    std::vector<stl::String> due;
    std::vector<stl::String> staticPeers;
    CoordinationTransport* transport = nullptr;
    bool discovery = false;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        int64_t const now = monotonicMs();
        for (auto& [address, redial] : m_redials) {
            if (redial.dueAt >= 0 && redial.dueAt <= now) {
                redial.dueAt = -1;
                due.push_back(address);
            }
        }
        transport = m_transport;
        discovery = m_discoveryEnabled;
        staticPeers = m_staticPeers;
    }
    if (due.empty() || transport == nullptr) {
        return;
    }
    std::vector<DialTarget> targets = staticDialTargets(staticPeers);
    if (discovery) {
        std::vector<DialTarget> const discovered = discoveredDialTargets(*transport);
        targets.insert(targets.end(), discovered.begin(), discovered.end());
    }
    for (stl::String const& address : due) {
        auto const target = std::find_if(targets.begin(), targets.end(),
                                         [&address](DialTarget const& t) { return t.address == address; });
        if (target != targets.end()) {
            LOG_DEBUG("StationCoordinationService: Dialing lost peer {} again at {}:{}", target->key.c_str(),
                      address.c_str(), target->port);
            transport->connectToPeer(address, target->port);
            continue;
        }
        // No longer announcing itself: the dialling passes take it up if it comes back. Forgotten
        // only while nothing else happened to it since it fell due.
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const entry = m_redials.find(address);
        if (entry != m_redials.end() && entry->second.openedAt < 0 && entry->second.dueAt < 0) {
            m_redials.erase(entry);
        }
    }
}

void StationCoordinationService::cleanupExpiredStations()
{
    std::vector<stl::String> lost;
    std::vector<stl::String> lostAt; // the connection each lost peer was last heard on
    stl::Function<void(stl::String const&)> hook;
    CoordinationTransport* transport = nullptr;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        int64_t const now = monotonicMs();
        for (auto it = m_stations.begin(); it != m_stations.end();) {
            if (!it->second.isExpired(now, kPeerExpiryMs)) {
                ++it;
                continue;
            }
            LOG_WARN("StationCoordinationService: Station {} expired, removing", it->first.c_str());
            m_pendingChallenges.erase(it->first);
            lost.push_back(it->first);
            lostAt.push_back(it->second.ip_address);
            it = m_stations.erase(it);
        }
        hook = m_onStationLost;
        transport = m_transport;
    }
    // A connection that carried nothing from the peer for the whole expiry is of no use, and one
    // TCP keeps in retransmission back-off would hide the peer for long after the link is back:
    // the next dialling pass connects afresh.
    if (transport != nullptr) {
        for (std::size_t i = 0; i < lost.size(); ++i) {
            transport->closePeer(lost[i], lostAt[i]);
        }
    }
    if (hook) {
        for (stl::String const& id : lost) {
            hook(id);
        }
    }
}

void StationCoordinationService::evictExpiredNonces()
{
    int64_t const now = monotonicMs();
    for (auto it = m_nonces.begin(); it != m_nonces.end();) {
        it = it->second < now && now - it->second > kNonceExpiryMs ? m_nonces.erase(it) : std::next(it);
    }
}

json StationCoordinationService::getStatus()
{
    bool const isRunning = running();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    json stations = json::array();
    int64_t const now = monotonicMs();
    for (auto const& [id, peer] : m_stations) {
        if (peer.isExpired(now, kPeerExpiryMs)) {
            continue;
        }
        stations.push_back({{"station_id", text(peer.station_id)},
                            {"serial_number", text(peer.serial_number)},
                            {"ip_address", text(peer.ip_address)},
                            {"port", peer.port},
                            {"role", static_cast<int>(peer.role)},
                            {"authenticated", peer.authenticated}});
    }
    return json{{"running", isRunning},
                {"is_master", m_isMaster},
                {"discovery_enabled", m_discoveryEnabled},
                {"station_id", text(m_stationId)},
                {"topological_group_id", m_topologicalGroupId},
                {"energy_group_id", m_energyGroupId},
                {"has_auth_key", m_authenticator.hasPublicKey()},
                {"connected_stations", stations}};
}

std::vector<ConnectedStation> StationCoordinationService::getConnectedStationsVector()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    std::vector<ConnectedStation> out;
    int64_t const now = monotonicMs();
    for (auto const& entry : m_stations) {
        if (!entry.second.isExpired(now, kPeerExpiryMs)) {
            out.push_back(entry.second);
        }
    }
    return out;
}

} // namespace qelt::coordination
