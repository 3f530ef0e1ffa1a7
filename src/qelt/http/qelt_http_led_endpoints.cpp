// The station-wide LED settings over the API: brightness, seven of the state colours, the night
// mode window and the station's location (which the sunset schedule reads); resetting every state
// colour to its default; and the identify effect on one zone or on all. Colours travel as
// "#RRGGBB". Night mode and location live in the "led" section beside what the LED manager keeps
// there; a change hands them to the LED manager, which saves them with its own settings.

#include <cmath>
#include <exception>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/qelt_sunset_scheduler.h"
#include "qelt_http_front_panel_common.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace fp = front_panel;
using Impl = QELTHTTPService::QELTHTTPServiceImpl;

struct ColorKey {
    char const* key;     // of the API
    LEDColorE color;
    char const* logName; // in the debug line of a change
};

ColorKey const kColorKeys[] = {
    {"color_idle_auth_required", LEDColorE::AuthRequired, "colorAuthRequired"},
    {"color_idle_auth_not_required", LEDColorE::AuthNotRequired, "colorAuthNotRequired"},
    {"color_idle_timer_active", LEDColorE::TimerIdle, "colorTimerIdle"},
    {"color_init", LEDColorE::Init, "colorInit"},
    {"color_charging", LEDColorE::Charging, "colorCharging"},
    {"color_charging_done", LEDColorE::ChargingDone, "colorChargingDone"},
    {"color_insufficient_current", LEDColorE::InsufficientCurrent, "colorInsufficientCurrent"},
};

// A night-mode key: a flag, or an integer in [low, high].
struct NightKey {
    char const* key;
    bool flag;
    int64_t fallback; // shown when absent or of another kind (flags: 0 false, 1 true)
    int64_t low;
    int64_t high;
};

NightKey const kNightKeys[] = {
    {"enabled", true, 0, 0, 1},      {"brightness", false, 20, 0, 100}, {"start_hour", false, 22, 0, 23},
    {"start_minute", false, 0, 0, 59}, {"end_hour", false, 6, 0, 23},   {"end_minute", false, 0, 0, 59},
    {"auto_sunset", true, 0, 0, 1},
};

void putColors(json& answer, LEDStripCommonConfig const& common)
{
    for (ColorKey const& c : kColorKeys) {
        answer[c.key] = Impl::rgbToHex(common.pair(c.color).color.get());
    }
}

// "night_mode" and "location" as shown: each key from the stored object when of its kind, else
// its default; a value that is not an object counts as empty.
json nightModeView(json const& led)
{
    json const* stored = nullptr;
    if (led.is_object()) {
        auto const it = led.find("night_mode");
        if (it != led.end() && it->is_object()) {
            stored = &*it;
        }
    }
    json view = json::object();
    for (NightKey const& k : kNightKeys) {
        json const* value = nullptr;
        if (stored != nullptr) {
            auto const it = stored->find(k.key);
            value = it != stored->end() ? &*it : nullptr;
        }
        if (k.flag) {
            view[k.key] = value != nullptr && value->is_boolean() ? value->get<bool>() : k.fallback != 0;
        } else if (value != nullptr && value->is_number_integer()) {
            view[k.key] = value->get<int64_t>();
        } else if (value != nullptr && value->is_number()) {
            view[k.key] = static_cast<int64_t>(value->get<double>()); // a fraction is cut
        } else {
            view[k.key] = k.fallback;
        }
    }
    return view;
}

json locationView(json const& led)
{
    json const* stored = nullptr;
    if (led.is_object()) {
        auto const it = led.find("location");
        if (it != led.end() && it->is_object()) {
            stored = &*it;
        }
    }
    auto number = [stored](char const* key, double fallback) {
        if (stored != nullptr) {
            auto const it = stored->find(key);
            if (it != stored->end() && it->is_number()) {
                return it->get<double>();
            }
        }
        return fallback;
    };
    return {{"lat", number("lat", SunsetScheduler::kDefaultLatitude)},
            {"lng", number("lng", SunsetScheduler::kDefaultLongitude)}};
}

// The night-mode keys a change names, checked: flags must be booleans, the others whole numbers in
// their range. Throws std::invalid_argument naming the first key that is not.
json checkedNightMode(json const& given)
{
    if (!given.is_object()) {
        throw std::invalid_argument("night_mode must be an object");
    }
    json taken = json::object();
    for (NightKey const& k : kNightKeys) {
        auto const it = given.find(k.key);
        if (it == given.end()) {
            continue;
        }
        std::string const what = std::string("night_mode.") + k.key;
        if (k.flag) {
            if (!it->is_boolean()) {
                throw std::invalid_argument(what + " must be true or false");
            }
            taken[k.key] = *it;
            continue;
        }
        bool const whole = it->is_number_integer() || (it->is_number_float() && std::isfinite(it->get<double>()) &&
                                                       std::floor(it->get<double>()) == it->get<double>());
        double const value = it->is_number() ? it->get<double>() : 0.0;
        if (!whole || value < static_cast<double>(k.low) || value > static_cast<double>(k.high)) {
            throw std::invalid_argument(what + " must be a whole number from " + std::to_string(k.low) + " to " +
                                        std::to_string(k.high));
        }
        taken[k.key] = static_cast<int64_t>(value);
    }
    return taken;
}

// "lat" and "lng" of a change: numbers (another type throws the JSON library's type error) within
// the globe's range.
json checkedLocation(json const& given)
{
    if (!given.is_object()) {
        throw std::invalid_argument("location must be an object");
    }
    json taken = json::object();
    for (auto const& [key, limit] : {std::pair<char const*, double>{"lat", 90.0}, {"lng", 180.0}}) {
        auto const it = given.find(key);
        if (it == given.end()) {
            continue;
        }
        double const value = it->get<double>();
        if (!(value >= -limit && value <= limit)) {
            throw std::invalid_argument(std::string("location.") + key + " must be from " + std::to_string(-limit) +
                                        " to " + std::to_string(limit));
        }
        taken[key] = value;
    }
    return taken;
}

LEDStripConfigSet copyOf(LEDStripConfigGet const& snapshot)
{
    LEDStripConfigSet change;
    change.strips = snapshot.strips;
    change.common = snapshot.common;
    return change;
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleLedConfigGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    json answer = json::object();
    try {
        LEDStripConfigGet const snapshot = LEDStripManager::instance().get();
        answer["brightness"] = snapshot.common.brightnessMax.get();
        answer["auto_brightness"] = snapshot.common.brightnessAuto.get();
        answer["enabled"] = true;
        putColors(answer, snapshot.common);
        json const led = ConfigManager::instance().getSection("led");
        answer["night_mode"] = nightModeView(led);
        answer["location"] = locationView(led);
        LOG_DEBUG("LED config GET: brightness={}, auto_brightness={}", snapshot.common.brightnessMax.get(),
                  snapshot.common.brightnessAuto.get());
    } catch (std::exception const& e) {
        LOG_ERROR("LED config GET error: {}", e.what());
        answer["error"] = fp::errorText(e);
    } catch (...) {
        LOG_ERROR("LED config GET unknown error");
        answer["error"] = "Unknown error";
    }
    writeJson(res, 200, answer);
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedConfigSet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        json const body = parseBody(req.body);
        LOG_DEBUG("LED config POST received: {}", body.dump());
        if (!body.is_object()) {
            throw std::invalid_argument("the body must be a JSON object");
        }
        LEDStripManager& leds = LEDStripManager::instance();
        stl::LockGuard<stl::Mutex> lock(fp::changeLock());
        LEDStripConfigSet change = copyOf(leds.get());

        // Every key is read and checked before anything is written.
        if (auto it = body.find("brightness"); it != body.end()) {
            change.common.brightnessMax.set(it->get<uint32_t>());
        }
        if (auto it = body.find("auto_brightness"); it != body.end()) {
            change.common.brightnessAuto.set(it->get<bool>());
        }
        for (ColorKey const& c : kColorKeys) {
            auto const it = body.find(c.key);
            if (it == body.end()) {
                continue;
            }
            stl::color::RGB const rgb = hexToRgb(it->get<std::string>());
            LOG_DEBUG("Setting {} to RGB({},{},{})", c.logName, rgb.red, rgb.green, rgb.blue);
            change.common.pair(c.color).color.set(rgb);
        }
        json night = json::object();
        json location = json::object();
        if (auto it = body.find("night_mode"); it != body.end()) {
            night = checkedNightMode(*it);
        }
        if (auto it = body.find("location"); it != body.end()) {
            location = checkedLocation(*it);
        }

        // Night mode and location go into the "led" section with the LED manager's own settings, in
        // the same save: all of it is in force, or nothing.
        stl::ErrorE drivers = stl::ErrorE::Ok;
        stl::ErrorE const result = leds.set(change, drivers, {{"night_mode", night}, {"location", location}});
        if (result == stl::ErrorE::Ok) {
            LOG_INFO("LED config updated successfully");
            json answer = {{"success", true}, {"message", "LED configuration updated successfully"}};
            fp::reportDrivers(answer, drivers);
            writeJson(res, 200, answer);
        } else {
            LOG_ERROR("LED config update failed with error code: {}", static_cast<int>(result));
            writeJson(res, 200, {{"success", false}, {"error", "Failed to apply LED configuration"}});
        }
    } catch (std::exception const& e) {
        fp::logCaught("LED config POST error", e);
        writeJson(res, 200, {{"success", false}, {"error", fp::errorText(e)}});
    } catch (...) {
        LOG_ERROR("LED config POST unknown error");
        writeJson(res, 200, {{"success", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedConfigReset(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        LOG_DEBUG("LED config RESET - resetting to factory defaults");
        LEDStripManager& leds = LEDStripManager::instance();
        stl::LockGuard<stl::Mutex> lock(fp::changeLock());
        LEDStripConfigSet change = copyOf(leds.get());
        for (LEDColorPair& pair : change.common.colors) {
            pair.color.set(pair.defaultColor.get());
        }
        stl::ErrorE drivers = stl::ErrorE::Ok;
        stl::ErrorE const result = leds.set(change, drivers);
        if (result == stl::ErrorE::Ok) {
            LOG_INFO("LED colors reset to factory defaults successfully");
            json answer = {{"success", true},
                           {"message", "LED colors reset to factory defaults"},
                           {"brightness", change.common.brightnessMax.get()},
                           {"auto_brightness", change.common.brightnessAuto.get()}};
            putColors(answer, change.common);
            fp::reportDrivers(answer, drivers);
            writeJson(res, 200, answer);
        } else {
            LOG_ERROR("LED config reset failed with error code: {}", static_cast<int>(result));
            writeJson(res, 200, {{"success", false}, {"error", "Failed to reset LED colors"}});
        }
    } catch (std::exception const& e) {
        LOG_ERROR("LED config RESET error: {}", e.what());
        writeJson(res, 200, {{"success", false}, {"error", fp::errorText(e)}});
    } catch (...) {
        LOG_ERROR("LED config RESET unknown error");
        writeJson(res, 200, {{"success", false}, {"error", "Unknown error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedIdentify(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    json body;
    if (!req.body.empty()) {
        try {
            body = parseBody(req.body);
        } catch (std::exception const& e) {
            LOG_WARN("led identify: bad body: {}", e.what());
            body = json();
        }
    }
    json const* zone = nullptr;
    if (body.is_object()) {
        auto const it = body.find("zone_index");
        zone = it != body.end() ? &*it : nullptr;
    }
    if (zone == nullptr) {
        LEDStripManager::instance().identify();
        writeJson(res, 200, {{"status", "ok"}});
    } else if (!zone->is_number_unsigned() && !(zone->is_number_integer() && zone->get<int64_t>() >= 0)) {
        writeJson(res, 400, {{"status", "invalid_arguments"}, {"error", "Invalid zone_index"}});
    } else {
        stl::ErrorE const result = LEDStripManager::instance().identifyZone(zone->get<uint64_t>());
        if (result == stl::ErrorE::Ok) {
            writeJson(res, 200, {{"status", "ok"}});
        } else {
            writeJson(res, 404, {{"status", errorToStatusString(result)}, {"error", "LED zone not found"}});
        }
    }
    printRequestEnd(req);
}

} // namespace qelt::http
