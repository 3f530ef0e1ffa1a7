#include "qelt/protocol/ocpp_adapter_config.h"

#include <cstring>
#include <string>

#include "qelt/config_manager.h"
#include "qelt/config_safe_get.h"
#include "qelt/device/device_config.h"
#include "stl/mask.h"

namespace qelt::protocol::ocpp_adapter {

namespace {

std::string toStd(stl::String const& text) { return std::string(text.c_str(), text.length()); }

} // namespace

nlohmann::json ocppSection()
{
    nlohmann::json const protocols = ConfigManager::instance().getSection(stl::String("protocols"));
    if (!protocols.is_object()) {
        return nlohmann::json::object();
    }
    auto const it = protocols.find("ocpp");
    return it == protocols.end() || !it->is_object() ? nlohmann::json::object() : *it;
}

RefusalE checkSection(nlohmann::json const& ocpp, bool ocpp16, stl::String& version)
{
    if (!ocpp.is_object() || ocpp.empty()) {
        return RefusalE::NotConfigured;
    }
    if (!config::safeGetBool(ocpp, "enabled", false)) {
        return RefusalE::Disabled;
    }
    version = config::safeGetString(ocpp, "version", stl::String("1.6"));
    bool const accepted = ocpp16 ? version == "1.6" : (version == "2.0.1" || version == "2.0");
    return accepted ? RefusalE::None : RefusalE::VersionMismatch;
}

nlohmann::json serviceDocument(nlohmann::json const& ocpp, nlohmann::json const& device, char const* subObject)
{
    nlohmann::json document = ocpp.is_object() ? ocpp : nlohmann::json::object();
    auto const sub = document.find(subObject);
    if (sub != document.end() && sub->is_object()) {
        nlohmann::json const lifted = *sub;
        for (auto it = lifted.begin(); it != lifted.end(); ++it) {
            document[it.key()] = it.value();
        }
    }
    document["vendor"] = toStd(config::safeGetString(device, "vendor", stl::String(device::kBuiltInVendorName)));
    document["model"] = toStd(config::safeGetString(device, "model", stl::String("Tarvo")));
    return document;
}

nlohmann::json maskedSection(nlohmann::json const& ocpp)
{
    nlohmann::json shown = ocpp;
    auto mask = [](nlohmann::json& object) {
        auto const key = object.find("authorization_key");
        if (key != object.end() && key->is_string()) {
            std::string const& text = key->get_ref<std::string const&>();
            *key = toStd(stl::maskSecret(stl::String(text.c_str(), text.size())));
        }
    };
    if (shown.is_object()) {
        mask(shown);
        for (char const* sub : {"ocpp16", "ocpp20"}) {
            auto const it = shown.find(sub);
            if (it != shown.end() && it->is_object()) {
                mask(*it);
            }
        }
    }
    return shown;
}

nlohmann::json validateConnectionTexts(stl::String const& serverUrl, stl::String const& stationId)
{
    if (serverUrl.empty()) {
        return {{"success", false}, {"message", "Server URL is empty"}};
    }
    if (stationId.empty()) {
        return {{"success", false}, {"message", "Station ID is empty"}};
    }
    char const* const url = serverUrl.c_str();
    if (std::strncmp(url, "ws://", 5) != 0 && std::strncmp(url, "wss://", 6) != 0) {
        return {{"success", false}, {"message", "Invalid server URL. Must start with ws:// or wss://"}};
    }
    // Only the texts were checked; no connection is opened.
    return {{"success", true},
            {"message", "Configuration validated. Server URL and Station ID format are correct."},
            {"server_url", toStd(serverUrl)},
            {"station_id", toStd(stationId)}};
}

} // namespace qelt::protocol::ocpp_adapter
