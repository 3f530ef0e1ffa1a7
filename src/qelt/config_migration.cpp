// Rewrites settings that older firmware stored in layouts the current readers no longer accept:
// flat keys with a common prefix instead of a nested object, nested objects under short old names,
// and enumerations stored as numbers instead of names. Every rule is idempotent.

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "drivers/rfid/rfid_device_base.h"
#include "log/logger.h"
#include "qelt/config_manager.h"

namespace qelt {
namespace config {

char const* const CHARGING_MODE_NAMES[4] = {"unknown", "off", "1-phase", "3-phase"};
char const* const OUTLET_TYPE_NAMES[5] = {"unknown", "socket", "cable", "socket_with_lock", "cable_t2"};

namespace {

constexpr char kChargingModeFallback[] = "3-phase";
constexpr char kOutletTypeFallback[] = "socket";

// Highest value of each reader enumeration; a larger stored number has no name.
constexpr uint64_t kRfidManufacturerLast = 3;
constexpr uint64_t kRfidModelLast = 4;
constexpr uint64_t kRfidConnectionTypeLast = 3;

// A number that older firmware stored for an enumeration: a non-negative integer, whatever the
// JSON library's storage type. Values beyond 32 bits are out of every table.
bool storedEnumNumber(nlohmann::json const& value, uint64_t& number)
{
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
        return true;
    }
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        number = static_cast<uint64_t>(value.get<int64_t>());
        return true;
    }
    return false;
}

// Makes `object[key]` an object (a missing or non-object member is replaced) and returns it.
nlohmann::json& objectMember(nlohmann::json& object, char const* key)
{
    nlohmann::json& member = object[key];
    if (!member.is_object()) {
        member = nlohmann::json::object();
    }
    return member;
}

bool upgradeChargingPointEnum(nlohmann::json& object, char const* key, char const* const* names, std::size_t count,
                              char const* fallback)
{
    auto const it = object.find(key);
    uint64_t number = 0;
    if (it == object.end() || !storedEnumNumber(*it, number)) {
        return false;
    }
    *it = number < count ? names[number] : fallback;
    return true;
}

template <typename EnumT>
bool upgradeRfidEnumField(nlohmann::json& object, char const* key, stl::String const& (*toText)(EnumT),
                          uint64_t last)
{
    auto const it = object.find(key);
    uint64_t number = 0;
    if (it == object.end() || !storedEnumNumber(*it, number)) {
        return false;
    }
    if (number > last) {
        // Not a value this firmware knows: keep the number, so nothing of the old setting is lost.
        LOG_WARN("[ConfigManager] RFID reader \"{}\" value {} has no name, left as it is", key, number);
        return false;
    }
    stl::String const& text = toText(static_cast<EnumT>(number));
    *it = std::string(text.c_str(), text.length());
    return true;
}

bool migrateDevice(nlohmann::json& device)
{
    bool changed = false;
    changed |= absorbObject(device, "cso", "station_operator");
    changed |= absorbObject(device, "sp", "service_provider");
    changed |= flattenIntoNested(device, "cso_", "station_operator");
    changed |= flattenIntoNested(device, "sp_", "service_provider");
    changed |= flattenIntoNested(device, "location_", "location");

    auto const timezone = device.find("timezone_gmt");
    if (timezone != device.end()) {
        auto const location = device.find("location");
        bool const nestedExists =
            location != device.end() && location->is_object() && location->contains("timezone_gmt");
        if (!nestedExists) {
            nlohmann::json value = std::move(*timezone);
            device.erase("timezone_gmt");
            objectMember(device, "location")["timezone_gmt"] = std::move(value);
            changed = true;
        }
    }
    return changed;
}

bool migrateLed(nlohmann::json& led)
{
    bool changed = flattenIntoNested(led, "night_mode_", "night_mode");
    bool const hasLat = led.contains("location_lat");
    bool const hasLng = led.contains("location_lng");
    if (hasLat || hasLng) {
        nlohmann::json lat = hasLat ? led["location_lat"] : nlohmann::json();
        nlohmann::json lng = hasLng ? led["location_lng"] : nlohmann::json();
        led.erase("location_lat");
        led.erase("location_lng");
        nlohmann::json& location = objectMember(led, "location");
        if (hasLat) {
            location["lat"] = std::move(lat);
        }
        if (hasLng) {
            location["lng"] = std::move(lng);
        }
        changed = true;
    }
    return changed;
}

bool migrateChargingPoints(nlohmann::json& points)
{
    bool changed = false;
    for (nlohmann::json& point : points) {
        if (!point.is_object()) {
            continue;
        }
        changed |= upgradeChargingPointEnum(point, "charging_mode", CHARGING_MODE_NAMES, 4, kChargingModeFallback);
        changed |=
            upgradeChargingPointEnum(point, "charging_mode_default", CHARGING_MODE_NAMES, 4, kChargingModeFallback);
        changed |= upgradeChargingPointEnum(point, "outlet_type", OUTLET_TYPE_NAMES, 5, kOutletTypeFallback);
    }
    return changed;
}

bool migrateRfidReaders(nlohmann::json& readers)
{
    namespace rfid = stl::driver::rfid;
    bool changed = false;
    for (nlohmann::json& reader : readers) {
        if (!reader.is_object()) {
            continue;
        }
        changed |= upgradeRfidEnumField(reader, "manufacturer", &rfid::rfidManufacturerToString, kRfidManufacturerLast);
        changed |= upgradeRfidEnumField(reader, "model", &rfid::rfidModelToString, kRfidModelLast);
        changed |=
            upgradeRfidEnumField(reader, "communication", &rfid::rfidConnectionTypeToString, kRfidConnectionTypeLast);
    }
    return changed;
}

} // namespace

bool absorbObject(nlohmann::json& object, char const* source, char const* target)
{
    if (!object.is_object()) {
        return false;
    }
    auto const it = object.find(source);
    if (it == object.end() || !it->is_object()) {
        return false;
    }
    nlohmann::json members = std::move(*it);
    object.erase(source);
    nlohmann::json& into = objectMember(object, target);
    for (auto& member : members.items()) {
        into[member.key()] = std::move(member.value());
    }
    return true;
}

bool flattenIntoNested(nlohmann::json& object, char const* prefix, char const* target)
{
    if (!object.is_object()) {
        return false;
    }
    std::size_t const prefixLength = std::strlen(prefix);
    std::vector<std::string> keys;
    for (auto const& member : object.items()) {
        std::string const& key = member.key();
        if (key.size() > prefixLength && key.compare(0, prefixLength, prefix) == 0) {
            keys.push_back(key);
        }
    }
    if (keys.empty()) {
        return false;
    }
    objectMember(object, target);
    for (std::string const& key : keys) {
        nlohmann::json value = std::move(object[key]);
        object.erase(key);
        object[target][key.substr(prefixLength)] = std::move(value);
    }
    return true;
}

bool migrateDocument(nlohmann::json& document)
{
    if (!document.is_object()) {
        return false;
    }
    bool changed = false;
    auto const device = document.find("device");
    if (device != document.end() && device->is_object()) {
        changed |= migrateDevice(*device);
    }
    auto const led = document.find("led");
    if (led != document.end() && led->is_object()) {
        changed |= migrateLed(*led);
    }
    auto const points = document.find("charging_points");
    if (points != document.end() && points->is_array()) {
        changed |= migrateChargingPoints(*points);
    }
    auto const rfid = document.find("rfid");
    if (rfid != document.end() && rfid->is_object()) {
        auto const readers = rfid->find("readers_config");
        if (readers != rfid->end() && readers->is_array()) {
            changed |= migrateRfidReaders(*readers);
        }
    }
    return changed;
}

} // namespace config

bool ConfigManager::migrateConfig()
{
    return config::migrateDocument(m_tree);
}

} // namespace qelt
