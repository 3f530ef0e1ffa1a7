#include "qelt/http/protocols_settings.h"

#include "log/logger.h"
#include "qelt/config_manager.h"

namespace qelt::http {

namespace {

using nlohmann::json;

json connectionDefaults()
{
    return {{"server_url", ""},     {"use_ssl", false}, {"insecure_skip_verify", false},
            {"ca_cert", ""},        {"client_cert", ""}, {"client_key", ""}};
}

} // namespace

json withProtocolDefaults(json section)
{
    if (!section.is_object()) {
        section = json::object();
    }
    if (!section.contains("user_access")) {
        section["user_access"] = {{"modbus_tcp", false}, {"mqtt", false}, {"ocpp", false}};
    } else if (section["user_access"].is_object() && !section["user_access"].contains("ocpp")) {
        section["user_access"]["ocpp"] = false;
    }
    if (!section.contains("modbus_tcp")) {
        section["modbus_tcp"] = {{"enabled", false}};
    } else if (section["modbus_tcp"].is_object()) {
        section["modbus_tcp"].erase("port");
    }
    if (!section.contains("mqtt")) {
        section["mqtt"] = {{"enabled", false},   {"broker_address", ""}, {"port", 1883},
                           {"username", ""},     {"password", ""},       {"topic", ""},
                           {"client_id", ""},    {"use_tls", false},     {"insecure_skip_verify", false},
                           {"ca_cert", ""},      {"client_cert", ""},    {"client_key", ""}};
    }
    if (!section.contains("ocpp")) {
        section["ocpp"] = {{"enabled", false},
                           {"version", "1.6"},
                           {"station_id", ""},
                           {"heartbeat_interval", 30},
                           {"ignore_offline_rfid_db", true},
                           {"ocpp16", connectionDefaults()},
                           {"ocpp20", connectionDefaults()}};
    }
    return section;
}

json loadProtocolsConfig()
{
    return withProtocolDefaults(ConfigManager::instance().getSection(stl::String("protocols")));
}

bool saveProtocolsConfig(std::function<void(json&)> const& change, json& merged)
{
    auto section = ConfigManager::instance().edit(stl::String("protocols"));
    json const previous = *section;
    json next = withProtocolDefaults(previous);
    change(next);
    *section = next;
    if (section.save() != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to save protocols config");
        // Memory goes back to what the file still holds.
        *section = previous;
        return false;
    }
    merged = std::move(next);
    return true;
}

std::string passwordMaskFor(json const& password)
{
    // Anything stored, also a value of another kind, is shown masked.
    bool const none = password.is_null() || (password.is_string() && password.get<std::string>().empty());
    return none ? "" : kPasswordMask;
}

} // namespace qelt::http
