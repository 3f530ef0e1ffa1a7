#include "qelt/mqtt/mqtt_client_base.h"

#include <chrono>
#include <exception>

#include "log/logger.h"
#include "qelt/ws/client_message.h"
#include "stl/mask.h"

namespace qelt::mqtt {

namespace {

constexpr auto kConnectWait = std::chrono::seconds(10);
constexpr auto kDisconnectWait = std::chrono::seconds(5);
constexpr int kKeepAliveS = 3;
constexpr int kConnectTimeoutS = 30;
constexpr int kRetryMinS = 1;
constexpr int kRetryMaxS = 60;

std::string text(stl::String const& value)
{
    return std::string(value.c_str(), value.length());
}

} // namespace

MqttClientBase::~MqttClientBase()
{
    disband();
}

bool MqttClientBase::init(nlohmann::json const& config)
{
    // the callbacks of an earlier client read the configuration: that client goes first
    std::unique_ptr<::mqtt::async_client> previous;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        previous = std::move(m_client);
    }
    previous.reset();
    m_connectToken.reset();
    if (m_config.deserialize(config) != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to parse MQTT client config");
        return false;
    }
    std::string const uri = "mqtt://" + text(m_config.broker_ip) + ":" + std::to_string(m_config.broker_port);
    LOG_INFO("Connecting to MQTT broker at {} with client ID '{}'", uri, m_config.client_id.c_str());
    m_linkUp.store(false);
    m_connections.store(0);
    m_subscriptions.store(0);
    // throws for a URI the library refuses; the registry reports it
    auto client = std::make_unique<::mqtt::async_client>(uri, text(m_config.client_id),
                                                         ::mqtt::create_options(MQTTVERSION_5), nullptr);
    client->set_callback(*this);
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        m_client = std::move(client);
    }

    ::mqtt::connect_options options;
    options.set_mqtt_version(MQTTVERSION_5);
    options.set_connect_timeout(kConnectTimeoutS);
    options.set_clean_start(false); // the broker keeps this client's session
    options.set_keep_alive_interval(kKeepAliveS);
    options.set_automatic_reconnect(kRetryMinS, kRetryMaxS);
    options.set_user_name(text(m_config.username));
    options.set_password(m_config.password.hasValue() ? text(*m_config.password) : std::string());
    m_connectOptions = options;
    m_stop.store(false);
    m_initialized = true;
    return true;
}

bool MqttClientBase::establish()
{
    if (!m_initialized || !m_client) {
        LOG_ERROR("MQTT client not initialized");
        return false;
    }
    try {
        m_connectToken = m_client->connect(m_connectOptions, nullptr, *this);
        m_connectToken->wait_for(kConnectWait);
    } catch (::mqtt::exception const& e) {
        LOG_WARN("[MQTT] Connection failed: {} (will retry in background)", e.what());
    } catch (...) {
        LOG_WARN("[MQTT] Connection failed (will retry in background)");
    }
    return true;
}

void MqttClientBase::disband()
{
    m_stop.store(true);
    if (!m_client) {
        if (m_initialized) {
            LOG_ERROR("MQTT client not initialized");
        }
        return;
    }
    ::mqtt::token_ptr disconnectToken; // outlives the client (see m_connectToken)
    try {
        disconnectToken = m_client->disconnect();
        disconnectToken->wait_for(kDisconnectWait);
    } catch (...) {
        LOG_WARN("[MQTT] Disconnect exception (may already be disconnected)");
    }
    std::unique_ptr<::mqtt::async_client> client;
    {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        client = std::move(m_client);
    }
    client.reset();
    m_connectToken.reset();
    m_initialized = false;
    m_linkUp.store(false);
}

void MqttClientBase::connected(std::string const&)
{
    m_linkUp.store(true);
    m_connections.fetch_add(1);
    LOG_INFO("Connection success");
    if (m_stop.load()) {
        return;
    }
    LOG_INFO("Subscribing to topic '{}' for client {} using QoS{}", m_config.topic.c_str(), m_config.client_id.c_str(),
             m_config.qos);
    try {
        std::lock_guard<std::mutex> lock(m_clientMutex);
        if (m_client && !m_stop.load()) {
            m_client->subscribe(text(m_config.topic), m_config.qos, nullptr, *this);
        }
    } catch (std::exception const& e) {
        LOG_WARN("[MQTT] Subscribing to '{}' failed: {}", m_config.topic.c_str(), e.what());
    }
}

void MqttClientBase::connection_lost(std::string const& cause)
{
    m_linkUp.store(false);
    if (cause.empty()) {
        LOG_WARN("[MQTT] Connection lost");
    } else {
        LOG_WARN("[MQTT] Connection lost: {}", cause);
    }
}

void MqttClientBase::on_failure(::mqtt::token const& token)
{
    if (token.get_type() == ::mqtt::token::Type::SUBSCRIBE) {
        LOG_WARN("[MQTT] Subscription to '{}' failed", m_config.topic.c_str());
        return;
    }
    if (!m_stop.load()) {
        LOG_WARN("[MQTT] Connection attempt failed, will retry");
    }
}

void MqttClientBase::on_success(::mqtt::token const& token)
{
    if (token.get_type() == ::mqtt::token::Type::SUBSCRIBE) {
        m_subscriptions.fetch_add(1);
        LOG_INFO("[MQTT] Subscribed to '{}'", m_config.topic.c_str());
    }
}

void MqttClientBase::message_arrived(::mqtt::const_message_ptr message)
{
    if (!message) {
        return;
    }
    std::string const& payload = message->get_payload_ref().str();
    LOG_INFO("Message arrived");
    LOG_INFO("\ttopic: '{}'", message->get_topic());
    LOG_INFO("\tpayload: '{}'", loggablePayload(payload));
    MQTTProperties const& properties = message->get_properties().c_struct();
    if (properties.count > 0) {
        std::string ids;
        for (int i = 0; i < properties.count; ++i) {
            ids += (i == 0 ? "" : ", ") + std::to_string(static_cast<int>(properties.array[i].identifier));
        }
        LOG_INFO("\tproperties ({}):\n\t  [{}]", properties.count, ids);
    }
    try {
        std::string const& topic = message->get_topic();
        processMessage(stl::String(topic.c_str(), topic.size()), stl::String(payload.c_str(), payload.size()));
    } catch (std::exception const& e) {
        LOG_WARN("[MQTT] Message handling failed: {}", e.what());
    }
}

std::string MqttClientBase::loggablePayload(std::string const& payload)
{
    if (payload.size() > kMaxLoggedPayloadBytes) {
        return "<" + std::to_string(payload.size()) + " bytes, over " + std::to_string(kMaxLoggedPayloadBytes) + ">";
    }
    nlohmann::json document;
    std::string error;
    if (!qelt::ws::ClientMessage::parse(payload, document, error)) {
        return "<" + std::to_string(payload.size()) + " bytes, not JSON>";
    }
    if (document.is_object()) {
        auto const token = document.find("token");
        if (token != document.end() && token->is_string()) {
            std::string const& value = token->get_ref<std::string const&>();
            stl::String const masked = stl::maskSecret(stl::String(value.c_str(), value.size()));
            *token = std::string(masked.c_str(), masked.length());
        }
    }
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace qelt::mqtt
