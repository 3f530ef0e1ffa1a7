#include "qelt/mqtt/mqtt_client_config.h"

#include <string>

#include "log/logger.h"

namespace qelt::mqtt {

namespace {

bool readText(nlohmann::json const& document, char const* key, stl::String& out)
{
    auto const found = document.find(key);
    if (found == document.end() || !found->is_string()) {
        return false;
    }
    std::string const& text = found->get_ref<std::string const&>();
    out = stl::String(text.c_str(), text.size());
    return true;
}

template <typename Unsigned>
bool readUnsigned(nlohmann::json const& document, char const* key, Unsigned& out)
{
    auto const found = document.find(key);
    if (found == document.end() || !found->is_number_unsigned()) {
        return false;
    }
    uint64_t const value = found->get<uint64_t>();
    if (value > static_cast<uint64_t>(static_cast<Unsigned>(-1))) {
        return false;
    }
    out = static_cast<Unsigned>(value);
    return true;
}

} // namespace

stl::ErrorE MqttClientConfig::deserialize(nlohmann::json const& document)
{
    if (!document.is_object()) {
        return stl::ErrorE::ParserError;
    }
    if (!readText(document, "broker_ip", broker_ip)) {
        LOG_WARN("MQTT broker IP not found in config, using default {}", broker_ip.c_str());
    }
    if (!readUnsigned(document, "broker_port", broker_port)) {
        LOG_WARN("MQTT broker port not found in config, using default {}", broker_port);
    }
    if (!readText(document, "client_id", client_id)) {
        LOG_WARN("MQTT client ID not found in config, using default '{}'", client_id.c_str());
    }
    if (!readText(document, "topic", topic)) {
        LOG_WARN("MQTT topic not found in config, using default '{}'", topic.c_str());
    }
    if (!readUnsigned(document, "qos", qos)) {
        LOG_WARN("MQTT QoS not found in config, using default {}", qos);
    }
    if (!readText(document, "username", username)) {
        LOG_WARN("MQTT username not found in config, using default '{}'", username.c_str());
    }
    stl::String secret;
    if (readText(document, "password", secret)) {
        password = secret;
    } else {
        LOG_WARN("MQTT password not configured");
    }
    if (!readUnsigned(document, "keep_alive_interval", keep_alive_interval)) {
        LOG_WARN("MQTT keep alive interval not found in config, using default {} seconds", keep_alive_interval);
    }
    if (!readUnsigned(document, "reconnect_delay", reconnect_delay)) {
        LOG_WARN("MQTT reconnect delay not found in config, using default {} seconds", reconnect_delay);
    }
    if (!readUnsigned(document, "connection_timeout", connection_timeout)) {
        LOG_WARN("MQTT connection timeout not found in config, using default {} seconds", connection_timeout);
    }
    if (!readUnsigned(document, "max_reconnect_attempts", max_reconnect_attempts)) {
        LOG_WARN("MQTT max reconnect attempts not found in config, using default infinite attempts");
    }
    return stl::ErrorE::Ok;
}

} // namespace qelt::mqtt
