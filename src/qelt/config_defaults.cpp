// The document a station starts with when it has no readable configuration.

#include <cstdint>
#include <string>

#include "qelt/config_manager.h"

namespace qelt {
namespace config {

char const* const DEFAULT_SECTIONS[10] = {
    "device", "led", "energymeters", "buttons", "rfid", "protocols", "charging_points", "group", "support", "cloud_stream",
};

namespace {

// Servers of the station's operator. They are settings of each deployment; the reserved
// ".example" names make sure a station that was never configured contacts nobody.
constexpr char kSupportServerAddress[] = "support.qelt.example:20000";
constexpr char kCloudStreamAddress[] = "cloud.qelt.example";

nlohmann::json colour(uint8_t red, uint8_t green, uint8_t blue)
{
    return nlohmann::json::array({red, green, blue});
}

nlohmann::json deviceDefaults()
{
    return {
        {"name", "QELT charger"},
        {"operator_name", "QELT tech"},
        {"auto_authorize", false},
        {"deactivate", false},
        {"disabled_reason", ""},
        {"deactivated_temporarily", false},
        {"reactivation_timestamp", 0},
        {"charging_strategy", "boost"},
        {"charging_restoration", false},
        {"charging_restoration_max_downtime_sec", 0},
        {"charging_power_max_user", 22000},
        {"main_circuit_breaker_current_max", 32},
        {"charger_circuit_breaker_current_max", 32},
        {"input_phase_count", 1},
        {"restrict_charging_on_energymeter_connection_loss", true},
        {"restrict_charging_on_electrical_network_anomaly_detection", true},
        {"restrict_charging_on_ocpp_connection_loss", true},
        {"restrict_charging_on_critical_temperature", true},
        {"vendor", "QELT tech"},
        {"model", "Tarvo"},
    };
}

nlohmann::json ledDefaults()
{
    struct StateColour {
        char const* state;
        uint8_t red, green, blue;
    };
    static StateColour const colours[] = {
        {"auth_required", 0, 100, 255},
        {"auth_not_required", 0, 255, 20},
        {"charging", 0, 255, 20},
        {"charging_done", 255, 255, 255},
        {"ev_connected", 0, 100, 255},
        {"cannot_authorize_error", 0, 0, 255},
        {"init", 255, 255, 255},
        {"rfid_rejected", 255, 0, 0},
        {"rfid_accepted", 0, 255, 0},
        {"general_error", 255, 0, 0},
        {"energymeter_offline", 255, 0, 255},
        {"rfid_reader_offline", 255, 255, 0},
        {"timer_idle", 0, 255, 20},
        {"insufficient_current", 255, 128, 0},
    };
    nlohmann::json led = {
        {"brightness_max", 100},
        {"brightness_auto", true},
        {"led_strip", nlohmann::json::array()},
        {"led_zone", nlohmann::json::array()},
    };
    for (StateColour const& c : colours) {
        std::string const key = std::string("led_color_") + c.state;
        led[key] = colour(c.red, c.green, c.blue);
        led[key + "_default"] = colour(c.red, c.green, c.blue);
    }
    return led;
}

nlohmann::json ocppConnectionDefaults()
{
    return {
        {"server_url", ""}, {"use_ssl", false},     {"insecure_skip_verify", false},
        {"ca_cert", ""},    {"client_cert", ""},    {"client_key", ""},
    };
}

nlohmann::json protocolsDefaults()
{
    return {
        {"user_access", {{"modbus_tcp", false}, {"mqtt", false}}},
        {"modbus_tcp", {{"enabled", false}, {"port", 30502}}},
        {"mqtt",
         {
             {"enabled", false},
             {"broker_address", ""},
             {"port", 1883},
             {"username", ""},
             {"password", ""},
             {"topic", ""},
             {"client_id", ""},
             {"use_tls", false},
             {"insecure_skip_verify", false},
             {"ca_cert", ""},
             {"client_cert", ""},
             {"client_key", ""},
         }},
        {"ocpp",
         {
             {"enabled", false},
             {"version", "1.6"},
             {"station_id", ""},
             {"heartbeat_interval", 30},
             {"ignore_offline_rfid_db", true},
             {"ocpp16", ocppConnectionDefaults()},
             {"ocpp20", ocppConnectionDefaults()},
         }},
    };
}

nlohmann::json cloudStreamDefaults()
{
    return {
        {"address", kCloudStreamAddress},
        {"port", 20020},
        {"log_dir", "/var/log/qelt"},
        {"max_request_size", 1048576},
        {"max_response_size", 1048576},
        {"max_file_size", 1073741824},
        {"reconnect_timeout_sec", 10},
        {"cert_chain_path", "/data/cert/ca/server-ca-chain.cert.pem"},
        {"cert_path", "/data/cert/client/device.crt"},
        {"key_path", "/data/cert/client/device.key"},
        {"cert_dir", "/data/cert/client"},
        {"private_key_dir", "/data/cert/client"},
        {"verify_cert", true},
        {"skip_hostname_check", true},
    };
}

} // namespace

nlohmann::json defaultSection(stl::String const& name)
{
    if (name == "device") {
        return deviceDefaults();
    }
    if (name == "led") {
        return ledDefaults();
    }
    if (name == "energymeters" || name == "buttons" || name == "charging_points") {
        return nlohmann::json::array();
    }
    if (name == "rfid") {
        return {{"rfid_authorization_enabled", true}, {"readers_config", nlohmann::json::array()}};
    }
    if (name == "protocols") {
        return protocolsDefaults();
    }
    if (name == "group") {
        return {
            {"topological_group_id", 0},
            {"energy_group_id", 0},
            {"is_master", false},
            {"discovery_enabled", true},
            {"media_quota_bytes", uint64_t{1} << 30}, // media files received from peers [bytes]
        };
    }
    if (name == "support") {
        return {
            {"allow_remote_support", false},
            {"server_address", kSupportServerAddress},
            {"server_public_key", ""},
        };
    }
    if (name == "cloud_stream") {
        return cloudStreamDefaults();
    }
    return nlohmann::json();
}

nlohmann::json defaultDocument()
{
    nlohmann::json document = nlohmann::json::object();
    document["version"] = ConfigManager::CONFIG_VERSION;
    for (char const* name : DEFAULT_SECTIONS) {
        document[name] = defaultSection(name);
    }
    return document;
}

} // namespace config

stl::ErrorE ConfigManager::generateDefaults()
{
    m_tree = nlohmann::json::object();
    m_tree["version"] = CONFIG_VERSION;
    for (char const* name : config::DEFAULT_SECTIONS) {
        generateDefaultSection(name);
    }
    return stl::ErrorE::Ok;
}

void ConfigManager::generateDefaultSection(stl::String const& name)
{
    nlohmann::json content = config::defaultSection(name);
    if (content.is_null()) {
        return;
    }
    _tree()[std::string(name.c_str(), name.length())] = std::move(content);
}

} // namespace qelt
