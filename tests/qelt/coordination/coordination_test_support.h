#pragma once
// What the coordination service tests share: the group key, a transport that records what the
// service sends, and signed messages as a peer of the group builds them.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mldsa/key_codec.h"
#include "qelt/coordination/messages/message_signing.h"
#include "qelt/coordination/pq_authenticator.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/device/device_group_config.h"
#include "stl/mutex.h"

namespace qelt::test {

struct GroupKey {
    std::string privatePem;
    std::string publicPem;
};

inline GroupKey groupKey(uint8_t salt)
{
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) {
        seed[i] = static_cast<uint8_t>(salt + i);
    }
    mldsa::PrivateKey key;
    mldsa::privateKeyFromSeed(seed, 32, key);
    return {mldsa::writePrivateKeyPem(key), mldsa::writePublicKeyPem(key.publicKey)};
}

inline stl::String str(std::string const& text)
{
    return stl::String(text.c_str(), text.size());
}

// Everything the service hands to its transport, in order.
class RecordingTransport : public coordination::CoordinationTransport {
public:
    struct Sent {
        std::string kind;    // "send", "broadcast", "energy", "topological", "dial", "close"
        std::string target;  // address or host, or the group id
        nlohmann::json message;
    };

    void send(stl::String const& address, nlohmann::json const& message) override
    {
        add({"send", address.c_str(), message});
    }
    void broadcast(nlohmann::json const& message) override { add({"broadcast", "", message}); }
    void broadcastToEnergyGroup(uint64_t group, nlohmann::json const& message) override
    {
        add({"energy", std::to_string(group), message});
    }
    void broadcastToTopologicalGroup(uint64_t group, nlohmann::json const& message) override
    {
        add({"topological", std::to_string(group), message});
    }
    void connectToPeer(stl::String const& host, uint16_t port) override
    {
        add({"dial", std::string(host.c_str()) + ":" + std::to_string(port), nullptr});
    }
    void closePeer(stl::String const& stationId, stl::String const& address) override
    {
        add({"close", std::string(stationId.c_str()) + "@" + address.c_str(), nullptr});
    }

    std::vector<Sent> sent()
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        return m_sent;
    }
    void clear()
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        m_sent.clear();
    }

private:
    void add(Sent entry)
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        m_sent.push_back(std::move(entry));
    }

    stl::Mutex m_mutex;
    std::vector<Sent> m_sent;
};

// The station "ME" of the groups `groups` holding the group key `key`, sending over `wire`; false
// when the key does not load.
inline bool joinGroup(coordination::StationCoordinationService& service, GroupKey const& key,
                      DeviceGroupConfig const& groups, RecordingTransport& wire)
{
    if (!service.authenticator().loadKeyFromString(str(key.privatePem))) {
        return false;
    }
    service.setStationId("ME");
    service.initialize(groups);
    service.setTransport(&wire);
    return true;
}

// `message` dated `timestamp` and signed by `signer`.
inline nlohmann::json signedBy(coordination::PQAuthenticator& signer, coordination::CoordinationMessageBase& message,
                               uint64_t timestamp)
{
    message.timestamp = timestamp;
    nlohmann::json object = message.serialize();
    coordination::signMessage(signer, object);
    return object;
}

} // namespace qelt::test
