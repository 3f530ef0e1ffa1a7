#include "qelt/rfid/rfid_config.h"

#include <limits>

#include "log/logger.h"

namespace qelt {
namespace rfid {

namespace {

using nlohmann::json;
using namespace stl::driver::rfid;

json const* find(json const& document, char const* key)
{
    auto const it = document.find(key);
    return it == document.end() ? nullptr : &*it;
}

bool isUnsigned(json const& value)
{
    return value.is_number_integer() && (value.is_number_unsigned() || value.get<int64_t>() >= 0);
}

stl::String toText(json const& value)
{
    std::string const& text = value.get_ref<std::string const&>();
    return stl::String(text.c_str(), text.size());
}

std::string toJsonText(stl::String const& text) { return std::string(text.c_str(), text.length()); }

bool textOf(json const& document, char const* key, stl::String& out)
{
    json const* value = find(document, key);
    if (value == nullptr || !value->is_string()) {
        return false;
    }
    out = toText(*value);
    return true;
}

void readUnsigned32(json const& document, char const* key, stl::Parameter<uint32_t>& field)
{
    json const* value = find(document, key);
    if (value != nullptr && isUnsigned(*value)) {
        field.set(static_cast<uint32_t>(value->get<uint64_t>()));
    }
}

} // namespace

RFIDConfig::RFIDConfig()
    : enable(true), speaker_volume(100u), rs485_channel_id(1u), serial(std::string("/dev/ttyS0"))
{
}

bool RFIDConfig::operator==(RFIDConfig const& other) const
{
    return manufacturer.get() == other.manufacturer.get() && model.get() == other.model.get() &&
           communication.get() == other.communication.get() && enable.get() == other.enable.get() &&
           speaker_volume.get() == other.speaker_volume.get() && rs485_id.get() == other.rs485_id.get() &&
           rs485_channel_id.get() == other.rs485_channel_id.get() && serial.get() == other.serial.get() &&
           internal_id.get() == other.internal_id.get() && sync_version.get() == other.sync_version.get();
}

json RFIDConfig::serialize() const
{
    return json{{"manufacturer", toJsonText(rfidManufacturerToString(manufacturer.get()))},
                {"model", toJsonText(rfidModelToString(model.get()))},
                {"communication", toJsonText(rfidConnectionTypeToString(communication.get()))},
                {"enable", enable.get()},
                {"speaker_volume", speaker_volume.get()},
                {"rs485_id", rs485_id.get()},
                {"rs485_channel_id", rs485_channel_id.get()},
                {"serial", serial.get()},
                {"internal_id", internal_id.get().value()},
                {"sync_version", sync_version.get()}};
}

stl::ErrorE RFIDConfig::deserialize(json const& value)
{
    if (!value.is_object()) {
        return stl::ErrorE::ParserError;
    }
    stl::String text;
    if (textOf(value, "manufacturer", text)) {
        manufacturer.set(stringToRFIDManufacturer(text));
    }
    if (textOf(value, "model", text)) {
        model.set(stringToRFIDModel(text));
    }
    if (textOf(value, "communication", text)) {
        communication.set(stringToRFIDConnectionType(text));
    }
    json const* enableValue = find(value, "enable");
    if (enableValue != nullptr && enableValue->is_boolean()) {
        enable.set(enableValue->get<bool>());
    }
    readUnsigned32(value, "speaker_volume", speaker_volume);
    readUnsigned32(value, "rs485_id", rs485_id);
    readUnsigned32(value, "rs485_channel_id", rs485_channel_id);
    json const* serialValue = find(value, "serial");
    if (serialValue != nullptr && serialValue->is_string()) {
        serial.set(serialValue->get<std::string>());
    }
    json const* idValue = find(value, "internal_id");
    if (idValue != nullptr) {
        if (isUnsigned(*idValue)) {
            // A number beyond 32 bits names no reader; cutting it down would name another one.
            uint64_t const number = idValue->get<uint64_t>();
            if (number <= std::numeric_limits<uint32_t>::max()) {
                internal_id.set(cp::InternalId(static_cast<uint32_t>(number)));
            }
        } else if (idValue->is_string()) {
            auto const parsed = cp::InternalId::fromString(toText(*idValue));
            if (parsed) {
                internal_id.set(*parsed);
            }
        }
    }
    json const* syncValue = find(value, "sync_version");
    if (syncValue != nullptr && isUnsigned(*syncValue)) {
        sync_version.set(static_cast<uint64_t>(static_cast<uint32_t>(syncValue->get<uint64_t>())));
    }
    return stl::ErrorE::Ok;
}

json RFIDManagerConfig::serialize() const
{
    json readers = json::array();
    for (RFIDConfig const& reader : readers_config) {
        readers.push_back(reader.serialize());
    }
    return json{{"rfid_authorization_enabled", rfid_authorization_enabled},
                {"desfire_enabled", desfire_enabled},
                {"readers_config", readers},
                {"desfire_app_id", toJsonText(desfire_app_id)},
                {"desfire_key_number", desfire_key_number}};
}

stl::ErrorE RFIDManagerConfig::deserialize(json const& value)
{
    if (!value.is_object()) {
        LOG_ERROR("Invalid RFIDManagerConfig data");
        return stl::ErrorE::ParserError;
    }
    json const* enabled = find(value, "rfid_authorization_enabled");
    if (enabled != nullptr && enabled->is_boolean()) {
        rfid_authorization_enabled = enabled->get<bool>();
    }
    json const* readers = find(value, "readers_config");
    if (readers != nullptr && readers->is_array()) {
        readers_config.clear();
        for (json const& element : *readers) {
            RFIDConfig reader;
            if (reader.deserialize(element) != stl::ErrorE::Ok) {
                LOG_ERROR("Invalid RFID reader config data");
                return stl::ErrorE::ParserError;
            }
            readers_config.push_back(reader);
        }
    }
    json const* desfire = find(value, "desfire_enabled");
    if (desfire != nullptr && desfire->is_boolean()) {
        desfire_enabled = desfire->get<bool>();
    }
    stl::String appId;
    if (textOf(value, "desfire_app_id", appId)) {
        desfire_app_id = appId;
    }
    json const* keyNumber = find(value, "desfire_key_number");
    if (keyNumber != nullptr && isUnsigned(*keyNumber)) {
        desfire_key_number = static_cast<uint8_t>(keyNumber->get<uint64_t>() & 0xFF);
    }
    return stl::ErrorE::Ok;
}

} // namespace rfid
} // namespace qelt
