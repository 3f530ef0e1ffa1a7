#pragma once
// The MQTT command client as a protocol service: settings from "protocols"."mqtt", commands
// {"cmd": "authorize", "token", "internal_id"} and {"cmd": "deauthorize"} on the subscribed topic,
// handed to the charging-point core with the source mqtt. Nothing is published back.
//
// connectionStatus() follows the broker link; while it is down the client keeps reconnecting on
// its own. Tokens never appear in full in the log. A payload that is not a JSON command, or names
// no known command, changes nothing and logs one warning.

#include <atomic>

#include "qelt/mqtt/mqtt_client_base.h"
#include "qelt/protocol/i_protocol_service.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt::protocol {

class MqttProtocolService : public IProtocolService, public mqtt::MqttClientBase {
public:
    // Largest command payload handled [bytes].
    static constexpr std::size_t kMaxPayloadBytes = 4096;

    MqttProtocolService() = default;
    ~MqttProtocolService() override;

    bool start() override;
    void stop() override;
    bool running() const override { return m_running.load(); }
    stl::ErrorE configLoad() override { return stl::ErrorE::Ok; }
    stl::ErrorE configSave() const override { return stl::ErrorE::Ok; }
    ProtocolTypeE type() const override { return ProtocolTypeE::Mqtt; }
    char const* name() const override { return "mqtt"; }
    ProtocolConnectionStatusE connectionStatus() const override;
    nlohmann::json statusJson() const override;
    nlohmann::json configJson() const override { return {{"type", "mqtt"}}; }
    bool applyConfig(nlohmann::json const&) override { return false; }
    stl::String lastError() const override;

protected:
    void processMessage(stl::String const& topic, stl::String const& payload) override;

private:
    void setLastError(char const* text);

    mutable stl::Mutex m_lock{stl::String("MqttProtocolService")}; // start against stop; the last error
    std::atomic<bool> m_running{false};
    stl::String m_lastError;
};

} // namespace qelt::protocol
