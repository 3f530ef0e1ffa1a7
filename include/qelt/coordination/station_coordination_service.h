#pragma once
// The hub of multi-station coordination: the station's identity and groups, the table of peer
// stations it hears from, the "Station-Coord" worker (announce, dialling and heartbeat every 5 s,
// expiry of silent peers and old nonces every 15 s), signing and sending for the other managers,
// and the acceptance and dispatch of every inbound coordination message.
//
// Local intervals (peer and nonce expiry, the worker's marks) run on the monotonic clock; only the
// age of a message compares its wall-clock timestamp with the UTC clock. Lock order: the service
// lock, then the authenticator's. The lock is released before an inbound message is handed to a
// hook, so a hook may sign and send through the service.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/display_sync_messages.h"
#include "qelt/coordination/messages/group_limit_messages.h"
#include "qelt/coordination/messages/station_messages.h"
#include "qelt/coordination/messages/topological_sync_messages.h"
#include "qelt/coordination/pq_authenticator.h"
#include "qelt/rate_limited_log.h"
#include "stl/function.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/runnable.h"
#include "stl/string.h"

namespace qelt {
class DeviceGroupConfig;
namespace ws {
class QELTWebsocketService;
}
} // namespace qelt

namespace qelt::coordination {

class SyncSessionManager;

// Where coordination messages go: the local websocket service, or a stand-in for it.
class CoordinationTransport {
public:
    virtual ~CoordinationTransport() = default;
    virtual void send(stl::String const& address, nlohmann::json const& message) = 0;
    virtual void broadcast(nlohmann::json const& message) = 0;
    virtual void broadcastToEnergyGroup(uint64_t group, nlohmann::json const& message) = 0;
    virtual void broadcastToTopologicalGroup(uint64_t group, nlohmann::json const& message) = 0;
    virtual void connectToPeer(stl::String const& host, uint16_t port) = 0;
    // The port this station takes peers on; 0 when unknown.
    virtual uint16_t listenerPort() const { return 0; }
    // Ends every connection to a peer that expired: the station `stationId`, last heard on the
    // connection `address`.
    virtual void closePeer(stl::String const& /*stationId*/, stl::String const& /*address*/) {}
};

// One peer station as its announces describe it.
struct ConnectedStation {
    // More than `ms` since the peer was last heard, by the monotonic clock.
    bool isExpired(int64_t nowMs, int64_t ms) const { return nowMs - last_seen > ms; }

    stl::String station_id;
    stl::String serial_number;
    stl::String ip_address; // the connection the announce came on
    uint16_t port = 25433;
    StationRoleE role = StationRoleE::SLAVE;
    uint64_t topological_group_id = 0;
    uint64_t energy_group_id = 0;
    bool authenticated = false;
    int64_t last_seen = 0; // monotonic [ms]
    CurrentStatusReportMessage last_status;
};

// A static peer entry as host and port: split at the last ":", the port the leading digits after
// it (25433 when absent, 0, beyond 65535 or unreadable); false for an empty host.
bool parseStaticPeer(stl::String const& entry, std::string& host, uint16_t& port);

class StationCoordinationService
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, StationCoordinationService*),
                           StationCoordinationService*> {
public:
    static constexpr int64_t kPeerExpiryMs = 30000;
    static constexpr int64_t kNonceExpiryMs = 60000;
    static constexpr int64_t kMaxMessageAgeMs = 30000;
    static constexpr int64_t kMaxMessageLeadMs = 30000; // a timestamp further ahead is refused
    static constexpr uint16_t kDefaultPort = 25433;
    // A dialled connection that ends is dialled again at once when it was open for this long;
    // one that ended sooner, and a dial that failed, count as failed dials [ms].
    static constexpr int64_t kLastingConnectionMs = 5000;
    // Wait before the redial after the first failed dial in a row, doubled with each further one
    // up to the announce interval, so a lost peer is never dialled less often than by the
    // worker's own passes [ms].
    static constexpr int64_t kRedialBackoffMs = 1000;
    static constexpr int64_t kRedialBackoffMaxMs = 5000;

    static StationCoordinationService& instance();

    StationCoordinationService();
    ~StationCoordinationService() override;

    // Set-up; each takes the service lock.
    void setWebSocketService(ws::QELTWebsocketService* service);
    void setTransport(CoordinationTransport* transport); // not owned; null: none
    void setStationId(stl::String const& id);
    void initialize(DeviceGroupConfig const& config);
    void setStaticPeers(std::vector<stl::String> const& peers);
    void updateConfig(DeviceGroupConfig const& config);
    // The port peers dial this station at, announced in STATION_ANNOUNCE.
    void setAnnouncedPort(uint16_t port);

    void setStationDiscoveredCallback(stl::Function<void(ConnectedStation const&)> hook);
    void setStationLostCallback(stl::Function<void(stl::String const&)> hook);
    void setCurrentAllocationCallback(stl::Function<void(CurrentAllocationMessage const&)> hook);
    void setDisplayStateCallback(stl::Function<void(DisplayStateUpdateMessage const&)> hook);
    void setTopologicalSyncRequestCallback(
        stl::Function<void(TopologicalSyncRequestMessage const&, stl::String const&)> hook);
    void setTopologicalSyncDataCallback(stl::Function<void(TopologicalSyncDataMessage const&, stl::String const&)> hook);
    void setElectionBroadcastCallback(stl::Function<void(ElectionBroadcastMessage const&)> hook);
    void setElectionConflictCallback(stl::Function<void(ElectionConflictMessage const&)> hook);
    void setGroupSlaveStatusCallback(stl::Function<void(GroupSlaveStatusMessage const&)> hook);
    void setGroupPowerAllocationCallback(stl::Function<void(GroupPowerAllocationMessage const&)> hook);
    void setGroupConfigSyncCallback(stl::Function<void(GroupConfigSyncMessage const&)> hook);
    // Receives the SYNC_* messages; not owned, null: none (such messages are then dropped).
    void setSyncSessionManager(SyncSessionManager* manager);
    SyncSessionManager* syncSessionManager();

    // True also when nothing is to run (discovery off, no static peers): the worker then stays off.
    bool start();
    void stop();

    nlohmann::json getStatus();
    std::vector<ConnectedStation> getConnectedStationsVector();

    // The message's JSON with a fresh "nonce" and its "signature" (empty without a private key).
    nlohmann::json signAndSerialize(CoordinationMessageBase const& message);
    nlohmann::json signAndSerializeMessage(CoordinationMessageBase const& message);
    // The caller holds the service lock; `message` is signed already.
    void sendToStation(stl::String const& stationId, nlohmann::json const& message);
    bool sendMessageToStation(stl::String const& address, std::string const& text);
    void broadcastToTopologicalGroup(nlohmann::json const& message);
    // To the connected stations of the own energy group; `message` is signed already.
    void broadcastToEnergyGroup(nlohmann::json const& message);
    void broadcastDisplayStateUpdate(DisplayStateUpdateMessage const& message);
    void announceStation();
    void sendAnnounceTo(stl::String const& address);
    void sendHeartbeat();

    // The transport's word on the connections this station dialled (the websocket service's I/O
    // thread): an opened one is told this station's announce at once; one that ended, or a dial
    // that failed, is dialled again by the worker while its peer still announces itself (heard by
    // discovery within its expiry, or a static peer): at once after a lasting connection, else
    // after the back-off. Without it a peer still fresh in the table would be dialled only once it
    // expired, so a link that flaps would silence it for more than the failover time.
    void outboundConnectionOpened(stl::String const& address);
    void outboundConnectionClosed(stl::String const& address);

    // The entry of every inbound coordination message with the address of its connection; true
    // when the message was accepted (for an announce: when it named a peer of this station).
    bool handleMessage(nlohmann::json const& message, stl::String const& address);

    // Worker steps, open for tests.
    void dialStaticPeers();
    void dialDiscoveredPeers();
    void redialLostPeers(); // the dialled peers whose redial is due
    void cleanupExpiredStations();
    void evictExpiredNonces(); // the caller holds the service lock

    PQAuthenticator& authenticator() { return m_authenticator; }
    stl::Mutex& mutex() { return m_mutex; }

private:
    class WebsocketTransport;

    static void worker(stl::RunnableBase::Params const* params, StationCoordinationService* self);
    void workerInternal(stl::RunnableBase::Params const* params);

    // Signature and replay check of a message from `source` (for the refusal lines); service lock held.
    bool verifyIncomingMessage(nlohmann::json const& message, stl::String const& source);
    StationAnnounceMessage buildAnnounceMessage(); // service lock held
    void initiateAuthentication(stl::String const& stationId); // service lock held
    bool dispatch(nlohmann::json const& message, stl::String const& address);

    // A station of the discovery table this station may dial, with where it takes peers.
    struct DialTarget {
        stl::String key;          // its key in the discovery table
        stl::String serialNumber; // the station id it announces
        stl::String address;      // IPv4 text
        uint16_t port = kDefaultPort;
    };
    // The discovered stations heard within the discovery expiry, of a compatible energy group,
    // not this station nor its own listener, not heard over loopback only.
    std::vector<DialTarget> discoveredDialTargets(CoordinationTransport& transport);
    // The static peer entries that parse, keyed by their entry text.
    static std::vector<DialTarget> staticDialTargets(std::vector<stl::String> const& peers);
    // The earliest redial due, monotonic [ms]; -1 when none is. Service lock held.
    int64_t nextRedialLocked() const;

    bool handleStationAnnounce(nlohmann::json const& message, stl::String const& address);
    void handleAuthChallenge(nlohmann::json const& message, stl::String const& address);
    void handleAuthResponse(nlohmann::json const& message);
    void handleHeartbeat(nlohmann::json const& message);
    void handleCurrentStatusReport(nlohmann::json const& message);
    void handleCurrentAllocation(nlohmann::json const& message);
    void handleDisplayStateUpdate(nlohmann::json const& message);
    void handleTopologicalSyncRequest(nlohmann::json const& message);
    void handleTopologicalSyncData(nlohmann::json const& message);
    void handleSyncSessionMessage(MessageTypeE type, nlohmann::json const& message, stl::String const& address);
    // Messages 20 to 24: parsed, kept to the own energy group, logged and handed to their hook.
    template <typename Parsed, typename Hook, typename Log>
    void deliverGroupMessage(nlohmann::json const& message, Hook const& hookMember, Log const& log);
    void handleElectionBroadcast(nlohmann::json const& message);
    void handleElectionConflict(nlohmann::json const& message);
    void handleGroupSlaveStatus(nlohmann::json const& message);
    void handleGroupPowerAllocation(nlohmann::json const& message);
    void handleGroupConfigSync(nlohmann::json const& message);

    stl::Mutex m_mutex{stl::String("StationCoordinationService")};
    stl::String m_stationId;
    std::vector<stl::String> m_staticPeers;
    uint64_t m_topologicalGroupId = 0;
    uint64_t m_energyGroupId = 0;
    bool m_isMaster = false;
    bool m_discoveryEnabled = true;
    uint16_t m_announcedPort = kDefaultPort;
    PQAuthenticator m_authenticator;
    std::map<stl::String, stl::String> m_pendingChallenges;
    std::map<std::string, int64_t> m_nonces; // nonce -> accepted at (monotonic) [ms]
    RateLimitedLog m_refusals;               // lines of refused inbound messages, per sender
    std::map<stl::String, ConnectedStation> m_stations;
    // Per address this station dialled: its connection and the redial after it ended.
    struct Redial {
        int64_t openedAt = -1;  // monotonic [ms] when the connection opened; -1 while none is open
        uint32_t failures = 0;  // failed dials in a row
        int64_t dueAt = -1;     // monotonic [ms] of the next dial; -1: none due
    };
    std::map<stl::String, Redial> m_redials;
    stl::UniquePtr<CoordinationTransport> m_websocketTransport;
    CoordinationTransport* m_transport = nullptr;
    SyncSessionManager* m_syncSessionManager = nullptr;

    stl::Function<void(ConnectedStation const&)> m_onStationDiscovered;
    stl::Function<void(stl::String const&)> m_onStationLost;
    stl::Function<void(CurrentAllocationMessage const&)> m_onCurrentAllocation;
    stl::Function<void(DisplayStateUpdateMessage const&)> m_onDisplayState;
    stl::Function<void(TopologicalSyncRequestMessage const&, stl::String const&)> m_onSyncRequest;
    stl::Function<void(TopologicalSyncDataMessage const&, stl::String const&)> m_onSyncData;
    stl::Function<void(ElectionBroadcastMessage const&)> m_onElectionBroadcast;
    stl::Function<void(ElectionConflictMessage const&)> m_onElectionConflict;
    stl::Function<void(GroupSlaveStatusMessage const&)> m_onSlaveStatus;
    stl::Function<void(GroupPowerAllocationMessage const&)> m_onPowerAllocation;
    stl::Function<void(GroupConfigSyncMessage const&)> m_onConfigSync;
};

} // namespace qelt::coordination
