#pragma once
// The discovery sender: every send interval one discovery packet describing this station
// (identity, state, settings, group settings without the key, usable IPv4 interfaces and its
// websocket port) to the multicast group 239.255.0.1 and, as a loopback copy, to 127.0.0.1, both
// on UDP port 25400. One worker thread ("Discovery-Client").

#include <atomic>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "stl/runnable.h"
#include "stl/timer.h"

namespace network {
class ConnectionlessClientSocket;
class NetworkAddress;
}

class QELTDiscoveryClient
    : public stl::Runnable<void (*)(stl::RunnableBase::Params const*, QELTDiscoveryClient*), QELTDiscoveryClient*> {
public:
    static QELTDiscoveryClient& instance();

    QELTDiscoveryClient();
    ~QELTDiscoveryClient() override;

    // False when the worker runs already; else clears the packet counter and starts it. The first
    // packet leaves one interval after the start.
    bool start(stl::timer::Countdown const& interval);
    void stop();

    uint32_t messagesSent() const { return m_messagesSent.load(); }

    // The JSON document of one packet, from the device manager's records taken now.
    static nlohmann::json buildDocument();
    // The usable interfaces: up, not loopback, IPv4 other than 0.0.0.0 and 169.254.x.x.
    static nlohmann::json networkInterfaces();

private:
    static void worker(stl::RunnableBase::Params const* params, QELTDiscoveryClient* self);
    void workerInternal(stl::RunnableBase::Params const* params);
    void sendOnce(network::ConnectionlessClientSocket& socket);
    // All bytes to `destination` within 1 s; false otherwise.
    bool sendDatagram(network::ConnectionlessClientSocket& socket, network::NetworkAddress const& destination,
                      char const* label, uint8_t const* data, std::size_t size);

    std::atomic<uint32_t> m_messagesSent{0};
    std::atomic<bool> m_stopRequested{false};
    stl::timer::Countdown m_interval{stl::time::Sec(5)};
    bool m_oversizeLogged = false;  // worker only
    bool m_multicastAllowed = true; // worker only
    std::string m_multicastInterface; // worker only: the address multicast is sent out of; "": the system's choice
};
