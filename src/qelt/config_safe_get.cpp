#include "qelt/config_safe_get.h"

#include <exception>
#include <string>

#include "log/logger.h"

namespace qelt::config {

stl::String safeGetString(nlohmann::json const& object, char const* key, stl::String const& defaultValue)
{
    try {
        if (!object.is_object()) {
            return defaultValue;
        }
        auto const it = object.find(key);
        if (it == object.end() || !it->is_string()) {
            return defaultValue;
        }
        std::string const& text = it->get_ref<std::string const&>();
        return stl::String(text.c_str(), text.length());
    } catch (std::exception const&) {
        LOG_WARN("Config: ignoring malformed string field '{}'", key);
        return defaultValue;
    }
}

bool safeGetBool(nlohmann::json const& object, char const* key, bool defaultValue)
{
    try {
        if (!object.is_object()) {
            return defaultValue;
        }
        auto const it = object.find(key);
        if (it == object.end() || !it->is_boolean()) {
            return defaultValue;
        }
        return it->get<bool>();
    } catch (std::exception const&) {
        LOG_WARN("Config: ignoring malformed bool field '{}'", key);
        return defaultValue;
    }
}

} // namespace qelt::config
