#pragma once
// A reusable MQTT 5 client on the Paho asynchronous client: configuration, connection, the one
// subscription, recovery, and processMessage for each arriving message.
//
// Recovery has one path: the library's automatic reconnect (1 s, doubling up to 60 s), which also
// retries a first connect that failed. The callbacks only log and track the link; nothing sleeps
// on the library's callback thread. The subscription is made in `connected`, which the library
// calls once for every connection it makes, so every connection subscribes exactly once.
//
// Callbacks, processMessage included, run on the library's callback thread; init, establish and
// disband on the owner's. A derived class calls disband() in its own destructor, before the parts
// that processMessage uses are gone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <mqtt/async_client.h>
#include <nlohmann/json.hpp>

#include "qelt/mqtt/mqtt_client_config.h"
#include "stl/string.h"

namespace qelt::mqtt {

class MqttClientBase : public ::mqtt::callback, public virtual ::mqtt::iaction_listener {
public:
    MqttClientBase() = default;
    ~MqttClientBase() override;
    MqttClientBase(MqttClientBase const&) = delete;
    MqttClientBase& operator=(MqttClientBase const&) = delete;

    // Reads the client configuration, builds a fresh client for "mqtt://" broker_ip ":" port and
    // the connect options; false when the configuration is not an object.
    bool init(nlohmann::json const& config);
    // Starts the connect and waits up to 10 s for it; a failed or slow connect is logged and left
    // to the library's retries. False only without a client.
    bool establish();
    // Disconnects (waiting up to 5 s) and destroys the client.
    void disband();
    // Whether the client is connected to the broker now, as the callbacks report it.
    bool linkUp() const { return m_linkUp.load(); }
    // Connections made since init (each subscribes once).
    uint32_t connectionCount() const { return m_connections.load(); }
    // Subscriptions the broker acknowledged since init.
    uint32_t subscriptionCount() const { return m_subscriptions.load(); }

protected:
    void connected(std::string const& cause) override;
    void connection_lost(std::string const& cause) override;
    void message_arrived(::mqtt::const_message_ptr message) override;
    void delivery_complete(::mqtt::delivery_token_ptr) override {}
    virtual void processMessage(stl::String const& topic, stl::String const& payload) = 0;
    void on_failure(::mqtt::token const& token) override;
    void on_success(::mqtt::token const& token) override;

    // Payloads above this are logged by their size only, unread [bytes].
    static constexpr std::size_t kMaxLoggedPayloadBytes = 4096;
    // The payload for a log line: a command's "token" masked; anything that is not JSON, or is over
    // kMaxLoggedPayloadBytes, only by its size.
    static std::string loggablePayload(std::string const& payload);

    MqttClientConfig m_config;
    // Replaced only under m_clientMutex, which the callback thread takes to use it; a client is
    // destroyed after the lock is released, since its destruction waits for the callback thread.
    std::mutex m_clientMutex;
    std::unique_ptr<::mqtt::async_client> m_client;
    // Held until the client is destroyed: the library may still signal a token after its waiter
    // returned, so a token must not go away before the library's threads do.
    ::mqtt::token_ptr m_connectToken;
    ::mqtt::connect_options m_connectOptions;
    bool m_initialized = false;
    std::atomic<bool> m_stop{false};

private:
    std::atomic<bool> m_linkUp{false};
    std::atomic<uint32_t> m_connections{0};
    std::atomic<uint32_t> m_subscriptions{0};
};

} // namespace qelt::mqtt
