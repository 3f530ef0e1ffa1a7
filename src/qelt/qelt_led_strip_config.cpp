// The LED configuration of the strip manager: the "led" section, its generation, loading with the
// migration of the older zone layout, saving, and applying a whole configuration.

#include <strings.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_led_strip_manager.h"

namespace qelt {

using nlohmann::json;

namespace {

struct ColorRow {
    char const* key;
    stl::color::RGB builtin;
};

std::array<ColorRow, kLEDColorCount> const kColors{{
    {"led_color_auth_required", {0, 100, 255}},
    {"led_color_auth_not_required", {0, 255, 20}},
    {"led_color_charging", {0, 255, 20}},
    {"led_color_charging_done", {255, 255, 255}},
    {"led_color_ev_connected", {0, 100, 255}},
    {"led_color_cannot_authorize_error", {0, 0, 255}},
    {"led_color_init", {255, 255, 255}},
    {"led_color_rfid_rejected", {255, 0, 0}},
    {"led_color_rfid_accepted", {0, 255, 0}},
    {"led_color_general_error", {255, 0, 0}},
    {"led_color_energymeter_offline", {255, 0, 255}},
    {"led_color_rfid_reader_offline", {255, 255, 0}},
    {"led_color_timer_idle", {0, 100, 255}},
    {"led_color_insufficient_current", {0, 255, 20}},
}};

json colorJson(stl::color::RGB const& c)
{
    return json::array({c.red, c.green, c.blue});
}

// The colour under `key`, else `fallback` with a warning.
stl::color::RGB readColor(json const& section, std::string const& key, stl::color::RGB const& fallback)
{
    auto const it = section.find(key);
    if (it == section.end()) {
        LOG_WARN("Missing {}", key);
        return fallback;
    }
    if (!it->is_array() || it->size() != 3) {
        LOG_WARN("Invalid {}", key);
        return fallback;
    }
    // Each channel a whole number 0..255; one bad entry keeps the built-in colour of this key
    // only, never the rest of the section (and never wraps 300 to 44).
    uint8_t channels[3] = {0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
        json const& c = (*it)[i];
        double value = -1.0;
        if (c.is_number_unsigned()) {
            value = c.get<uint64_t>() > 255 ? 256.0 : static_cast<double>(c.get<uint64_t>());
        } else if (c.is_number_integer()) {
            value = static_cast<double>(std::max<int64_t>(c.get<int64_t>(), -1));
        } else if (c.is_number_float() && std::floor(c.get<double>()) == c.get<double>()) {
            value = c.get<double>();
        }
        if (!(value >= 0.0 && value <= 255.0)) {
            LOG_WARN("Invalid {}: {} is not a colour value 0 to 255; keeping the built-in colour", key, c.dump());
            return fallback;
        }
        channels[i] = static_cast<uint8_t>(value);
    }
    return stl::color::RGB(channels[0], channels[1], channels[2]);
}

bool isEmptySection(json const& section)
{
    return section.is_null() || ((section.is_object() || section.is_array()) && section.empty());
}

// The member `key` when present; a present member of another type is a fault of the section.
json const* optionalMember(json const& object, char const* key)
{
    auto const it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

json stripJson(LEDStripDeviceConfig const& s)
{
    return {{"hardware", LEDStripManager::ledHardwareToString(s.hardware.get())},
            {"led_count", s.ledCount.get()},
            {"gpio_clk", s.gpioClk.get()},
            {"gpio_data", s.gpioData.get()},
            {"inverse", s.inverse.get()},
            {"gpio_active_low", s.gpioActiveLow.get()}};
}

json zoneJson(uint32_t offset, uint32_t count, uint32_t z, bool backward, bool builtin)
{
    json zone = {{"led_offset", offset},
                 {"led_count", count},
                 {"z_index", z},
                 {"effect", {{"direction", backward ? "backward" : "forward"}}}};
    if (builtin) {
        zone["builtin"] = true;
    }
    return zone;
}

} // namespace

char const* ledColorKey(LEDColorE color)
{
    return kColors[static_cast<std::size_t>(color)].key;
}

stl::color::RGB ledColorBuiltin(LEDColorE color)
{
    return kColors[static_cast<std::size_t>(color)].builtin;
}

LEDStripCommonConfig::LEDStripCommonConfig()
{
    for (std::size_t i = 0; i < kLEDColorCount; ++i) {
        colors[i].defaultColor.set(kColors[i].builtin);
        colors[i].color.set(kColors[i].builtin);
    }
}

LEDStripConfigGet LEDStripManager::get()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _get();
}

LEDStripConfigGet LEDStripManager::_get() const
{
    LEDStripConfigGet snapshot;
    for (LEDStripDevice const& strip : m_strips) {
        snapshot.strips.push_back(strip.get());
    }
    snapshot.common = m_common;
    return snapshot;
}

stl::ErrorE LEDStripManager::set(LEDStripConfigSet const& request)
{
    stl::ErrorE drivers = stl::ErrorE::Ok;
    stl::ErrorE const result = set(request, drivers);
    return result != stl::ErrorE::Ok ? result : drivers;
}

stl::ErrorE LEDStripManager::set(LEDStripConfigSet const& request, stl::ErrorE& driverResult)
{
    return set(request, driverResult, json::object());
}

stl::ErrorE LEDStripManager::set(LEDStripConfigSet const& request, stl::ErrorE& driverResult,
                                 nlohmann::json const& sectionKeys)
{
    driverResult = stl::ErrorE::Ok;
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        (void)nextSyncVersion();
        LEDStripConfigGet const before = _get();
        result = _apply(request, driverResult);
        if (result == stl::ErrorE::Ok) {
            result = _saveToConfigManager(true, &sectionKeys);
            if (result != stl::ErrorE::Ok) {
                // Memory goes back to what the file still holds: a change answered as failed must
                // not be in force, nor be written by the next save of another setting.
                LEDStripConfigSet previous;
                previous.strips = before.strips;
                previous.common = before.common;
                stl::ErrorE restoredDrivers = stl::ErrorE::Ok;
                (void)_apply(previous, restoredDrivers);
                driverResult = stl::ErrorE::Ok;
            }
        }
    }
    m_renderer.wake(); // new zones, strips or colours
    return result;
}

stl::ErrorE LEDStripManager::configLoad()
{
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        result = _loadFromConfigManager();
    }
    m_renderer.wake();
    return result;
}

stl::ErrorE LEDStripManager::configSave()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _saveToConfigManager();
}

stl::ErrorE LEDStripManager::_set(LEDStripConfigSet const& request, stl::ErrorE& stripResult)
{
    stl::ErrorE const applied = _apply(request, stripResult);
    return applied != stl::ErrorE::Ok ? applied : _saveToConfigManager();
}

stl::ErrorE LEDStripManager::_apply(LEDStripConfigSet const& request, stl::ErrorE& stripResult)
{
    stripResult = stl::ErrorE::Ok;
    uint64_t total = 0;
    for (LEDStripDeviceConfig const& strip : request.strips) {
        total += strip.ledCount.get();
    }
    if (total > kMaxLeds) {
        return stl::ErrorE::InvalidArgument; // refused whole: nothing changes
    }

    // 1.-2. common settings and zones
    m_common = request.common;
    unsigned int const brightness = request.common.brightnessMax.get();
    if (brightness > 100) {
        LOG_WARN("Max led brightness is bigger than 100 [{}]. Value will be corrected.", brightness);
        m_common.brightnessMax.set(100u);
    }

    // 3.-4. the builtin zone spans every LED of every strip
    uint32_t const total32 = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
    auto& zones = m_common.ledZones;
    auto const builtin = std::find_if(zones.begin(), zones.end(), [](LEDZone const& z) { return z.builtin(); });
    if (builtin == zones.end()) {
        zones.emplace_back(0u, total32, 0u);
        zones.back().setBuiltin(true);
        LOG_INFO("[LED] No builtin zone in config — appended device-wide zone at index {} spanning [0,{})",
                 zones.size() - 1, total32);
    } else if (builtin->ledOffset() != 0 || builtin->ledCount() != total32 || builtin->zIndex() != 0) {
        LOG_INFO("[LED] Builtin zone {} geometry [{},{}) z{} → [0,{}) z0 (tracks the configured strips)",
                 builtin - zones.begin(), builtin->ledOffset(),
                 static_cast<uint64_t>(builtin->ledOffset()) + builtin->ledCount(), builtin->zIndex(), total32);
        builtin->setGeometry(0, total32, 0);
    }
    m_drawOrder.resize(zones.size());
    for (std::size_t i = 0; i < zones.size(); ++i) {
        m_drawOrder[i] = i;
    }
    std::stable_sort(m_drawOrder.begin(), m_drawOrder.end(),
                     [&zones](std::size_t a, std::size_t b) { return zones[a].zIndex() < zones[b].zIndex(); });

    // 5. colours into the effects
    static PersistentEffectE const persistentOf[kLEDColorCount] = {
        PersistentEffectE::AuthorizationRequired, PersistentEffectE::AuthorizationNotRequired,
        PersistentEffectE::Charging,              PersistentEffectE::ChargingDone,
        PersistentEffectE::VehicleConnected,      PersistentEffectE::CannotAuthorizeError,
        PersistentEffectE::Init,                  PersistentEffectE::None,
        PersistentEffectE::None,                  PersistentEffectE::GeneralError,
        PersistentEffectE::EnergymeterOffline,    PersistentEffectE::RFIDReaderOffline,
        PersistentEffectE::TimerIdle,             PersistentEffectE::InsufficientCurrent};
    for (LEDZone& zone : zones) {
        for (std::size_t i = 0; i < kLEDColorCount; ++i) {
            zone.setEffectColor(persistentOf[i], m_common.colors[i].color.get());
        }
        zone.setEffectColor(TemporaryEffectE::RFIDRejected, m_common.pair(LEDColorE::RFIDRejected).color.get());
        zone.setEffectColor(TemporaryEffectE::RFIDAccepted, m_common.pair(LEDColorE::RFIDAccepted).color.get());
    }

    // 6. strips and their drivers; identification ends. Every driver lets its lines go before any
    // is configured: a strip that moved forward (one before it was deleted) asks for the lines its
    // own driver still holds at its old place.
    for (LEDStripDevice& strip : m_strips) {
        strip.releaseDriver();
    }
    m_strips.resize(request.strips.size());
    m_identify.assign(m_strips.size(), 0);
    for (std::size_t i = 0; i < m_strips.size(); ++i) {
        stl::ErrorE const r = m_strips[i].set(request.strips[i]);
        if (r != stl::ErrorE::Ok) {
            stripResult = r;
        }
    }

    // 7.-8.
    m_frame.resize(static_cast<std::size_t>(total));
    return stl::ErrorE::Ok;
}

stl::ErrorE LEDStripManager::_loadFromConfigManager()
{
    ConfigManager& config = ConfigManager::instance();
    json section = config.getSection("led");
    if (isEmptySection(section)) {
        LOG_INFO("LED config section empty, generating defaults");
        stl::ErrorE const generated = _configGen();
        if (generated != stl::ErrorE::Ok) {
            return generated;
        }
        section = config.getSection("led");
    }

    LEDStripConfigSet request;
    try {
        if (!section.is_object()) {
            throw std::runtime_error("the section is not an object");
        }
        LOG_INFO("Loading LED manager config color..");
        if (json const* v = optionalMember(section, "brightness_max")) {
            request.common.brightnessMax.set(v->get<unsigned int>());
        }
        if (json const* v = optionalMember(section, "brightness_auto")) {
            request.common.brightnessAuto.set(v->get<bool>());
        }
        for (std::size_t i = 0; i < kLEDColorCount; ++i) {
            std::string const key = kColors[i].key;
            request.common.colors[i].color.set(readColor(section, key, kColors[i].builtin));
            request.common.colors[i].defaultColor.set(readColor(section, key + "_default", kColors[i].builtin));
        }

        LOG_INFO("Loading LED strip config ..");
        json const* strips = optionalMember(section, "led_strip");
        for (json const& s : strips != nullptr ? *strips : json::array()) {
            LEDStripDeviceConfig strip;
            strip.hardware.set(ledHardwareFromString(s.at("hardware").get<std::string>().c_str()));
            strip.ledCount.set(s.at("led_count").get<unsigned int>());
            strip.gpioClk.set(s.at("gpio_clk").get<uint16_t>());
            strip.gpioData.set(s.at("gpio_data").get<uint16_t>());
            json const* inverse = optionalMember(s, "inverse");
            strip.inverse.set(inverse != nullptr && inverse->is_boolean() && inverse->get<bool>());
            json const* activeLow = optionalMember(s, "gpio_active_low");
            strip.gpioActiveLow.set(!(activeLow != nullptr && activeLow->is_boolean() && !activeLow->get<bool>()));
            request.strips.push_back(strip);
        }

        LOG_INFO("Loading LED zone config..");
        json const* zones = optionalMember(section, "led_zone");
        for (json const& z : zones != nullptr ? *zones : json::array()) {
            LEDZone zone(z.at("led_offset").get<unsigned int>(), z.at("led_count").get<unsigned int>(),
                         z.at("z_index").get<unsigned int>());
            json const* builtin = optionalMember(z, "builtin");
            zone.setBuiltin(builtin != nullptr && builtin->is_boolean() && builtin->get<bool>());
            std::string const direction = z.at("effect").at("direction").get<std::string>();
            zone.setBackward(strcasecmp(direction.c_str(), "forward") != 0);
            request.common.ledZones.push_back(zone);
        }
    } catch (std::exception const& e) {
        LOG_CRITICAL("LED config is not valid. Exception occured: {}", e.what());
        return stl::ErrorE::InvalidConfig;
    } catch (...) {
        LOG_CRITICAL("LED config is not valid.");
        return stl::ErrorE::InvalidConfig;
    }

    // Older layouts had no builtin flag; their device-wide zone was zone 0 over every LED.
    auto& zones = request.common.ledZones;
    bool const anyBuiltin = std::any_of(zones.begin(), zones.end(), [](LEDZone const& z) { return z.builtin(); });
    if (!anyBuiltin && !zones.empty()) {
        uint64_t total = 0;
        for (LEDStripDeviceConfig const& strip : request.strips) {
            total += strip.ledCount.get();
        }
        LEDZone& first = zones.front();
        if (first.ledOffset() == 0 && first.zIndex() == 0 && total != 0 && first.ledCount() == total) {
            LOG_INFO("[LED] Migrating zone 0 to builtin (led_count={}, matches total LEDs — legacy default zone)", total);
            first.setBuiltin(true);
        }
    }

    stl::ErrorE strips = stl::ErrorE::Ok;
    stl::ErrorE const result = _set(request, strips);
    if (result == stl::ErrorE::Ok) {
        // A strip without a driver (its failure is logged where it happened): the station runs
        // on with that strip dark.
        if (strips == stl::ErrorE::UnsupportedDevice) {
            LOG_WARN("LED strip with unknown hardware: it stays dark");
        }
        return stl::ErrorE::Ok;
    }
    LOG_ERROR("Could not set LED public config {}", static_cast<uint32_t>(result));
    return result;
}

stl::ErrorE LEDStripManager::_putSection(json section, bool restoreOnFailure, json const* sectionKeys)
{
    ConfigManager& config = ConfigManager::instance();
    {
        ConfigManager::SectionEdit led = config.edit("led");
        for (char const* kept : {"night_mode", "location"}) {
            if (led->is_object()) {
                auto const it = led->find(kept);
                if (it != led->end()) {
                    section[kept] = *it;
                }
            }
            json const* changes = nullptr;
            if (sectionKeys != nullptr && sectionKeys->is_object()) {
                auto const it = sectionKeys->find(kept);
                changes = it != sectionKeys->end() && it->is_object() && !it->empty() ? &*it : nullptr;
            }
            if (changes != nullptr) {
                json& stored = section[kept];
                if (!stored.is_object()) {
                    stored = json::object();
                }
                for (auto const& item : changes->items()) {
                    stored[item.key()] = item.value();
                }
            }
        }
        json previous = std::move(*led);
        *led = std::move(section);
        if (!config.initialized()) {
            return stl::ErrorE::Ok; // no document loaded yet: memory only
        }
        stl::ErrorE const saved = led.save();
        if (saved != stl::ErrorE::Ok && restoreOnFailure) {
            *led = std::move(previous); // what the file still holds, for the next save to write
        }
        return saved;
    }
}

stl::ErrorE LEDStripManager::_configGen()
{
    json section;
    try {
        section = {{"brightness_max", 100}, {"brightness_auto", true}};
        for (ColorRow const& row : kColors) {
            section[row.key] = colorJson(row.builtin);
            section[std::string(row.key) + "_default"] = colorJson(row.builtin);
        }
        LEDStripDeviceConfig const strip; // the built-in strip: sk9822, 29 LEDs, data 22, clock 27
        section["led_strip"] = json::array({stripJson(strip)});
        section["led_zone"] = json::array({zoneJson(0, 29, 0, false, true), zoneJson(11, 7, 1, false, false),
                                           zoneJson(13, 3, 2, false, false)});
    } catch (...) {
        LOG_ERROR("LED config generation failed.");
        return stl::ErrorE::InvalidConfig;
    }
    return _putSection(std::move(section));
}

stl::ErrorE LEDStripManager::_saveToConfigManager(bool restoreOnFailure, json const* sectionKeys)
{
    json section;
    try {
        LEDStripConfigGet const state = _get();
        section = {{"brightness_max", state.common.brightnessMax.get()},
                   {"brightness_auto", state.common.brightnessAuto.get()}};
        for (std::size_t i = 0; i < kLEDColorCount; ++i) {
            section[kColors[i].key] = colorJson(state.common.colors[i].color.get());
            section[std::string(kColors[i].key) + "_default"] = colorJson(state.common.colors[i].defaultColor.get());
        }
        json strips = json::array();
        for (LEDStripDeviceConfig const& strip : state.strips) {
            strips.push_back(stripJson(strip));
        }
        section["led_strip"] = std::move(strips);
        json zones = json::array();
        for (LEDZone const& zone : state.common.ledZones) {
            zones.push_back(zoneJson(zone.ledOffset(), zone.ledCount(), zone.zIndex(), zone.backward(), zone.builtin()));
        }
        section["led_zone"] = std::move(zones);
    } catch (...) {
        LOG_ERROR("LED config save failed.");
        return stl::ErrorE::InvalidConfig;
    }
    return _putSection(std::move(section), restoreOnFailure, sectionKeys);
}

std::string LEDStripManager::driverWarning(stl::ErrorE driverResult)
{
    if (driverResult == stl::ErrorE::Ok) {
        return std::string();
    }
    return std::string("LED strip driver not started: ") + stlErrorToString(driverResult);
}

} // namespace qelt
