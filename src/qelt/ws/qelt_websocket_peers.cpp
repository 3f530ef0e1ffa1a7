// The websocket service as the transport of multi-station coordination: peers that dialled this
// station (inbound, keyed by their remote address text) and peers this station dialled
// (outbound, keyed by the address given to connectToPeer). Broadcasts go over every connection
// whose peer identified itself, either way, so a peer only one side dials still hears the other.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "log/logger.h"
#include "qelt/ws/client_message.h"
#include "qelt/ws/qelt_websocket_service.h"

namespace qelt::ws {

namespace {

constexpr int kAllPeers = 0;
constexpr int kEnergyGroup = 1;
constexpr int kTopologicalGroup = 2;

std::string compact(nlohmann::json const& message)
{
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

stl::String toStl(std::string const& text)
{
    return stl::String(text.c_str(), text.size());
}

// A group id of an announcement, or the reason it is refused.
uint64_t groupId(nlohmann::json const& value, char const* name)
{
    uint64_t id = 0;
    if (!ClientMessage::groupId(value, id)) {
        throw std::invalid_argument(std::string(name) + " is no unsigned integer: " + compact(value));
    }
    return id;
}

} // namespace

void limitUnacknowledged(int fd, char const* peer)
{
    unsigned int const limit = QELTWebsocketService::kUnacknowledgedLimitMs;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &limit, sizeof(limit)) != 0) {
        LOG_DEBUG("Websocket connection {}: no bound on unacknowledged data (errno {})", peer, errno);
    }
}

namespace {

bool sameConnection(websocketpp::connection_hdl const& a, websocketpp::connection_hdl const& b)
{
    std::owner_less<websocketpp::connection_hdl> const less;
    return !less(a, b) && !less(b, a);
}

} // namespace

bool QELTWebsocketService::isCoordinationMessage(nlohmann::json const& message) const
{
    return ClientMessage::isCoordination(message);
}

void QELTWebsocketService::handleCoordinationMessage(stl::String const& key, nlohmann::json const& message)
{
    LOG_DEBUG("Handling coordination message from {}", key.c_str());
    stl::Function<bool(nlohmann::json const&, stl::String const&)> callback;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        callback = m_coordinationMessageCallback;
    }
    if (!callback) {
        return;
    }
    // Coordination checks the message first: an announcement it refused does not name the peer.
    bool const accepted = callback(message, key);
    if (accepted && message.value("type", std::string()) == "STATION_ANNOUNCE") {
        updateConnectionInfo(key, message);
    }
}

namespace {

// Records an accepted announcement for the connection it came on, inbound or outbound.
template <typename Info>
void recordAnnouncement(stl::String const& key, Info& info, nlohmann::json const& message)
{
    info.announced = true;
    try {
        if (message.is_object()) {
            if (message.contains("station_id")) {
                info.stationId = toStl(message.at("station_id").get<std::string>());
            }
            if (message.contains("energy_group_id")) {
                info.energyGroupId = groupId(message.at("energy_group_id"), "energy_group_id");
            }
            if (message.contains("topological_group_id")) {
                info.topologicalGroupId = groupId(message.at("topological_group_id"), "topological_group_id");
            }
        }
        LOG_DEBUG("Updated connection info for {}: station={}, energy_group={}, topo_group={}", key.c_str(),
                  info.stationId.c_str(), info.energyGroupId, info.topologicalGroupId);
    } catch (std::exception const& e) {
        LOG_WARN("Failed to update connection info: {}", e.what());
    }
}

} // namespace

void QELTWebsocketService::updateConnectionInfo(stl::String const& key, nlohmann::json const& message)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const inbound = m_connectionInfo.find(key);
    if (inbound != m_connectionInfo.end()) {
        recordAnnouncement(key, inbound->second, message);
        return;
    }
    // A peer this station dialled: it identified itself, so broadcasts and heartbeats go to it too.
    auto const outbound = m_outboundConnections.find(key);
    if (outbound != m_outboundConnections.end()) {
        recordAnnouncement(key, outbound->second, message);
    }
}

void QELTWebsocketService::setCoordinationMessageCallback(
    stl::Function<bool(nlohmann::json const&, stl::String const&)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_coordinationMessageCallback = std::move(callback);
}

void QELTWebsocketService::setOutboundOpenCallback(stl::Function<void(stl::String const&)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_outboundOpenCallback = std::move(callback);
}

void QELTWebsocketService::setOutboundClosedCallback(stl::Function<void(stl::String const&)> callback)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_outboundClosedCallback = std::move(callback);
}

std::map<stl::String, QELTWebsocketService::ConnectionInfo> QELTWebsocketService::connectionInfoCopy()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_connectionInfo;
}

std::map<stl::String, QELTWebsocketService::OutboundConnectionInfo> QELTWebsocketService::outboundConnectionInfoCopy()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_outboundConnections;
}

bool QELTWebsocketService::connectToPeer(stl::String const& address, uint16_t port)
{
    if (!m_outboundClientReady.load()) {
        LOG_WARN("connectToPeer({}) called before the outbound client is ready", address.c_str());
        return false;
    }
    stl::String const copy = address;
    m_server.get_io_service().post([this, copy, port] { _dial(copy, port); });
    return true;
}

void QELTWebsocketService::_dial(stl::String const& address, uint16_t port)
{
    if (!m_outboundClientReady.load()) {
        LOG_WARN("connectToPeer({}) skipped -- outbound client no longer ready", address.c_str());
        return;
    }
    stl::Function<void(stl::String const&)> announce;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const existing = m_outboundConnections.find(address);
        if (existing != m_outboundConnections.end()) {
            // Open, but the peer never identified itself on it: it missed the announce sent when the
            // connection opened (perhaps before its coordination was ready). Without another one
            // neither side would ever broadcast to the other over this connection.
            OutboundConnectionInfo const& info = existing->second;
            if (info.stationId.length() != 0 || !info.connection ||
                info.connection->get_state() != websocketpp::session::state::open) {
                return;
            }
            announce = m_outboundOpenCallback;
            if (!announce) {
                return;
            }
        }
    }
    if (announce) {
        LOG_DEBUG("Outbound coordination connection to {} not identified yet, announcing again", address.c_str());
        announce(address);
        return;
    }
    std::string host(address.c_str());
    // An IPv6 literal stands in brackets in a URI.
    if (host.find(':') != std::string::npos && host.front() != '[') {
        host = "[" + host + "]";
    }
    std::string const uri = "ws://" + host + ":" + std::to_string(port);
    LOG_DEBUG("connectToPeer: dialing {}", uri);

    websocketpp::lib::error_code ec;
    Client::connection_ptr const connection = m_client.get_connection(uri, ec);
    if (ec || !connection) {
        LOG_WARN("Failed to create outbound coordination connection to {}: {}", uri, ec.message());
        return;
    }
    stl::String const key = address;
    connection->set_open_handler([this, key](Handle hdl) { outboundOpenHandler(key, std::move(hdl)); });
    connection->set_message_handler([this, key](Handle hdl, Client::message_ptr message) {
        outboundMessageHandler(key, std::move(hdl), std::move(message));
    });
    connection->set_close_handler([this, key](Handle hdl) { outboundClosedHandler(key, std::move(hdl)); });
    connection->set_fail_handler([this, key](Handle hdl) { outboundClosedHandler(key, std::move(hdl)); });
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        OutboundConnectionInfo entry;
        entry.hdl = connection->get_handle();
        entry.connection = connection;
        m_outboundConnections[key] = entry;
    }
    m_client.connect(connection);
    LOG_DEBUG("Initiated outbound coordination connection to {}", uri);
}

void QELTWebsocketService::outboundOpenHandler(stl::String const& address, Handle hdl)
{
    LOG_DEBUG("Outbound coordination connection opened to {}", address.c_str());
    stl::Function<void(stl::String const&)> callback;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        callback = m_outboundOpenCallback;
        auto const entry = m_outboundConnections.find(address);
        if (entry != m_outboundConnections.end() && entry->second.connection &&
            sameConnection(entry->second.hdl, hdl)) {
            limitUnacknowledged(entry->second.connection->get_socket().native_handle(), address.c_str());
        }
    }
    if (callback) {
        callback(address);
    }
}

void QELTWebsocketService::outboundClosedHandler(stl::String const& address, Handle hdl)
{
    bool removed = false;
    stl::Function<void(stl::String const&)> callback;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const entry = m_outboundConnections.find(address);
        if (entry != m_outboundConnections.end() && sameConnection(entry->second.hdl, hdl)) {
            m_outboundConnections.erase(entry);
            callback = m_outboundClosedCallback;
            removed = true;
        }
    }
    if (!removed) {
        LOG_DEBUG("Ignoring stale close/fail for superseded outbound connection to {}", address.c_str());
        return;
    }
    LOG_DEBUG("Outbound coordination connection to {} closed", address.c_str());
    if (callback) {
        callback(address);
    }
}

void QELTWebsocketService::outboundMessageHandler(stl::String const& address, Handle /*hdl*/,
                                                  Client::message_ptr message)
{
    if (!message) {
        return;
    }
    std::string const& payload = message->get_payload();
    nlohmann::json parsed;
    std::string error;
    if (!ClientMessage::parse(payload, parsed, error)) {
        m_refusals.refuse("unreadable outbound", address.c_str(), [&](std::string const& more) {
            LOG_WARN("Failed to parse outbound websocket message from {}: {}{}", address.c_str(), error, more);
        });
        return;
    }
    // The dialled station's service pushes its live events to every client, this station too:
    // expected, and not ours to read. Only coordination messages are taken.
    if (isCoordinationMessage(parsed)) {
        LOG_DEBUG("Received websocket message on outbound connection to {}: {}", address.c_str(), payload);
        handleCoordinationMessage(address, parsed);
    }
}

bool QELTWebsocketService::sendCoordinationMessage(stl::String const& key, nlohmann::json const& message)
{
    Server::connection_ptr inbound;
    Client::connection_ptr outbound;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const info = m_connectionInfo.find(key);
        if (info != m_connectionInfo.end()) {
            auto const client = m_clients.find(info->second.hdl);
            if (client != m_clients.end() && client->second) {
                inbound = client->second;
            }
        }
        auto const out = m_outboundConnections.find(key);
        if (out != m_outboundConnections.end()) {
            outbound = out->second.connection;
        }
    }
    std::string const text = compact(message);
    if (inbound) {
        try {
            websocketpp::lib::error_code const ec = inbound->send(text, websocketpp::frame::opcode::text);
            if (!ec) {
                LOG_DEBUG("Sent coordination message to {} (inbound)", key.c_str());
                return true;
            }
            LOG_WARN("Failed to send coordination message to {} (inbound): {}", key.c_str(), ec.message());
        } catch (std::exception const& e) {
            LOG_WARN("Failed to send coordination message to {} (inbound): {}", key.c_str(), e.what());
        }
    }
    if (outbound) {
        try {
            websocketpp::lib::error_code const ec = outbound->send(text, websocketpp::frame::opcode::text);
            if (!ec) {
                LOG_DEBUG("Sent coordination message to {} (outbound)", key.c_str());
                return true;
            }
            LOG_WARN("Failed to send coordination message to {} (outbound): {}", key.c_str(), ec.message());
        } catch (std::exception const& e) {
            LOG_WARN("Failed to send coordination message to {} (outbound): {}", key.c_str(), e.what());
        }
    }
    if (!inbound && !outbound) {
        LOG_WARN("No connection found for IP: {}", key.c_str());
    }
    return false;
}

void QELTWebsocketService::closePeerConnections(stl::String const& stationId, stl::String const& key)
{
    std::vector<Server::connection_ptr> inbound;
    std::vector<Client::connection_ptr> outbound;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const names = [&stationId, &key](stl::String const& entryKey, stl::String const& announced) {
            return entryKey == key || (stationId.length() != 0 && announced == stationId);
        };
        for (auto const& entry : m_connectionInfo) {
            if (names(entry.first, entry.second.stationId)) {
                auto const client = m_clients.find(entry.second.hdl);
                if (client != m_clients.end() && client->second) {
                    inbound.push_back(client->second);
                }
            }
        }
        for (auto const& entry : m_outboundConnections) {
            if (names(entry.first, entry.second.stationId) && entry.second.connection) {
                outbound.push_back(entry.second.connection);
            }
        }
    }
    if ((inbound.empty() && outbound.empty()) || !m_ioReady.load()) {
        return;
    }
    LOG_DEBUG("Closing {} connection(s) of lost peer {} ({})", inbound.size() + outbound.size(), stationId.c_str(),
              key.c_str());
    // Closed on the I/O thread, which alone drives the connections. A close frame that cannot
    // leave (the link is cut) ends with the close handshake's time-out.
    m_server.get_io_service().post([inbound, outbound] {
        auto const close = [](auto const& connection) {
            websocketpp::lib::error_code ec;
            connection->close(websocketpp::close::status::going_away, "peer lost", ec);
        };
        for (Server::connection_ptr const& connection : inbound) {
            close(connection);
        }
        for (Client::connection_ptr const& connection : outbound) {
            close(connection);
        }
    });
}

void QELTWebsocketService::_broadcast(nlohmann::json const& message, int groupKind, uint64_t groupId)
{
    auto const inGroup = [groupKind, groupId](uint64_t energy, uint64_t topological) {
        return !((groupKind == kEnergyGroup && energy != groupId) ||
                 (groupKind == kTopologicalGroup && topological != groupId));
    };
    std::vector<Server::connection_ptr> inboundTargets;
    std::vector<Client::connection_ptr> outboundTargets;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        // Two stations that dialled each other share two connections: one copy per station, over
        // the inbound one (a second copy would only be refused as a replay).
        std::set<std::string> reached;
        for (auto const& entry : m_connectionInfo) {
            ConnectionInfo const& info = entry.second;
            if (!info.announced || !inGroup(info.energyGroupId, info.topologicalGroupId)) {
                continue;
            }
            auto const client = m_clients.find(info.hdl);
            if (client != m_clients.end() && client->second) {
                inboundTargets.push_back(client->second);
                if (info.stationId.length() != 0) {
                    reached.insert(info.stationId.c_str());
                }
            }
        }
        for (auto const& entry : m_outboundConnections) {
            OutboundConnectionInfo const& info = entry.second;
            if (!info.announced || !info.connection || !inGroup(info.energyGroupId, info.topologicalGroupId)) {
                continue;
            }
            if (info.stationId.length() != 0 && reached.count(info.stationId.c_str()) != 0) {
                continue;
            }
            outboundTargets.push_back(info.connection);
        }
    }
    if (inboundTargets.empty() && outboundTargets.empty()) {
        return;
    }
    std::string const text = compact(message);
    for (Server::connection_ptr const& connection : inboundTargets) {
        try {
            connection->send(text, websocketpp::frame::opcode::text);
        } catch (...) {
            // one peer's failure does not keep the message from the others
        }
    }
    for (Client::connection_ptr const& connection : outboundTargets) {
        try {
            connection->send(text, websocketpp::frame::opcode::text);
        } catch (...) {
            // as above
        }
    }
}

void QELTWebsocketService::broadcastCoordinationMessage(nlohmann::json const& message)
{
    _broadcast(message, kAllPeers, 0);
}

void QELTWebsocketService::broadcastToEnergyGroup(uint64_t groupId, nlohmann::json const& message)
{
    _broadcast(message, kEnergyGroup, groupId);
}

void QELTWebsocketService::broadcastToTopologicalGroup(uint64_t groupId, nlohmann::json const& message)
{
    _broadcast(message, kTopologicalGroup, groupId);
}

} // namespace qelt::ws
