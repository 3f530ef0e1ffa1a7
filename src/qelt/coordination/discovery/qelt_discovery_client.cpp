#include "qelt/coordination/discovery/qelt_discovery_client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <exception>
#include <vector>

#include "log/logger.h"
#include "qelt/coordination/discovery/discovery_packet.h"
#include "discovery_interface.h"
#include "qelt/device/device_group_config.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_device_info.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/network/network_interface.h"
#include "stl/network/udp_socket.h"
#include "stl/optional.h"

using namespace qelt::coordination::discovery;

QELTDiscoveryClient& QELTDiscoveryClient::instance()
{
    static QELTDiscoveryClient client;
    return client;
}

QELTDiscoveryClient::QELTDiscoveryClient() : Runnable(stl::String("Discovery-Client")) {}

QELTDiscoveryClient::~QELTDiscoveryClient()
{
    m_stopRequested.store(true);
    RunnableBase::stop();
}

bool QELTDiscoveryClient::start(stl::timer::Countdown const& interval)
{
    try {
        // The running worker keeps its interval: a second start must not reset it under the worker.
        if (running()) {
            return false;
        }
        m_interval = interval;
        m_messagesSent.store(0);
        m_stopRequested.store(false);
        Runnable::start(&QELTDiscoveryClient::worker, this);
        return true;
    } catch (...) {
        LOG_CRITICAL("Discovery client error [{}] Unknown exception", __LINE__);
        return false;
    }
}

void QELTDiscoveryClient::stop()
{
    try {
        m_stopRequested.store(true);
        RunnableBase::stop();
    } catch (...) {
        LOG_CRITICAL("Discovery client error [{}] Unknown exception", __LINE__);
    }
}

void QELTDiscoveryClient::worker(stl::RunnableBase::Params const* params, QELTDiscoveryClient* self)
{
    self->workerInternal(params);
}

nlohmann::json QELTDiscoveryClient::networkInterfaces()
{
    nlohmann::json interfaces = nlohmann::json::array();
    stl::Optional<std::vector<network::InterfaceInfo>> list;
    if (network::getInterfaceAddrs(list) != stl::ErrorE::Ok || !list.hasValue()) {
        LOG_WARN("Cannot get network interfaces");
        return interfaces;
    }
    LOG_DEBUG("Discovery: Found {} network interfaces", list->size());
    // Confined to one interface: only its address is announced, loopback included, so no peer
    // dials this station on an interface it does not listen for discovery on.
    DiscoveryScope const scope = discoveryScope();
    std::string const& only = scope.address;
    for (network::InterfaceInfo const& info : *list) {
        if (!scope.everywhere) {
            if (only.empty() || info.address.getIPVer() != network::IPVerE::IPv4 ||
                std::string(info.address.getAsIPv4().ipStr()) != only) {
                LOG_DEBUG("Discovery: Skipping interface {} (discovery confined to {})", info.name.c_str(), scope.name);
                continue;
            }
        } else if ((info.flags & IFF_LOOPBACK) != 0) {
            LOG_DEBUG("Discovery: Skipping loopback interface {}", info.name.c_str());
            continue;
        }
        if ((info.flags & IFF_UP) == 0 && scope.everywhere) {
            LOG_DEBUG("Discovery: Skipping interface {} (not up)", info.name.c_str());
            continue;
        }
        std::string const ip = info.address.getIPVer() == network::IPVerE::IPv4
            ? std::string(info.address.getAsIPv4().ipStr())
            : std::string(info.address.getIPStr().c_str());
        if (info.address.getIPVer() != network::IPVerE::IPv4 || ip == "0.0.0.0" || ip.rfind("169.254.", 0) == 0) {
            LOG_DEBUG("Discovery: Skipping interface {} with invalid IP {}", info.name.c_str(), ip);
            continue;
        }
        LOG_DEBUG("Discovery: Adding interface {} with IP {}", info.name.c_str(), ip);
        interfaces.push_back({
            {"name", std::string(info.name.c_str(), info.name.length())},
            {"ip", ip},
            {"netmask", std::string(info.netmask.getAsIPv4().ipStr())},
            {"broadcast", std::string(info.broadcast.getAsIPv4().ipStr())},
            {"flags", static_cast<uint64_t>(info.flags)},
        });
    }
    LOG_DEBUG("Discovery: Network array has {} entries", interfaces.size());
    return interfaces;
}

nlohmann::json QELTDiscoveryClient::buildDocument()
{
    qelt::DeviceManager& device = qelt::DeviceManager::instance();
    qelt::DeviceGet const snapshot = device.deviceGet();
    nlohmann::json document = nlohmann::json::object();
    document["device"] = snapshot.info.serialize();
    document["status"] = snapshot.status.serialize();
    document["config"] = snapshot.config.serialize();
    document["group"] = device.groupConfig().serialize(false);
    document["network"] = networkInterfaces();
    // Where this station takes coordination peers: the port it listens on, also when it was
    // moved from the default.
    document["websocket_port"] = static_cast<uint64_t>(qelt::ws::QELTWebsocketService::instance().port());
    return document;
}

void QELTDiscoveryClient::workerInternal(stl::RunnableBase::Params const* params)
{
    network::ConnectionlessClientSocket socket;
    m_multicastAllowed = true;
    try {
        LOG_DEBUG("Opening discovery client socket ..");
        socket.open(network::IPVerE::IPv4, network::ComTypeE::Connectionless, network::IPProtoE::UDP);
        LOG_DEBUG("Configuring discovery client socket ..");
        socket.setU8(network::SocketBase::U8E::MulticastTTL, 1);
        socket.setBool(network::SocketBase::BoolE::MulticastLoop, true);
        socket.blocking(false);
        m_multicastInterface.clear();
        LOG_INFO("Discovery client socket initialized successfully");
    } catch (std::exception const& e) {
        LOG_CRITICAL("Discovery client socket setup failed: {}", e.what());
        return;
    } catch (...) {
        LOG_CRITICAL("Discovery client socket setup failed with unknown exception");
        return;
    }
    m_interval.reset();
    LOG_INFO("Discovery client started, sending to {}:{}", kMulticastGroup, kDiscoveryPort);

    while (!params->stopRequested.load() && !m_stopRequested.load()) {
        m_interval.check();
        if (!m_interval.isExpired()) {
            // Asleep until the next packet is due; a stop ends the wait at once.
            params->sleepUntil(stl::time::getUpTime() + (m_interval.duration() - m_interval.elapsed()));
            continue;
        }
        try {
            sendOnce(socket);
        } catch (std::exception const& e) {
            LOG_ERROR("Discovery client error [{}] {}", __LINE__, e.what());
        } catch (...) {
            LOG_ERROR("Discovery client error [{}] Unknown exception", __LINE__);
        }
        m_interval.reset();
    }
    LOG_INFO("Discovery client stopped");
    socket.close();
}

void QELTDiscoveryClient::sendOnce(network::ConnectionlessClientSocket& socket)
{
    LOG_DEBUG("Sending discovery message");
    std::string const text = packetText(buildDocument());
    if (text.size() > kMaxTextBytes) {
        if (!m_oversizeLogged) {
            LOG_ERROR("Discovery: packet text of {} bytes exceeds the {} bytes other stations accept - they will "
                      "not discover this station",
                      text.size(), kMaxTextBytes);
            m_oversizeLogged = true;
        }
    } else {
        m_oversizeLogged = false;
    }
    std::vector<uint8_t> const packet = encodePacket(text);
    // Confined to one interface: the multicast copy leaves out of it alone (its address may come
    // and go, so it is looked at for each packet); confined to none: nothing leaves.
    DiscoveryScope const scope = discoveryScope();
    if (!scope.everywhere) {
        if (scope.address.empty()) {
            LOG_DEBUG("Discovery: nothing sent, no interface to send on");
            return;
        }
        if (scope.address != m_multicastInterface) {
            m_multicastInterface = scope.address;
            in_addr outgoing{};
            ::inet_pton(AF_INET, scope.address.c_str(), &outgoing);
            m_multicastAllowed =
                ::setsockopt(socket.fd(), IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof(outgoing)) == 0;
            if (!m_multicastAllowed) {
                // Never out of another interface than the one allowed: no multicast copy at all.
                LOG_WARN("Discovery client: cannot send multicast out of {} only, sending the loopback copy alone",
                         scope.address);
            }
        }
    }
    bool const multicast = m_multicastAllowed &&
        sendDatagram(socket, network::NetworkAddress(kMulticastGroup, kDiscoveryPort), "multicast", packet.data(),
                     packet.size());
    if (multicast) {
        LOG_DEBUG("Discovery: Sent to multicast {}", kMulticastGroup);
    }
    // Confined to an interface other than loopback: the loopback copy would leave on another one
    // (the own listener hears the multicast copy looped back on the allowed interface instead).
    bool const loopbackAllowed = scope.everywhere || scope.address.rfind("127.", 0) == 0;
    bool const localhost = loopbackAllowed &&
        sendDatagram(socket, network::NetworkAddress("127.0.0.1", kDiscoveryPort), "localhost", packet.data(),
                     packet.size());
    if (localhost) {
        LOG_DEBUG("Discovery: Sent to localhost");
    }
    if (multicast || localhost) {
        m_messagesSent.fetch_add(1);
        LOG_DEBUG("Discovery message sent successfully");
    } else {
        LOG_WARN("Discovery client: failed to send to any address");
    }
}

bool QELTDiscoveryClient::sendDatagram(network::ConnectionlessClientSocket& socket,
                                       network::NetworkAddress const& destination, char const* label,
                                       uint8_t const* data, std::size_t size)
{
    stl::timer::Countdown limit{stl::time::Sec(1)};
    limit.reset();
    std::size_t sent = 0;
    while (sent < size && !m_stopRequested.load()) {
        limit.check();
        if (!limit.isRunning()) {
            break;
        }
        unsigned long written = 0;
        stl::ErrorE const result = socket.sendTo(destination, data + sent, size - sent, written);
        if (result != stl::ErrorE::Ok) {
            LOG_DEBUG("Discovery: sendTo {} failed with error {}", label, static_cast<int>(result));
            break;
        }
        sent += written;
    }
    return sent == size;
}
