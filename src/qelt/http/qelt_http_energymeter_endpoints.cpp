// The station's energy-meter list over the API: the list with every meter's settings and
// connection state, changes by id, adding one meter (made the main meter when it measures the grid
// connection) and removing one. The meter manager owns the list, its drivers and its storage;
// these handlers only translate between one JSON object per meter and the manager's records.

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "log/logger.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/http/endpoint_guard.h"
#include "qelt/http/http_request.h"
#include "qelt/http/meter_list_lock.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/led/led_zone_index.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "stl/mutex.h"

namespace qelt::http {

stl::Mutex& meterListLock()
{
    static stl::Mutex lock{stl::String("HTTP.energymeters")};
    return lock;
}

namespace {

using nlohmann::json;
namespace em = stl::driver::energymeter;

// Serialises the read, change and hand-back of the meter list (see meter_list_lock.h).
stl::Mutex& s_meterListLock = meterListLock();

// An element of a change that is not an object, refused as a value of the wrong type.
class NotAnObject : public std::invalid_argument {
public:
    NotAnObject() : std::invalid_argument("energymeter element is not an object") {}
};

stl::String text(json const& value)
{
    return stl::String(value.get_ref<std::string const&>().c_str());
}

// Refusing readers: a value of another type throws the JSON library's type error (answered 400).
stl::String requiredText(json const& value)
{
    return stl::String(value.get<std::string>().c_str());
}

// Any JSON number (a boolean counts as 0 or 1); another type throws.
template <typename T>
T number(json const& value)
{
    return value.get<T>();
}

// The settings object of one meter: its 24 settings and its connection state.
json meterJson(EnergymeterGet const& m)
{
    return {
        {"internal_id", m.internal_id.get().value()},
        {"name", m.name.get().c_str()},
        {"manufacturer", em::emManufacturerToString(m.manufacturer.get()).c_str()},
        {"model", em::emModelToString(m.model.get()).c_str()},
        {"usage", em::emUsageToString(m.usage.get()).c_str()},
        {"communication", em::emConnectionTypeToString(m.communication.get()).c_str()},
        {"ip", m.ip.get().c_str()},
        {"ip_port", m.ip_port.get()},
        {"serial_port", m.serial_port.get().c_str()},
        {"rs485_id", m.rs485_id.get()},
        {"rs485_channel_id", m.rs485_channel_id.get()},
        {"charging_point_internal_id", encodeInternalIdOptional(m.charging_point_internal_id.get())},
        {"pulses_per_kwh", m.pulses_per_kwh.get()},
        {"gpio_pin_for_pulses", m.gpio_pin_for_pulses.get()},
        {"pulse_mode", em::emPulseModeToString(m.pulse_mode.get()).c_str()},
        {"led_zone_index", encodeLedZoneIndex(m.led_zone_index.get())},
        {"group_meter_id", m.group_meter_id.get()},
        {"parent_group_meter_id", m.parent_group_meter_id.get()},
        {"circuit_breaker_current_max_a", m.circuit_breaker_current_max_a.get()},
        {"phase_count", m.phase_count.get()},
        {"access_mode", em::meterAccessModeToString(m.access_mode.get()).c_str()},
        {"host_station_serial", m.host_station_serial.get().c_str()},
        {"enable", m.enable.get()},
        {"user_added", m.user_added.get()},
        {"connection_state", m.status.connectionState.get() == em::ConnectionStateE::Online ? "online" : "offline"},
    };
}

// Every meter's settings as they are now, in the manager's order: meters a change does not name
// stay exactly as they are, hidden fields included.
std::vector<EnergymeterSet> currentSettings()
{
    std::vector<EnergymeterSet> list;
    for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
        EnergymeterSet entry;
        static_cast<EnergymeterConfig&>(entry) = meter;
        list.push_back(entry);
    }
    return list;
}

// Calls `read` with the value of `key` when the element has it.
template <typename Read>
void ifPresent(json const& element, char const* key, Read&& read)
{
    auto const found = element.find(key);
    if (found != element.end()) {
        read(*found);
    }
}

// The link to a charging point: "charging_point_internal_id" when it is a number, else "evse_id"
// when that is; a value that is no id leaves the link as it is (a change never clears it).
void applyChargingPointLink(json const& element, EnergymeterConfig& c)
{
    auto const primary = element.find("charging_point_internal_id");
    auto const legacy = element.find("evse_id");
    json const* chosen = nullptr;
    if (primary != element.end() && primary->is_number()) {
        chosen = &*primary;
    } else if (legacy != element.end() && legacy->is_number()) {
        chosen = &*legacy;
    }
    if (chosen != nullptr) {
        stl::Optional<uint32_t> const id = parseInternalId(*chosen);
        if (id) {
            c.charging_point_internal_id.set(stl::Optional<cp::InternalId>(cp::InternalId(*id)));
        }
    }
}

// The keys both changes and adds read alike, after the manufacturer, model, connection and
// addressing keys.
void applyCommonTail(json const& element, EnergymeterConfig& c)
{
    ifPresent(element, "rs485_channel_id", [&](json const& v) { c.rs485_channel_id.set(number<uint32_t>(v)); });
    applyChargingPointLink(element, c);
    ifPresent(element, "pulses_per_kwh", [&](json const& v) { c.pulses_per_kwh.set(number<uint32_t>(v)); });
    ifPresent(element, "gpio_pin_for_pulses", [&](json const& v) { c.gpio_pin_for_pulses.set(number<uint32_t>(v)); });
    ifPresent(element, "pulse_mode", [&](json const& v) {
        if (v.is_string()) {
            c.pulse_mode.set(em::stringToEmPulseMode(text(v)));
        }
    });
    ifPresent(element, "ip_port", [&](json const& v) { c.ip_port.set(number<uint32_t>(v)); });
    ifPresent(element, "serial_port", [&](json const& v) { c.serial_port.set(requiredText(v)); });
    ifPresent(element, "led_zone_index", [&](json const& v) {
        stl::Optional<uint32_t> const zone = parseLedZoneIndex(v);
        c.led_zone_index.set(zone ? stl::Optional<unsigned int>(*zone) : stl::Optional<unsigned int>());
    });
    auto unsignedKey = [&element](char const* key, auto& field) {
        ifPresent(element, key, [&field](json const& v) {
            if (v.is_number_unsigned()) {
                field.set(v.get<typename std::decay_t<decltype(field.get())>>());
            }
        });
    };
    unsignedKey("group_meter_id", c.group_meter_id);
    unsignedKey("parent_group_meter_id", c.parent_group_meter_id);
    unsignedKey("circuit_breaker_current_max_a", c.circuit_breaker_current_max_a);
    unsignedKey("phase_count", c.phase_count);
    ifPresent(element, "access_mode", [&](json const& v) {
        if (v.is_string()) {
            c.access_mode.set(em::stringToMeterAccessMode(text(v)));
        }
    });
    ifPresent(element, "host_station_serial", [&](json const& v) {
        if (v.is_string()) {
            c.host_station_serial.set(text(v));
        }
    });
}

// One element of POST "/energymeter/config" applied to its entry.
void applyChange(json const& element, EnergymeterConfig& c)
{
    ifPresent(element, "manufacturer", [&](json const& v) { c.manufacturer.set(em::stringToEmManufacturer(requiredText(v))); });
    ifPresent(element, "model", [&](json const& v) { c.model.set(em::stringToEmModel(requiredText(v))); });
    ifPresent(element, "communication",
              [&](json const& v) { c.communication.set(em::stringToEmConnectionType(requiredText(v))); });
    ifPresent(element, "ip", [&](json const& v) { c.ip.set(requiredText(v)); });
    ifPresent(element, "rs485_id", [&](json const& v) { c.rs485_id.set(number<uint32_t>(v)); });
    applyCommonTail(element, c);
    ifPresent(element, "enable", [&](json const& v) { c.enable.set(v.get<bool>()); });
    ifPresent(element, "user_added", [&](json const& v) { c.user_added.set(v.get<bool>()); });
    ifPresent(element, "name", [&](json const& v) { c.name.set(requiredText(v)); });
}

// The body of POST "/energymeter/add" applied to a new entry; later aliases override.
void applyAdd(json const& body, EnergymeterConfig& c)
{
    ifPresent(body, "manufacturer", [&](json const& v) { c.manufacturer.set(em::stringToEmManufacturer(requiredText(v))); });
    ifPresent(body, "model", [&](json const& v) { c.model.set(em::stringToEmModel(requiredText(v))); });
    ifPresent(body, "communication", [&](json const& v) { c.communication.set(em::stringToEmConnectionType(requiredText(v))); });
    ifPresent(body, "connection_type",
              [&](json const& v) { c.communication.set(em::stringToEmConnectionType(requiredText(v))); });
    ifPresent(body, "ip", [&](json const& v) { c.ip.set(requiredText(v)); });
    ifPresent(body, "ip_address", [&](json const& v) { c.ip.set(requiredText(v)); });
    ifPresent(body, "rs485_id", [&](json const& v) { c.rs485_id.set(number<uint32_t>(v)); });
    ifPresent(body, "modbus_address", [&](json const& v) { c.rs485_id.set(number<uint32_t>(v)); });
    applyCommonTail(body, c);
    c.enable.set(true);
    ifPresent(body, "enable", [&](json const& v) { c.enable.set(v.get<bool>()); });
    ifPresent(body, "name", [&](json const& v) {
        if (v.is_string()) {
            c.name.set(text(v));
        }
    });
    ifPresent(body, "usage", [&](json const& v) {
        if (v.is_string()) {
            c.usage.set(em::stringToEmUsage(text(v)));
        }
    });
}

// Hands the list to the manager; false after answering the failure.
bool store(std::vector<EnergymeterSet> const& list, httplib::Response& res)
{
    stl::ErrorE const result = EnergymeterManager::instance().set(list);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("HTTP service error [{}] {}", __LINE__, stlErrorToString(result));
        writeJson(res, 500, {{"status", errorToStatusString(result)}});
        return false;
    }
    return true;
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleEnergymeterConfigGet(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        json list = json::array();
        for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
            list.push_back(meterJson(meter));
        }
        writeJson(res, 200, {{"energymeter", list}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleEnergymeterConfigSet(httplib::Request const& req,
                                                                      httplib::Response& res)
{
    serveGuarded(req, res, 400, [&] {
        json const body = parseBody(req.body);
        stl::LockGuard<stl::Mutex> serial(s_meterListLock);
        std::vector<EnergymeterSet> list = currentSettings();
        // Ids drawn here for elements naming no known meter; given back when the list is refused.
        std::vector<cp::InternalId> drawn;
        auto releaseDrawn = [&drawn] {
            for (cp::InternalId const& id : drawn) {
                cp::InternalId::release(id);
            }
        };
        try {
            auto const elements = body.is_object() ? body.find("energymeter") : body.end();
            if (body.is_object() && elements != body.end() && elements->is_array()) {
                for (json const& element : *elements) {
                    if (!element.is_object()) {
                        throw NotAnObject();
                    }
                    stl::Optional<uint32_t> id;
                    ifPresent(element, "internal_id", [&id](json const& v) { id = parseInternalId(v); });
                    EnergymeterSet* entry = nullptr;
                    if (id && *id != 0) {
                        for (EnergymeterSet& candidate : list) {
                            if (candidate.internal_id.get().isValid() && candidate.internal_id.get().value() == *id) {
                                entry = &candidate;
                                break;
                            }
                        }
                    }
                    if (entry == nullptr) {
                        list.emplace_back();
                        entry = &list.back();
                        if (id && *id != 0) {
                            // An id no meter has may belong to something else: the new meter
                            // takes a fresh one from the registry.
                            cp::InternalId const fresh = cp::InternalId::generate();
                            drawn.push_back(fresh);
                            entry->internal_id.set(fresh);
                        }
                    }
                    applyChange(element, *entry);
                }
            }
        } catch (...) {
            releaseDrawn();
            throw;
        }
        if (!store(list, res)) {
            releaseDrawn();
            return;
        }
        writeJson(res, 200, {{"status", "success"}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleEnergymeterAdd(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 400, [&] {
        json const body = parseBody(req.body);
        if (!body.is_object()) {
            throw NotAnObject();
        }
        stl::LockGuard<stl::Mutex> serial(s_meterListLock);
        std::vector<EnergymeterSet> list = currentSettings();
        EnergymeterSet entry;
        applyAdd(body, entry);
        entry.user_added.set(true);
        cp::InternalId const id = cp::InternalId::generate();
        entry.internal_id.set(id);
        bool const gridMeter = entry.usage.get() == em::UsageE::EnetMonitor;
        list.push_back(entry);
        if (!store(list, res)) {
            return;
        }
        if (gridMeter) {
            // The device setting names the main meter; its change makes the meter manager
            // re-derive every meter's usage, so the previous main meter becomes a charging-point
            // meter.
            stl::ErrorE const result = DeviceManager::instance().deviceUpdate(
                [id](DeviceConfig& config) {
                    config.main_energymeter_internal_id.set(stl::Optional<cp::InternalId>(id));
                },
                true);
            if (result != stl::ErrorE::Ok) {
                LOG_WARN("Energymeter added but failed to mark as main: {}", stlErrorToString(result));
            }
        }
        writeJson(res, 200, {{"internal_id", id.value()}, {"status", "success"}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleEnergymeterRemove(httplib::Request const& req,
                                                                   httplib::Response& res)
{
    serveGuarded(req, res, 400, [&] {
        json const body = parseBody(req.body);
        if (!body.is_object() || !body.contains("internal_id")) {
            LOG_WARN("HTTP service error [{}] Missing internal_id", __LINE__);
            writeJson(res, 400, {{"status", "invalid_arguments"}});
            return;
        }
        cp::InternalId const id(parseInternalId(body["internal_id"]).valueOr(0u));
        stl::LockGuard<stl::Mutex> serial(s_meterListLock);
        std::vector<EnergymeterSet> list;
        bool found = false;
        for (EnergymeterSet const& entry : currentSettings()) {
            if (entry.internal_id.get() == id) {
                found = true;
            } else {
                list.push_back(entry);
            }
        }
        if (!found) {
            LOG_WARN("HTTP service error [{}] Energymeter not found", __LINE__);
            writeJson(res, 404, {{"status", "resource_not_found"}});
            return;
        }
        if (!store(list, res)) {
            return;
        }
        cp::InternalId::release(id);
        writeJson(res, 200, {{"status", "success"}});
    });
}

} // namespace qelt::http
