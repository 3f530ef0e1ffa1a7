#include "qelt/coordination/discovery/qelt_discovery_server.h"

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <exception>
#include <iterator>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "qelt/coordination/discovery/discovery_packet.h"
#include "discovery_interface.h"
#include "qelt/device/device_group_config.h"
#include "qelt/qelt_device.h"
#include "stl/network/network_interface.h"
#include "stl/network/udp_socket.h"
#include "stl/optional.h"

using namespace qelt::coordination::discovery;

namespace {

// Rate-limit times past this many senders are thinned to those still inside the window, so
// packets from many (or forged) addresses cannot grow the table without bound.
constexpr std::size_t kMaxRateLimitEntries = 1024;
constexpr int kWaitStepMs = 50;
constexpr int kWaitSteps = 10;

int64_t utcNowMs()
{
    return stl::time::getUTCTimestamp().value();
}

int64_t millisOf(stl::time::TimeValue const& time)
{
    return stl::time::Millis(time).value();
}

bool usableAddress(std::string const& ip)
{
    return ip != "0.0.0.0" && ip.rfind("169.254.", 0) != 0;
}

} // namespace

DiscoveryResult::DiscoveryResult() : lastSeen(stl::time::getUTCTimestamp()) {}

bool DiscoveryResult::isExpired() const
{
    return isExpiredAt(utcNowMs());
}

bool DiscoveryResult::isExpiredAt(int64_t nowMs) const
{
    return nowMs - millisOf(lastSeen) > QELTDiscoveryServer::kExpiryMs;
}

QELTDiscoveryServer& QELTDiscoveryServer::instance()
{
    static QELTDiscoveryServer server;
    return server;
}

QELTDiscoveryServer::QELTDiscoveryServer() : Runnable(stl::String("Discovery-Server")) {}

QELTDiscoveryServer::~QELTDiscoveryServer()
{
    m_stopRequested.store(true);
    RunnableBase::stop();
}

bool QELTDiscoveryServer::start()
{
    try {
        if (running()) {
            return false;
        }
        m_messagesReceived.store(0);
        m_stopRequested.store(false);
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            m_devices.clear();
        }
        Runnable::start(&QELTDiscoveryServer::worker, this);
        return true;
    } catch (...) {
        LOG_CRITICAL("Discovery server error [{}] Unknown exception", __LINE__);
        return false;
    }
}

void QELTDiscoveryServer::stop()
{
    try {
        m_stopRequested.store(true);
        RunnableBase::stop();
    } catch (...) {
        LOG_CRITICAL("Discovery server error [{}] Unknown exception", __LINE__);
    }
}

void QELTDiscoveryServer::worker(stl::RunnableBase::Params const* params, QELTDiscoveryServer* self)
{
    std::this_thread::yield();
    self->workerInternal(params);
}

void QELTDiscoveryServer::workerInternal(stl::RunnableBase::Params const* params)
{
    network::ConnectionlessServerSocket socket;
    std::vector<uint8_t> buffer;
    stl::timer::Countdown refresh{stl::time::Millis(kMembershipRefreshMs)};
    try {
        LOG_DEBUG("Creating discovery server socket ..");
        LOG_DEBUG("Opening discovery server socket ..");
        socket.open(network::IPVerE::IPv4, network::ComTypeE::Connectionless, network::IPProtoE::UDP);
        LOG_DEBUG("Configuring discovery server socket ..");
        socket.setU8(network::SocketBase::U8E::MulticastTTL, 1);
        socket.setBool(network::SocketBase::BoolE::MulticastLoop, true);
        socket.setBool(network::SocketBase::BoolE::ReuseAddress, true);
        LOG_DEBUG("Binding discovery server socket to port {} ..", kDiscoveryPort);
        socket.bind(network::NetworkAddress("0.0.0.0", kDiscoveryPort));
        LOG_INFO("Discovery server listening on {}:{}", kMulticastGroup, kDiscoveryPort);
        LOG_DEBUG("Setting discovery server socket to non-blocking ..");
        socket.blocking(false);
        timeval timeout{};
        timeout.tv_sec = 0;
        timeout.tv_usec = 200000;
        if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
            LOG_WARN("Failed to set socket receive timeout, shutdown may be slow");
        }
        buffer.assign(kMaxDatagramBytes, 0);
        LOG_INFO("Discovery server started.");
        m_memberships.clear();
        refreshMemberships(socket);
        refresh.reset();
    } catch (std::exception const& e) {
        LOG_CRITICAL("Discovery server socket setup failed: {}", e.what());
        return;
    } catch (...) {
        LOG_CRITICAL("Discovery server socket setup failed with unknown exception");
        return;
    }

    while (!params->stopRequested.load() && !m_stopRequested.load()) {
        try {
            refresh.check();
            if (refresh.isExpired()) {
                refreshMemberships(socket);
                refresh.reset();
            }
            LOG_TRACE("Discovery server waiting for data ..");
            network::NetworkAddress from;
            unsigned long received = 0;
            stl::ErrorE const result = socket.receiveFrom(buffer.data(), buffer.size(), from, received);
            if (result != stl::ErrorE::Ok || received == 0) {
                LOG_TRACE("Discovery server no data received, retrying ..");
                // Up to 500 ms in 50 ms steps; a datagram or a stop ends the wait early.
                for (int step = 0; step < kWaitSteps; ++step) {
                    if (params->stopRequested.load() || m_stopRequested.load()) {
                        break;
                    }
                    pollfd readable{socket.fd(), POLLIN, 0};
                    if (::poll(&readable, 1, kWaitStepMs) > 0) {
                        break;
                    }
                }
                continue;
            }
            LOG_DEBUG("Discovery server received {} bytes from {}:{}", received, from.getAsIPv4().ipStr(),
                      from.getPort());
            processDatagram(buffer.data(), received, from);
        } catch (std::exception const& e) {
            LOG_ERROR("Discovery server error [{}] {}", __LINE__, e.what());
        } catch (...) {
            LOG_ERROR("Discovery server error [{}] Unknown exception", __LINE__);
        }
    }
    LOG_WARN("Discovery server stopped");
    socket.close();
}

bool QELTDiscoveryServer::passRateLimit(stl::String const& sender, int64_t nowMs)
{
    auto const it = m_lastPacket.find(sender);
    // A clock set back leaves earlier times in the future: they must not silence a sender until
    // the clock has caught up with them.
    if (it != m_lastPacket.end() && nowMs - it->second >= 0 && nowMs - it->second < kRateLimitMs) {
        return false;
    }
    m_lastPacket[sender] = nowMs;
    if (m_lastPacket.size() > kMaxRateLimitEntries) {
        for (auto entry = m_lastPacket.begin(); entry != m_lastPacket.end();) {
            int64_t const age = nowMs - entry->second;
            entry = age >= kRateLimitMs || age < 0 ? m_lastPacket.erase(entry) : std::next(entry);
        }
    }
    return true;
}

bool QELTDiscoveryServer::processDatagram(uint8_t const* data, std::size_t size, network::NetworkAddress const& from)
{
    PacketCheck const check = checkPacket(data, size);
    if (check.result == PacketCheckE::TooShort || check.result == PacketCheckE::BadLength) {
        return false;
    }
    stl::String const sender(from.getAsIPv4().ipStr());
    if (check.result == PacketCheckE::BadCrc) {
        LOG_WARN("Discovery: CRC mismatch from {}:{} (expected 0x{:08X}, got 0x{:08X}), dropping packet",
                 sender.c_str(), from.getPort(), check.carried, check.computed);
        return false;
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        if (!passRateLimit(sender, utcNowMs())) {
            LOG_TRACE("Discovery: Rate-limited packet from {}", sender.c_str());
            return false;
        }
    }

    PacketFields fields;
    std::string error;
    switch (readPacketFields(reinterpret_cast<char const*>(data + kHeadBytes), check.length, fields, error)) {
    case PayloadE::Ok:
        break;
    case PayloadE::NoSerial:
        LOG_WARN("Discovery: No serial number in payload");
        return false;
    case PayloadE::JsonError:
        LOG_WARN("Discovery: JSON parse error: {}", error);
        return false;
    case PayloadE::UnknownError:
        LOG_WARN("Discovery: Unknown error parsing payload");
        return false;
    }

    qelt::DeviceGroupConfig const ours = qelt::DeviceManager::instance().groupConfig();
    if (ours.energy_group_id.get() != 0 && ours.energy_group_id.get() != fields.energyGroupId) {
        LOG_WARN("Discovery: Rejecting device {} with energy_group_id {} (ours: {})", fields.serialNumber.c_str(),
                 fields.energyGroupId, ours.energy_group_id.get());
        return false;
    }
    if (ours.topological_group_id.get() != 0 && ours.topological_group_id.get() != fields.topologicalGroupId) {
        LOG_WARN("Discovery: Rejecting device {} with topological_group_id {} (ours: {})",
                 fields.serialNumber.c_str(), fields.topologicalGroupId, ours.topological_group_id.get());
        return false;
    }

    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        stl::time::TimeValue const now = stl::time::getUTCTimestamp();
        auto entry = m_devices.find(fields.serialNumber);
        if (entry == m_devices.end()) {
            if (m_devices.size() >= MAX_DISCOVERED_DEVICES) {
                // A full table makes room with the entry heard longest ago, when that one expired:
                // stations that left must not keep out stations that are there.
                auto oldest = m_devices.end();
                for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
                    if (oldest == m_devices.end() || it->second.lastSeen.value() < oldest->second.lastSeen.value()) {
                        oldest = it;
                    }
                }
                if (oldest == m_devices.end() || !oldest->second.isExpiredAt(millisOf(now))) {
                    LOG_WARN("Discovery: Reached max device limit ({}), rejecting new device {}",
                             MAX_DISCOVERED_DEVICES, fields.serialNumber.c_str());
                    return false;
                }
                LOG_INFO("Discovery: Device table full, expired device {} makes room for {}",
                         oldest->first.c_str(), fields.serialNumber.c_str());
                m_devices.erase(oldest);
            }
            entry = m_devices.emplace(fields.serialNumber, DiscoveryResult()).first;
            entry->second.serialNumber = fields.serialNumber;
        }
        DiscoveryResult& device = entry->second;
        device.name = fields.name;
        device.address = from;
        device.status = fields.status;
        device.topologicalGroupId = fields.topologicalGroupId;
        device.energyGroupId = fields.energyGroupId;
        device.websocketPort = fields.websocketPort;
        device.lastSeen = now;
    }
    m_messagesReceived.fetch_add(1);
    LOG_DEBUG("Discovery: Added/updated device {} at {}:{}", fields.serialNumber.c_str(), sender.c_str(),
              from.getPort());
    return true;
}

void QELTDiscoveryServer::refreshMemberships(network::ConnectionlessServerSocket& socket)
{
    stl::Optional<std::vector<network::InterfaceInfo>> list;
    if (network::getInterfaceAddrs(list) != stl::ErrorE::Ok || !list.hasValue()) {
        LOG_WARN("Discovery: cannot enumerate network interfaces, multicast memberships left untouched");
        return;
    }
    network::IPv4 const group(kMulticastGroup);
    std::string const only = onlyInterfaceAddress();
    std::set<std::string> current;
    for (network::InterfaceInfo const& info : *list) {
        if (info.address.getIPVer() != network::IPVerE::IPv4) {
            continue;
        }
        std::string const ip = info.address.getAsIPv4().ipStr();
        if (!only.empty()) {
            // Confined to one interface (loopback included), whatever its flags.
            if (ip != only) {
                continue;
            }
        } else if ((info.flags & IFF_LOOPBACK) != 0 || (info.flags & IFF_UP) == 0 || !usableAddress(ip)) {
            continue;
        }
        current.insert(ip);
        stl::ErrorE const joined = socket.joinMulticast(group, network::IPv4(ip.c_str()));
        if (joined == stl::ErrorE::Ok || joined == stl::ErrorE::ItemAlreadyExists) {
            if (m_memberships.insert(ip).second) {
                LOG_INFO("Discovery: joined {} on {} ({})", kMulticastGroup, info.name.c_str(), ip);
            }
            continue;
        }
        if (m_memberships.erase(ip) != 0) {
            LOG_WARN("Discovery: lost multicast membership on {} ({})", info.name.c_str(), ip);
        }
        LOG_WARN("Discovery: cannot join {} on {} ({}), system error {} - will retry in {} ms", kMulticastGroup,
                 info.name.c_str(), ip, socket.getLastSysError(), kMembershipRefreshMs);
    }
    for (auto it = m_memberships.begin(); it != m_memberships.end();) {
        if (current.count(*it) == 0) {
            LOG_INFO("Discovery: interface {} is gone, dropping its membership", *it);
            it = m_memberships.erase(it);
        } else {
            ++it;
        }
    }
    if (m_memberships.empty()) {
        LOG_WARN("Discovery: no multicast membership on any interface - other stations will NOT be discovered");
    }
}

nlohmann::json QELTDiscoveryServer::getSerializedResult()
{
    nlohmann::json out = nlohmann::json::array();
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    int64_t const now = utcNowMs();
    uint64_t position = 0;
    for (auto const& [serial, device] : m_devices) {
        std::string const state = device.status.length() == 0 ? std::string("unknown") : std::string(device.status.c_str());
        out.push_back({
            {"id", ++position},
            {"serial_number", std::string(serial.c_str(), serial.length())},
            {"name", std::string(device.name.c_str(), device.name.length())},
            {"ip", std::string(device.address.getAsIPv4().ipStr())},
            {"state", state},
            {"topological_group_id", device.topologicalGroupId},
            {"energy_group_id", device.energyGroupId},
            {"last_seen", millisOf(device.lastSeen)},
            {"online", !device.isExpiredAt(now)},
        });
    }
    return out;
}

std::map<stl::String, DiscoveryResult> QELTDiscoveryServer::table()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_devices;
}

void QELTDiscoveryServer::clear()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    m_devices.clear();
    m_messagesReceived.store(0);
}

bool QELTDiscoveryServer::remove(stl::String const& serialNumber)
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_devices.erase(serialNumber) != 0;
}

std::size_t QELTDiscoveryServer::deviceCount()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_devices.size();
}

std::size_t QELTDiscoveryServer::onlineDeviceCount()
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    int64_t const now = utcNowMs();
    std::size_t online = 0;
    for (auto const& entry : m_devices) {
        online += entry.second.isExpiredAt(now) ? 0 : 1;
    }
    return online;
}
