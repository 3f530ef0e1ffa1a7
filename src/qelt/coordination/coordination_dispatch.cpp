// What the coordination service accepts of an inbound message and where it goes: key and
// signature, replay memory, age, then one handler per type with its filter.

#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/coordination/messages/message_signing.h"
#include "qelt/coordination/messages/sync_session_messages.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "stl/time.h"

namespace qelt::coordination {

using nlohmann::json;

namespace {

int64_t monotonicMs()
{
    return stl::time::getUpTime().value();
}

int64_t utcMs()
{
    return stl::time::getUTCTimestamp().value();
}

} // namespace

bool StationCoordinationService::handleMessage(json const& message, stl::String const& address)
{
    // Refusals are logged once per kind and sender, then as a count at most once a minute: a
    // peer (or anyone who reaches the websocket port) that floods refused messages must not fill
    // the log.
    std::string const source(address.c_str(), address.length());
    try {
        if (!message.is_object() || message.find("type") == message.end()) {
            m_refusals.refuse("missing type", source, [](std::string const& more) {
                LOG_WARN("StationCoordinationService: Message missing type{}", more);
            });
            return false;
        }
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            if (!m_authenticator.hasPublicKey()) {
                m_refusals.refuse("no group key", source, [](std::string const& more) {
                    LOG_WARN("StationCoordinationService: No group key, cannot verify - rejecting coordination "
                             "message{}",
                             more);
                });
                return false;
            }
            if (!verifyIncomingMessage(message, address)) {
                return false;
            }
        }
        // Every sender dates its messages: one without a date, or dated far ahead, could be
        // replayed once its nonce is forgotten.
        auto const stamp = message.find("timestamp");
        if (stamp == message.end()) {
            m_refusals.refuse("no timestamp", source, [](std::string const& more) {
                LOG_WARN("[Coordination] Rejecting message without timestamp{}", more);
            });
            return false;
        }
        int64_t const timestamp = static_cast<int64_t>(stamp->get<uint64_t>());
        int64_t const now = utcMs();
        if (now > timestamp && now - timestamp > kMaxMessageAgeMs) {
            m_refusals.refuse("stale", source, [&](std::string const& more) {
                LOG_WARN("[Coordination] Rejecting stale message (age: {}ms){}", now - timestamp, more);
            });
            return false;
        }
        if (timestamp > now && timestamp - now > kMaxMessageLeadMs) {
            m_refusals.refuse("ahead", source, [&](std::string const& more) {
                LOG_WARN("[Coordination] Rejecting message dated {}ms ahead{}", timestamp - now, more);
            });
            return false;
        }
        return dispatch(message, address);
    } catch (std::exception const& e) {
        m_refusals.refuse("unreadable", source, [&](std::string const& more) {
            LOG_ERROR("StationCoordinationService: Error handling message: {}{}", e.what(), more);
        });
        return false;
    }
}

bool StationCoordinationService::verifyIncomingMessage(json const& message, stl::String const& source)
{
    std::string const from(source.c_str(), source.length());
    if (message.find("signature") == message.end() || message.find("nonce") == message.end()) {
        m_refusals.refuse("unsigned", from, [](std::string const& more) {
            LOG_WARN("[Coordination] Received unsigned message, rejecting{}", more);
        });
        return false;
    }
    std::string const nonce = message.at("nonce").get<std::string>();
    message.at("signature").get<std::string>(); // of the wrong kind: an error, as any other
    if (m_nonces.count(nonce) != 0) {
        m_refusals.refuse("replay", from, [](std::string const& more) {
            LOG_WARN("[Coordination] Duplicate nonce detected, rejecting replay{}", more);
        });
        return false;
    }
    if (!verifyMessageSignature(m_authenticator, message)) {
        m_refusals.refuse("bad signature", from, [](std::string const& more) {
            LOG_WARN("[Coordination] Signature verification failed, rejecting message{}", more);
        });
        return false;
    }
    m_nonces[nonce] = monotonicMs();
    return true;
}

bool StationCoordinationService::dispatch(json const& message, stl::String const& address)
{
    std::string const name = message.at("type").get<std::string>();
    MessageTypeE const type = stringToMessageType(stl::String(name.c_str(), name.size()));
    switch (type) {
    case MessageTypeE::AUTH_CHALLENGE:
        handleAuthChallenge(message, address);
        return true;
    case MessageTypeE::AUTH_RESPONSE:
        handleAuthResponse(message);
        return true;
    case MessageTypeE::STATION_ANNOUNCE:
        return handleStationAnnounce(message, address);
    case MessageTypeE::CURRENT_STATUS_REPORT:
        handleCurrentStatusReport(message);
        return true;
    case MessageTypeE::CURRENT_ALLOCATION:
        handleCurrentAllocation(message);
        return true;
    case MessageTypeE::DISPLAY_STATE_UPDATE:
        handleDisplayStateUpdate(message);
        return true;
    case MessageTypeE::HEARTBEAT:
        handleHeartbeat(message);
        return true;
    case MessageTypeE::TOPOLOGICAL_SYNC_REQUEST:
        handleTopologicalSyncRequest(message);
        return true;
    case MessageTypeE::TOPOLOGICAL_SYNC_DATA:
        handleTopologicalSyncData(message);
        return true;
    case MessageTypeE::SYNC_INIT:
    case MessageTypeE::SYNC_AUTH_RESPONSE:
    case MessageTypeE::SYNC_DATA_HEADER:
    case MessageTypeE::SYNC_DATA_CHUNK:
    case MessageTypeE::SYNC_DATA_ACK:
    case MessageTypeE::SYNC_COMPLETE:
    case MessageTypeE::SYNC_RESULT:
        handleSyncSessionMessage(type, message, address);
        return true;
    case MessageTypeE::ELECTION_BROADCAST:
        handleElectionBroadcast(message);
        return true;
    case MessageTypeE::ELECTION_CONFLICT:
        handleElectionConflict(message);
        return true;
    case MessageTypeE::GROUP_SLAVE_STATUS:
        handleGroupSlaveStatus(message);
        return true;
    case MessageTypeE::GROUP_POWER_ALLOCATION:
        handleGroupPowerAllocation(message);
        return true;
    case MessageTypeE::GROUP_CONFIG_SYNC:
        handleGroupConfigSync(message);
        return true;
    case MessageTypeE::UNKNOWN:
        break;
    }
    LOG_WARN("StationCoordinationService: Unknown message type");
    return false;
}

bool StationCoordinationService::handleStationAnnounce(json const& message, stl::String const& address)
{
    StationAnnounceMessage announce;
    if (!announce.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse station announce");
        return false;
    }
    ConnectedStation record;
    stl::Function<void(ConnectedStation const&)> hook;
    bool isNew = false;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (announce.station_id == m_stationId) {
            return false;
        }
        if (announce.energy_group_id != m_energyGroupId) {
            LOG_DEBUG("StationCoordinationService: Station {} in different energy group, ignoring",
                      announce.station_id.c_str());
            return false;
        }
        LOG_DEBUG("StationCoordinationService: Received announcement from station {}", announce.station_id.c_str());
        record.station_id = announce.station_id;
        record.serial_number = announce.serial_number;
        record.ip_address = address;
        record.port = announce.port;
        record.role = announce.role;
        record.topological_group_id = announce.topological_group_id;
        record.energy_group_id = announce.energy_group_id;
        record.last_seen = monotonicMs();
        auto const known = m_stations.find(announce.station_id);
        isNew = known == m_stations.end();
        if (!isNew) {
            record.authenticated = known->second.authenticated;
        }
        m_stations[announce.station_id] = record;
        if (isNew) {
            LOG_INFO("StationCoordinationService: New station discovered: {} ({})", record.station_id.c_str(),
                     record.serial_number.c_str());
            if (m_isMaster && m_authenticator.hasPublicKey()) {
                initiateAuthentication(record.station_id);
            }
            hook = m_onStationDiscovered;
        }
    }
    if (isNew && hook) {
        hook(record);
    }
    return true;
}

void StationCoordinationService::initiateAuthentication(stl::String const& stationId)
{
    stl::String const challenge = m_authenticator.generateChallenge();
    if (challenge.length() == 0) {
        LOG_ERROR("StationCoordinationService: Failed to generate challenge for {}", stationId.c_str());
        return;
    }
    m_pendingChallenges[stationId] = challenge;
    AuthChallengeMessage request;
    request.station_id = m_stationId;
    request.topological_group_id = m_topologicalGroupId;
    request.energy_group_id = m_energyGroupId;
    request.timestamp = static_cast<uint64_t>(utcMs());
    request.challenge = challenge;
    sendToStation(stationId, signAndSerialize(request));
    LOG_DEBUG("StationCoordinationService: Sent auth challenge to {}", stationId.c_str());
}

void StationCoordinationService::handleAuthChallenge(json const& message, stl::String const& address)
{
    CoordinationTransport* transport = nullptr;
    json answer;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (m_isMaster) {
            LOG_WARN("StationCoordinationService: Master received auth challenge, ignoring");
            return;
        }
        AuthChallengeMessage request;
        if (!request.deserialize(message)) {
            LOG_ERROR("StationCoordinationService: Failed to parse auth challenge");
            return;
        }
        LOG_DEBUG("StationCoordinationService: Received auth challenge from {}", address.c_str());
        stl::String const signedChallenge = m_authenticator.signChallenge(request.challenge);
        if (signedChallenge.length() == 0) {
            LOG_ERROR("StationCoordinationService: Failed to sign challenge");
            return;
        }
        if (m_transport == nullptr) {
            LOG_WARN("StationCoordinationService: No WebSocket service, cannot send auth response");
            return;
        }
        AuthResponseMessage response;
        response.station_id = m_stationId;
        response.topological_group_id = m_topologicalGroupId;
        response.energy_group_id = m_energyGroupId;
        response.timestamp = static_cast<uint64_t>(utcMs());
        response.challenge = request.challenge;
        response.signed_challenge = signedChallenge;
        answer = signAndSerialize(response);
        transport = m_transport;
    }
    transport->send(address, answer);
    LOG_DEBUG("StationCoordinationService: Auth response sent to {}", address.c_str());
}

void StationCoordinationService::handleAuthResponse(json const& message)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_isMaster) {
        LOG_WARN("StationCoordinationService: Slave received auth response, ignoring");
        return;
    }
    AuthResponseMessage response;
    if (!response.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse auth response");
        return;
    }
    stl::String const& sender = response.station_id;
    LOG_DEBUG("StationCoordinationService: Received auth response from {}", sender.c_str());
    auto const pending = m_pendingChallenges.find(sender);
    if (pending == m_pendingChallenges.end()) {
        LOG_WARN("StationCoordinationService: No pending auth for station {}", sender.c_str());
        return;
    }
    if (!(pending->second == response.challenge)) {
        LOG_WARN("StationCoordinationService: Challenge mismatch for station {}", sender.c_str());
        m_pendingChallenges.erase(pending);
        return;
    }
    bool const verified = m_authenticator.verifyResponse(response.challenge, response.signed_challenge);
    m_pendingChallenges.erase(pending);
    if (!verified) {
        LOG_WARN("StationCoordinationService: Auth failed for station {}", sender.c_str());
        return;
    }
    auto const peer = m_stations.find(sender);
    if (peer != m_stations.end()) {
        peer->second.authenticated = true;
        peer->second.last_seen = monotonicMs();
        LOG_INFO("StationCoordinationService: Station {} authenticated successfully", sender.c_str());
    }
}

void StationCoordinationService::handleHeartbeat(json const& message)
{
    HeartbeatMessage heartbeat;
    if (!heartbeat.deserialize(message)) {
        return;
    }
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const peer = m_stations.find(heartbeat.station_id);
    if (peer != m_stations.end()) {
        peer->second.last_seen = monotonicMs();
    }
}

void StationCoordinationService::handleCurrentStatusReport(json const& message)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (!m_isMaster) {
        return;
    }
    CurrentStatusReportMessage report;
    if (!report.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse current status report");
        return;
    }
    auto const peer = m_stations.find(report.station_id);
    if (peer != m_stations.end()) {
        peer->second.last_status = report;
        peer->second.last_seen = monotonicMs();
    }
    LOG_DEBUG("StationCoordinationService: Status report from {}: total={}A, requested={}A", report.station_id.c_str(),
              report.total_current_consumption_amps, report.total_requested_current_amps);
}

void StationCoordinationService::handleCurrentAllocation(json const& message)
{
    CurrentAllocationMessage allocation;
    stl::Function<void(CurrentAllocationMessage const&)> hook;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (m_isMaster) {
            return;
        }
        if (!allocation.deserialize(message)) {
            LOG_ERROR("StationCoordinationService: Failed to parse current allocation");
            return;
        }
        if (!(allocation.target_station_id == m_stationId)) {
            return;
        }
        hook = m_onCurrentAllocation;
    }
    LOG_DEBUG("StationCoordinationService: Received current allocation: {} connectors", allocation.allocations.size());
    if (hook) {
        hook(allocation);
    }
}

void StationCoordinationService::handleDisplayStateUpdate(json const& message)
{
    DisplayStateUpdateMessage update;
    if (!update.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse display state update");
        return;
    }
    stl::Function<void(DisplayStateUpdateMessage const&)> hook;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (update.topological_group_id != m_topologicalGroupId || update.station_id == m_stationId) {
            return;
        }
        hook = m_onDisplayState;
    }
    LOG_DEBUG("StationCoordinationService: Received display sync from {}", update.station_id.c_str());
    if (hook) {
        hook(update);
    }
}

void StationCoordinationService::handleTopologicalSyncRequest(json const& message)
{
    TopologicalSyncRequestMessage request;
    if (!request.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse topological sync request");
        return;
    }
    stl::Function<void(TopologicalSyncRequestMessage const&, stl::String const&)> hook;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (request.topological_group_id != m_topologicalGroupId) {
            return;
        }
        hook = m_onSyncRequest;
    }
    LOG_DEBUG("StationCoordinationService: Received sync request from {}", request.station_id.c_str());
    if (hook) {
        hook(request, request.station_id);
    }
}

void StationCoordinationService::handleTopologicalSyncData(json const& message)
{
    TopologicalSyncDataMessage data;
    if (!data.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse topological sync data");
        return;
    }
    stl::Function<void(TopologicalSyncDataMessage const&, stl::String const&)> hook;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (data.topological_group_id != m_topologicalGroupId) {
            return;
        }
        hook = m_onSyncData;
    }
    LOG_DEBUG("StationCoordinationService: Received sync data ({}) from {}", syncDataTypeToString(data.data_type),
              data.station_id.c_str());
    if (hook) {
        hook(data, data.station_id);
    }
}

namespace {

// Parses the message as `M`, logs its reception with `received` and hands it to the manager's
// handler; a message that does not read logs only the parse failure.
template <typename M, typename Received>
void deliverTo(SyncSessionManager* manager, void (SyncSessionManager::*handler)(M const&, stl::String const&),
               MessageTypeE type, json const& message, stl::String const& address, Received const& received)
{
    M parsed;
    if (!parsed.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse {}", messageTypeToString(type));
        return;
    }
    received(parsed);
    if (manager != nullptr) {
        (manager->*handler)(parsed, address);
    } else if (type == MessageTypeE::SYNC_INIT) {
        LOG_WARN("StationCoordinationService: No sync session manager configured");
    }
}

} // namespace

void StationCoordinationService::handleSyncSessionMessage(MessageTypeE type, json const& message,
                                                          stl::String const& address)
{
    // The manager is called after the service lock is released: it signs and sends through it.
    SyncSessionManager* const manager = syncSessionManager();
    char const* const from = address.c_str();
    auto const plain = [type, from](auto const&) {
        LOG_DEBUG("StationCoordinationService: Received {} from {}", messageTypeToString(type), from);
    };
    auto const chunk = [type, from](auto const& m) {
        LOG_DEBUG("StationCoordinationService: Received {} {} from {}", messageTypeToString(type), m.chunk_index, from);
    };
    switch (type) {
    case MessageTypeE::SYNC_INIT:
        deliverTo(manager, &SyncSessionManager::handleSyncInit, type, message, address, plain);
        break;
    case MessageTypeE::SYNC_AUTH_RESPONSE:
        deliverTo(manager, &SyncSessionManager::handleSyncAuthResponse, type, message, address, plain);
        break;
    case MessageTypeE::SYNC_DATA_HEADER:
        deliverTo(manager, &SyncSessionManager::handleSyncDataHeader, type, message, address, plain);
        break;
    case MessageTypeE::SYNC_DATA_CHUNK:
        deliverTo(manager, &SyncSessionManager::handleSyncDataChunk, type, message, address, chunk);
        break;
    case MessageTypeE::SYNC_DATA_ACK:
        deliverTo(manager, &SyncSessionManager::handleSyncDataAck, type, message, address, chunk);
        break;
    case MessageTypeE::SYNC_COMPLETE:
        deliverTo(manager, &SyncSessionManager::handleSyncComplete, type, message, address, plain);
        break;
    case MessageTypeE::SYNC_RESULT:
        deliverTo(manager, &SyncSessionManager::handleSyncResult, type, message, address,
                  [from](SyncResultMessage const& m) {
                      LOG_DEBUG("StationCoordinationService: Received SYNC_RESULT from {}: success={}", from,
                                m.success);
                  });
        break;
    default:
        break;
    }
}

template <typename Parsed, typename Hook, typename Log>
void StationCoordinationService::deliverGroupMessage(json const& message, Hook const& hookMember, Log const& log)
{
    uint64_t ownGroup = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        ownGroup = m_energyGroupId;
    }
    // Parsed first, then filtered by the energy group; the hook is called after the lock is released.
    Parsed parsed;
    if (!parsed.deserialize(message)) {
        LOG_ERROR("StationCoordinationService: Failed to parse {}", messageTypeToString(Parsed().type));
        return;
    }
    if (parsed.energy_group_id != ownGroup) {
        return;
    }
    log(parsed);
    auto hook = [&] {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        return hookMember;
    }();
    if (hook) {
        hook(parsed);
    }
}

void StationCoordinationService::handleElectionBroadcast(json const& message)
{
    deliverGroupMessage<ElectionBroadcastMessage>(message, m_onElectionBroadcast, [](ElectionBroadcastMessage const& m) {
        LOG_DEBUG("StationCoordinationService: Received ELECTION_BROADCAST from {}: selNum={}, regIdx={}",
                  m.station_id.c_str(), m.selection_number, m.regeneration_index);
    });
}

void StationCoordinationService::handleElectionConflict(json const& message)
{
    deliverGroupMessage<ElectionConflictMessage>(message, m_onElectionConflict, [](ElectionConflictMessage const& m) {
        LOG_DEBUG("StationCoordinationService: Received ELECTION_CONFLICT from {}: newRegIdx={}", m.station_id.c_str(),
                  m.new_regeneration_index);
    });
}

void StationCoordinationService::handleGroupSlaveStatus(json const& message)
{
    deliverGroupMessage<GroupSlaveStatusMessage>(message, m_onSlaveStatus, [](GroupSlaveStatusMessage const& m) {
        LOG_DEBUG("StationCoordinationService: Received GROUP_SLAVE_STATUS from {}: requested={}A, consumption={}A",
                  m.station_id.c_str(), m.requested_amps, m.current_consumption_amps);
    });
}

void StationCoordinationService::handleGroupPowerAllocation(json const& message)
{
    deliverGroupMessage<GroupPowerAllocationMessage>(
        message, m_onPowerAllocation, [](GroupPowerAllocationMessage const& m) {
            LOG_DEBUG("StationCoordinationService: Received GROUP_POWER_ALLOCATION: totalAvailable={}A, seq={}",
                      m.total_available_amps, m.allocation_sequence);
        });
}

void StationCoordinationService::handleGroupConfigSync(json const& message)
{
    deliverGroupMessage<GroupConfigSyncMessage>(message, m_onConfigSync, [](GroupConfigSyncMessage const& m) {
        LOG_DEBUG("StationCoordinationService: Received GROUP_CONFIG_SYNC from {}: strategy={}", m.station_id.c_str(),
                  m.charging_strategy);
    });
}

} // namespace qelt::coordination
