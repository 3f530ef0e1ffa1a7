#include "qelt/coordination/discovery/qelt_discovery_server.h"

#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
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

QELTDiscoveryServer::QELTDiscoveryServer()
    : Runnable(stl::String("Discovery-Server")), m_stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

QELTDiscoveryServer::~QELTDiscoveryServer()
{
    requestStop();
    RunnableBase::stop();
    // A worker detached after a stop that timed out may still wait on the descriptor.
    if (m_stopFd >= 0 && !running()) {
        ::close(m_stopFd);
    }
}

void QELTDiscoveryServer::requestStop()
{
    m_stopRequested.store(true);
    if (m_stopFd >= 0) {
        uint64_t const one = 1;
        ssize_t const written = ::write(m_stopFd, &one, sizeof(one));
        (void)written; // a full counter already wakes the worker
    }
}

void QELTDiscoveryServer::clearStopRequest()
{
    m_stopRequested.store(false);
    if (m_stopFd >= 0) {
        uint64_t pending = 0;
        ssize_t const read = ::read(m_stopFd, &pending, sizeof(pending));
        (void)read; // nothing pending: EAGAIN
    }
}

bool QELTDiscoveryServer::start()
{
    try {
        if (running()) {
            return false;
        }
        m_messagesReceived.store(0);
        clearStopRequest();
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
        requestStop();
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
        // The arrival interface of each datagram, for a listener confined to one interface.
        int const on = 1;
        if (::setsockopt(socket.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0) {
            LOG_WARN("Discovery: cannot learn the arrival interface of packets, a confined listener hears nothing");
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

    auto const stopping = [&] { return params->stopRequested.load() || m_stopRequested.load(); };
    while (!stopping()) {
        try {
            refresh.check();
            if (refresh.isExpired()) {
                refreshMemberships(socket);
                refresh.reset();
                refresh.check();
            }
            // Asleep until a datagram, the stop or the next membership refresh: the whole period
            // as one wait, never in short steps.
            int64_t const untilRefreshMs = stl::time::Millis(refresh.duration() - refresh.elapsed()).value();
            // Without a stop descriptor (none could be made) the stop is looked at every 500 ms.
            int64_t const longestMs = m_stopFd >= 0 ? kMembershipRefreshMs : 500;
            int const timeoutMs = static_cast<int>(std::max<int64_t>(1, std::min(untilRefreshMs, longestMs)));
            LOG_TRACE("Discovery server waiting for data ..");
            pollfd waits[2] = {{socket.fd(), POLLIN, 0}, {m_stopFd, POLLIN, 0}};
            int const ready = ::poll(waits, m_stopFd >= 0 ? 2 : 1, timeoutMs);
            if (ready < 0 && errno != EINTR) {
                // An unusable socket must not spin the worker: wait out the period.
                params->sleepFor(timeoutMs);
                continue;
            }
            if (ready <= 0 || (waits[1].revents & POLLIN) != 0 || (waits[0].revents & POLLIN) == 0) {
                continue;
            }
            // A burst is drained at once.
            while (!stopping()) {
                network::NetworkAddress from;
                unsigned arrival = 0;
                std::size_t const received = receiveDatagram(socket.fd(), buffer, from, arrival);
                if (received == 0) {
                    LOG_TRACE("Discovery server no data received, retrying ..");
                    break;
                }
                LOG_DEBUG("Discovery server received {} bytes from {}:{}", received, from.getAsIPv4().ipStr(),
                          from.getPort());
                if (!arrivedOnOwnInterface(arrival, from)) {
                    continue;
                }
                processDatagram(buffer.data(), received, from);
            }
        } catch (std::exception const& e) {
            LOG_ERROR("Discovery server error [{}] {}", __LINE__, e.what());
        } catch (...) {
            LOG_ERROR("Discovery server error [{}] Unknown exception", __LINE__);
        }
    }
    LOG_WARN("Discovery server stopped");
    socket.close();
}

std::size_t QELTDiscoveryServer::receiveDatagram(int fd, std::vector<uint8_t>& buffer, network::NetworkAddress& from,
                                                 unsigned& arrival)
{
    iovec data{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr message{};
    message.msg_name = from.sockAddr();
    message.msg_namelen = network::NetworkAddress::sizeMax();
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t const count = ::recvmsg(fd, &message, MSG_DONTWAIT);
    if (count <= 0) {
        return 0;
    }
    arrival = 0;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info{};
            std::memcpy(&info, CMSG_DATA(header), sizeof(info));
            arrival = static_cast<unsigned>(info.ipi_ifindex);
        }
    }
    return static_cast<std::size_t>(count);
}

bool QELTDiscoveryServer::arrivedOnOwnInterface(unsigned arrival, network::NetworkAddress const& from)
{
    if (m_everywhere) {
        return true;
    }
    if (arrival != 0 && arrival == m_onlyInterfaceIndex) {
        return true;
    }
    std::string const sender(from.getAsIPv4().ipStr());
    m_refusals.refuse("other interface", sender, [&](std::string const& more) {
        LOG_DEBUG("Discovery: Ignoring packet from {} that arrived on another interface than {}{}", sender,
                  m_confinedTo, more);
    });
    return false;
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
    // Refusals are logged once per kind and sender, then as a count at most once a minute: a
    // flood of bad datagrams must not fill the log.
    std::string const source(sender.c_str(), sender.length());
    if (check.result == PacketCheckE::BadCrc) {
        m_refusals.refuse("crc", source, [&](std::string const& more) {
            LOG_WARN("Discovery: CRC mismatch from {}:{} (expected 0x{:08X}, got 0x{:08X}), dropping packet{}",
                     source, from.getPort(), check.carried, check.computed, more);
        });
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
        m_refusals.refuse("no serial", source, [](std::string const& more) {
            LOG_WARN("Discovery: No serial number in payload{}", more);
        });
        return false;
    case PayloadE::JsonError:
        m_refusals.refuse("json", source, [&](std::string const& more) {
            LOG_WARN("Discovery: JSON parse error: {}{}", error, more);
        });
        return false;
    case PayloadE::UnknownError:
        m_refusals.refuse("payload", source, [](std::string const& more) {
            LOG_WARN("Discovery: Unknown error parsing payload{}", more);
        });
        return false;
    }

    qelt::DeviceGroupConfig const ours = qelt::DeviceManager::instance().groupConfig();
    if (ours.energy_group_id.get() != 0 && ours.energy_group_id.get() != fields.energyGroupId) {
        m_refusals.refuse("energy group", source, [&](std::string const& more) {
            LOG_WARN("Discovery: Rejecting device {} with energy_group_id {} (ours: {}){}", fields.serialNumber.c_str(),
                     fields.energyGroupId, ours.energy_group_id.get(), more);
        });
        return false;
    }
    if (ours.topological_group_id.get() != 0 && ours.topological_group_id.get() != fields.topologicalGroupId) {
        m_refusals.refuse("topological group", source, [&](std::string const& more) {
            LOG_WARN("Discovery: Rejecting device {} with topological_group_id {} (ours: {}){}",
                     fields.serialNumber.c_str(), fields.topologicalGroupId, ours.topological_group_id.get(), more);
        });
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
    DiscoveryScope const scope = discoveryScope();
    std::string const& only = scope.address;
    std::set<std::string> current;
    m_onlyInterfaceIndex = 0;
    m_everywhere = scope.everywhere;
    m_confinedTo = scope.name;
    for (network::InterfaceInfo const& info : *list) {
        if (info.address.getIPVer() != network::IPVerE::IPv4) {
            continue;
        }
        std::string const ip = info.address.getAsIPv4().ipStr();
        if (!scope.everywhere) {
            // Confined to one interface (loopback included), whatever its flags; to none when
            // there is no address to use.
            if (only.empty() || ip != only) {
                continue;
            }
            m_onlyInterfaceIndex = ::if_nametoindex(info.name.c_str());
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
