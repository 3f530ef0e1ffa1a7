#include "qelt/protocol/mqtt_protocol_service.h"

#include <exception>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/board_settings_json.h"
#include "qelt/ws/client_message.h"
#include "stl/mask.h"

namespace qelt::protocol {

namespace {

// "protocols"."mqtt" keys and the client settings they become.
struct KeyMap {
    char const* section;
    char const* client;
};
constexpr KeyMap kKeys[] = {{"broker_address", "broker_ip"}, {"port", "broker_port"}, {"client_id", "client_id"},
                            {"topic", "topic"},              {"username", "username"}, {"password", "password"}};

stl::String shortText(std::string const& text)
{
    constexpr std::size_t kShown = 64;
    return stl::String(text.c_str(), text.size() < kShown ? text.size() : kShown);
}

} // namespace

MqttProtocolService::~MqttProtocolService()
{
    // before processMessage's object is gone
    disband();
}

bool MqttProtocolService::start()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_running.load()) {
        return true;
    }
    nlohmann::json const protocols = ConfigManager::instance().getSection(stl::String("protocols"));
    nlohmann::json section = nlohmann::json::object();
    if (protocols.is_object() && protocols.contains("mqtt")) {
        section = protocols.at("mqtt");
    }
    if (!section.is_object() || section.empty()) {
        m_lastError = stl::String("No MQTT config found in protocols section");
        LOG_WARN("MQTT: no config found in protocols section");
        return false;
    }
    if (section.contains("enabled") && !section.at("enabled").get<bool>()) {
        m_lastError = stl::String("MQTT disabled in config");
        LOG_INFO("MQTT: disabled in config");
        return false;
    }
    nlohmann::json client = nlohmann::json::object();
    for (KeyMap const& key : kKeys) {
        if (section.contains(key.section)) {
            client[key.client] = section.at(key.section);
        }
    }
    if (!section.contains("broker_address") || !section.at("broker_address").is_string() ||
        section.at("broker_address").get_ref<std::string const&>().empty()) {
        m_lastError = stl::String("MQTT broker address not configured");
        LOG_WARN("MQTT: broker address is empty \u2014 cannot start");
        return false;
    }
    if (!init(client)) {
        m_lastError = stl::String("Failed to initialize MQTT client");
        LOG_ERROR("MQTT: failed to initialize client");
        return false;
    }
    if (!establish()) {
        m_lastError = stl::String("Failed to establish MQTT connection");
        LOG_ERROR("MQTT: failed to establish connection");
        return false;
    }
    m_lastError = stl::String();
    m_running.store(true);
    LOG_INFO("MQTT protocol service started");
    return true;
}

void MqttProtocolService::stop()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (!m_running.load()) {
        return;
    }
    try {
        disband();
    } catch (std::exception const& e) {
        LOG_WARN("[MQTT] Exception during stop: {}", e.what());
    } catch (...) {
        LOG_WARN("[MQTT] Unknown exception during stop");
    }
    m_running.store(false);
    LOG_INFO("MQTT protocol service stopped");
}

ProtocolConnectionStatusE MqttProtocolService::connectionStatus() const
{
    return m_running.load() && linkUp() ? ProtocolConnectionStatusE::Connected : ProtocolConnectionStatusE::Disconnected;
}

nlohmann::json MqttProtocolService::statusJson() const
{
    ProtocolConnectionStatusE const status = connectionStatus();
    nlohmann::json result = {{"running", running()},
                             {"connection_status", protocolConnectionStatusToString(status)},
                             {"connected", status == ProtocolConnectionStatusE::Connected}};
    stl::String const error = lastError();
    if (!error.empty()) {
        result["last_error"] = std::string(error.c_str(), error.length());
    }
    return result;
}

stl::String MqttProtocolService::lastError() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_lastError;
}

void MqttProtocolService::processMessage(stl::String const& topic, stl::String const& payload)
{
    if (payload.length() > kMaxPayloadBytes) {
        LOG_WARN("MQTT: failed to parse message: payload of {} bytes is over {}", payload.length(), kMaxPayloadBytes);
        return;
    }
    std::string const text(payload.c_str(), payload.length());
    LOG_DEBUG("MQTT message received on '{}': {}", topic.c_str(), loggablePayload(text));
    nlohmann::json command;
    std::string error;
    if (!qelt::ws::ClientMessage::parse(text, command, error)) {
        LOG_WARN("MQTT: failed to parse message: {}", error);
        return;
    }
    if (!command.is_object()) {
        LOG_WARN("MQTT: failed to parse message: not a JSON object");
        return;
    }
    std::string cmd;
    if (command.contains("cmd")) {
        if (!command.at("cmd").is_string()) {
            LOG_WARN("MQTT: failed to parse message: \"cmd\" is not a string");
            return;
        }
        cmd = command.at("cmd").get<std::string>();
    }
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    if (cmd == "authorize") {
        std::string token;
        if (command.contains("token") && command.at("token").is_string()) {
            token = command.at("token").get<std::string>();
        }
        if (token.empty()) {
            LOG_WARN("MQTT authorize: missing token");
            return;
        }
        // A number that is no point's id is refused, not read as "no point named": the core would
        // then authorize whichever point waits.
        stl::Optional<cp::InternalId> target;
        if (command.contains("internal_id") && command.at("internal_id").is_number()) {
            uint32_t id = 0;
            if (!cp::board_settings::wholeUnsigned32(command.at("internal_id"), id)) {
                LOG_WARN("MQTT authorize: internal_id {} is not a charging point id",
                         command.at("internal_id").dump());
                return;
            }
            target = cp::InternalId(id);
        }
        stl::String const secret(token.c_str(), token.size());
        stl::ErrorE const result =
            core.authorizeSession(secret, cp::common::AuthorizedByE::MQTT, target, false, nullptr);
        LOG_INFO("MQTT: authorize session with token {} ({})", stl::maskSecret(secret).c_str(),
                 static_cast<uint32_t>(result));
        return;
    }
    if (cmd == "deauthorize") {
        for (cp::InternalId const& id : core.getIds()) {
            core.deauthorize(id, cp::common::AuthorizedByE::MQTT, cp::common::AuthorizedByE::Unknown);
        }
        LOG_INFO("MQTT: deauthorize all");
        return;
    }
    if (!cmd.empty()) {
        LOG_WARN("MQTT: unknown command '{}'", shortText(cmd).c_str());
    }
}

} // namespace qelt::protocol
