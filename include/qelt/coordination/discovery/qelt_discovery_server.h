#pragma once
// The discovery listener: receives the discovery packets of the stations on the local network
// (UDP port 25400, multicast group 239.255.0.1 joined on every usable IPv4 interface, and the
// loopback copy of its own station) and keeps a table of the stations heard, keyed by serial
// number. The coordination service dials the stations of the table; the HTTP API lists, counts,
// clears and edits it.
//
// One worker thread ("Discovery-Server"). The lock guards the station table and the per-sender
// rate-limit times; the worker holds it only to check the rate limit and to update the table.
// The worker sleeps in one wait on the socket and a stop descriptor until a datagram, the stop or
// the next membership refresh (30 s). With QELT_DISCOVERY_INTERFACE set it hears only datagrams
// that arrived on that interface.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/rate_limited_log.h"
#include "stl/mutex.h"
#include "stl/network/network_address.h"
#include "stl/runnable.h"
#include "stl/string.h"
#include "stl/time.h"

namespace network {
class ConnectionlessServerSocket;
}

// One station heard.
struct DiscoveryResult {
    // Empty texts, zero ids, lastSeen now.
    DiscoveryResult();

    // More than 30000 ms since the last accepted packet, by the UTC clock.
    bool isExpired() const;
    bool isExpiredAt(int64_t nowMs) const;

    stl::String serialNumber;
    stl::String name; // the station's "custom_name"
    network::NetworkAddress address; // sender of the last accepted packet
    stl::String status;              // station state text; empty when the packet had none
    uint64_t topologicalGroupId = 0;
    uint64_t energyGroupId = 0;
    stl::time::TimeValue lastSeen;   // UTC of the last accepted packet (whole seconds)
    uint16_t websocketPort = 25433;  // where the station takes coordination peers
};

class QELTDiscoveryServer
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, QELTDiscoveryServer*), QELTDiscoveryServer*> {
public:
    static constexpr uint32_t MAX_DISCOVERED_DEVICES = 256;
    static constexpr int64_t kExpiryMs = 30000;
    static constexpr int64_t kRateLimitMs = 2000;           // a sender's packets closer than this are dropped
    static constexpr int64_t kMembershipRefreshMs = 30000;

    static QELTDiscoveryServer& instance();

    QELTDiscoveryServer();
    ~QELTDiscoveryServer() override;

    // False when the worker runs already; else empties the table, clears the counter and starts it.
    bool start();
    void stop();

    // One object per table entry, in serial-number order (see the discovery endpoints).
    nlohmann::json getSerializedResult();

    // A copy of the table, taken under the lock.
    std::map<stl::String, DiscoveryResult> table();
    // Empties the table and clears the accepted-packet counter; rate-limit times stay.
    void clear();
    // Erases one entry; false when there is none under that serial number.
    bool remove(stl::String const& serialNumber);
    // Entries, and entries not expired, each counted in a locked pass of its own.
    std::size_t deviceCount();
    std::size_t onlineDeviceCount();
    uint32_t messagesReceived() const { return m_messagesReceived.load(); }

    // Checks one received datagram and, when it passes, enters its station; true when accepted.
    // The worker's step, open for tests that feed datagrams without a socket.
    bool processDatagram(uint8_t const* data, std::size_t size, network::NetworkAddress const& from);

private:
    static void worker(stl::RunnableBase::Params const* params, QELTDiscoveryServer* self);
    void workerInternal(stl::RunnableBase::Params const* params);
    void refreshMemberships(network::ConnectionlessServerSocket& socket);
    // Raises the stop request and wakes the worker's wait; clears both before a start.
    void requestStop();
    void clearStopRequest();
    // One datagram without waiting, with the index of the interface it arrived on (0: unknown);
    // 0 bytes when there is none.
    static std::size_t receiveDatagram(int fd, std::vector<uint8_t>& buffer, network::NetworkAddress& from,
                                       unsigned& arrival);
    // With QELT_DISCOVERY_INTERFACE set: whether the datagram arrived on that interface.
    bool arrivedOnOwnInterface(unsigned arrival, network::NetworkAddress const& from);
    // True when the sender may be heard now; records its time then.
    bool passRateLimit(stl::String const& sender, int64_t nowMs);

    stl::Mutex m_mutex{stl::String("DiscoveryServer")};
    std::map<stl::String, DiscoveryResult> m_devices;
    std::map<stl::String, int64_t> m_lastPacket; // sender IPv4 text -> UTC of its last packet past the limit [ms]
    std::atomic<uint32_t> m_messagesReceived{0};
    std::atomic<bool> m_stopRequested{false};
    std::set<std::string> m_memberships; // worker only: interface addresses joined to the group
    unsigned m_onlyInterfaceIndex = 0;   // worker only: index of the one allowed interface; 0: none found
    bool m_everywhere = true;            // worker only: discovery not confined (at the last refresh)
    std::string m_confinedTo;            // worker only: what QELT_DISCOVERY_INTERFACE named then
    int m_stopFd = -1;                   // eventfd: readable once a stop is requested
    qelt::RateLimitedLog m_refusals;     // lines of refused packets, per sender
};
