#include "qelt/rfid/rfid_card_config.h"

#include <string>

namespace qelt {
namespace rfid {

stl::ErrorE RFIDCardConfig::deserialize(nlohmann::json const& value)
{
    if (!value.is_object()) {
        return stl::ErrorE::ParserError;
    }
    auto const nameIt = value.find("name");
    if (nameIt == value.end() || !nameIt->is_string()) {
        return stl::ErrorE::ParserError;
    }
    std::string const& text = nameIt->get_ref<std::string const&>();
    name.set(stl::String(text.c_str(), text.size()));

    auto const expireIt = value.find("expire_at");
    if (expireIt == value.end() || !expireIt->is_number_integer()) {
        return stl::ErrorE::ParserError;
    }
    expire_at.set(expireIt->get<int64_t>());

    auto const expiresIt = value.find("expires");
    if (expiresIt == value.end() || !expiresIt->is_boolean()) {
        return stl::ErrorE::ParserError;
    }
    expires.set(expiresIt->get<bool>());

    auto const activeIt = value.find("active");
    if (activeIt == value.end() || !activeIt->is_boolean()) {
        return stl::ErrorE::ParserError;
    }
    active.set(activeIt->get<bool>());
    return stl::ErrorE::Ok;
}

} // namespace rfid
} // namespace qelt
