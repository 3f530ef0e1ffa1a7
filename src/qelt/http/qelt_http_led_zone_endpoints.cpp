// The LED zones over the API: list, one zone with the equipment that shows on it, add, change and
// delete. A zone is named by its position in the zone list; the builtin zone over every LED can be
// read but not changed. Adding or changing a zone may give it to one charging point, energy meter
// or the station (taking it from every other holder); deleting one renumbers the holders of the
// zones behind it.

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/http/http_request.h"
#include "qelt/http/meter_list_lock.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt_http_front_panel_common.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace fp = front_panel;
using Impl = QELTHTTPService::QELTHTTPServiceImpl;

struct Equipment {
    std::string type; // "cp", "device", "energymeter", "" for none
    json id;          // decimal text, or null
};

// Who shows on zone `position`: the builtin zone belongs to the station as a whole; else the first
// charging point, then the station, then the first energy meter holding the index.
Equipment equipmentOf(LEDStripConfigGet const& snapshot, unsigned long long position)
{
    if (LEDStripManager::isProtectedZone(snapshot, position)) {
        return {"device", nullptr};
    }
    stl::Optional<uint32_t> const zone(static_cast<uint32_t>(position)); // below the zone count
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : core.getIds()) {
        cp::general::DeveloperConfig settings;
        if (core.developerGetConfig(id, settings) == stl::ErrorE::Ok && settings.led_zone_index.get() == zone) {
            return {"cp", id.toString().c_str()};
        }
    }
    if (DeviceManager::instance().deviceGet().config.led_zone_index.get() == zone) {
        return {"device", "1"};
    }
    for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
        stl::Optional<unsigned int> const held = meter.led_zone_index.get();
        if (held.hasValue() && *held == *zone) {
            return {"energymeter", std::to_string(meter.internal_id.get().value())};
        }
    }
    return {"", nullptr};
}

// The zone and equipment keys of an add or edit body, all read before anything is applied, so a
// value of the wrong type changes nothing.
struct ZoneRequest {
    uint32_t offset = 0;
    uint32_t count = 0;
    uint32_t z = 0;
    bool backward = false;
    bool affiliate = false;   // the body names "equipment_type"
    std::string type;         // "device", "cp", "energymeter", "" (no holder) or any other text
    stl::Optional<uint32_t> equipmentId;
};

ZoneRequest startingFrom(uint32_t offset, uint32_t count, uint32_t z, bool backward)
{
    ZoneRequest request;
    request.offset = offset;
    request.count = count;
    request.z = z;
    request.backward = backward;
    return request;
}

ZoneRequest readZoneRequest(json const& body, ZoneRequest request)
{
    if (!body.is_object()) {
        throw std::invalid_argument("the body must be a JSON object");
    }
    if (auto it = body.find("led_offset"); it != body.end()) {
        request.offset = it->get<uint32_t>();
    }
    if (auto it = body.find("led_count"); it != body.end()) {
        request.count = it->get<uint32_t>();
    }
    if (auto it = body.find("z_index"); it != body.end()) {
        request.z = it->get<uint32_t>();
    }
    if (auto it = body.find("invert_direction"); it != body.end()) {
        request.backward = it->get<bool>();
    }
    if (auto it = body.find("equipment_type"); it != body.end()) {
        request.type = it->get<std::string>();
        request.affiliate = true;
    }
    if (auto it = body.find("equipment_internal_id"); it != body.end()) {
        request.equipmentId = parseInternalId(*it);
    }
    return request;
}

LEDZone zoneOf(ZoneRequest const& request)
{
    LEDZone zone(request.offset, request.count, request.z);
    zone.setBackward(request.backward);
    return zone;
}

// Gives zone `position` to the equipment the request names, after taking it from every holder.
// `addVariant`: a meter write that fails is logged as such; the edit logs its line whatever the
// result. Ok, or the first write that failed (logged).
stl::ErrorE affiliate(uint32_t position, ZoneRequest const& request, bool addVariant)
{
    stl::ErrorE first = Impl::clearLedZoneAffiliations(position);
    auto note = [&first](stl::ErrorE result, char const* holder) {
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("LED zone affiliation of {} could not be written: {}", holder, stlErrorToString(result));
            if (first == stl::ErrorE::Ok) {
                first = result;
            }
        }
    };
    stl::Optional<uint32_t> const zone(position);
    if (request.type == "device") {
        stl::ErrorE const result = DeviceManager::instance().deviceUpdate(
            [&zone](DeviceConfig& config) { config.led_zone_index.set(zone); }, true);
        LOG_INFO("Updated device ledZoneIndex to {}", position);
        note(result, "the station");
        return first;
    }
    if (!request.equipmentId.hasValue()) {
        return first;
    }
    uint32_t const id = *request.equipmentId;
    if (request.type == "cp") {
        cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
        cp::general::DeveloperConfig settings;
        if (core.developerGetConfig(cp::InternalId(id), settings) == stl::ErrorE::Ok) {
            settings.led_zone_index.set(zone);
            stl::ErrorE const result = core.developerSetConfig(cp::InternalId(id), settings, nullptr);
            LOG_INFO("Updated CP {} ledZoneIndex to {}", id, position);
            note(result, "a charging point");
        }
    } else if (request.type == "energymeter") {
        EnergymeterManager& meters = EnergymeterManager::instance();
        // Held from the read of the meter list to its write, as by the meter routes.
        stl::LockGuard<stl::Mutex> serial(meterListLock());
        std::vector<EnergymeterSet> list;
        bool found = false;
        for (EnergymeterGet const& meter : meters.get()) {
            EnergymeterSet entry;
            static_cast<EnergymeterConfig&>(entry) = static_cast<EnergymeterConfig const&>(meter);
            if (!found && meter.internal_id.get().value() == id) {
                entry.led_zone_index.set(stl::Optional<unsigned int>(position));
                found = true;
            }
            list.push_back(entry);
        }
        if (found) {
            stl::ErrorE const result = meters.set(list);
            if (!addVariant || result == stl::ErrorE::Ok) {
                LOG_INFO("Updated energymeter {} ledZoneIndex to {}", id, position);
            } else {
                LOG_WARN("Failed to update energymeter ledZoneIndex: {}", stlErrorToString(result));
            }
            note(result, "an energy meter");
        }
    }
    return first;
}

// A zone change is in force, but a holder's settings could not be written: the answer says so.
void reportAffiliation(json& answer, stl::ErrorE result)
{
    if (result != stl::ErrorE::Ok) {
        answer["affiliation_status"] = errorToStatusString(result);
    }
}

// The LED manager refused the change, or could not save it: nothing of it is in force.
void failure(httplib::Response& res, char const* text, stl::ErrorE result)
{
    writeJson(res, 200, {{"success", false}, {"error", text}, {"status", errorToStatusString(result)}});
}

bool missingId(httplib::Request const& req, httplib::Response& res)
{
    if (req.has_param("internal_id")) {
        return false;
    }
    writeJson(res, 400, {{"error", "Missing internal_id parameter"}, {"status", "invalid_arguments"}});
    return true;
}

// 409 for the builtin zone, 404 past the list; true when the position names a zone to change.
bool changeable(LEDStripConfigGet const& snapshot, unsigned long long position, httplib::Response& res)
{
    if (LEDStripManager::isProtectedZone(snapshot, position)) {
        writeJson(res, 409, {{"error", "built-in coverage zone cannot be modified"}});
        return false;
    }
    if (position >= snapshot.common.ledZones.size()) {
        writeJson(res, 404, {{"error", "LED zone not found"}, {"status", "resource_not_found"}});
        return false;
    }
    return true;
}

LEDStripConfigSet copyOf(LEDStripConfigGet const& snapshot)
{
    LEDStripConfigSet change;
    change.strips = snapshot.strips;
    change.common = snapshot.common;
    return change;
}

template <typename Body>
void guardedChange(httplib::Response& res, char const* what, char const* unknown, Body&& body)
{
    try {
        body();
    } catch (std::exception const& e) {
        fp::logCaught(what, e);
        writeJson(res, 200, {{"success", false}, {"error", fp::errorText(e)}, {"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("{}", unknown);
        writeJson(res, 200, {{"success", false}, {"error", "Unknown error"}, {"status", "general_error"}});
    }
}

} // namespace

void QELTHTTPService::QELTHTTPServiceImpl::handleLedZoneListGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        LEDStripConfigGet const snapshot = LEDStripManager::instance().get();
        json list = json::array();
        for (std::size_t i = 0; i < snapshot.common.ledZones.size(); ++i) {
            json entry = {{"index", i}};
            if (LEDStripManager::isProtectedZone(snapshot, i)) {
                entry["builtin"] = true;
            }
            list.push_back(std::move(entry));
        }
        LOG_DEBUG("LED zone list GET: {} zones", snapshot.common.ledZones.size());
        writeJson(res, 200, list);
    } catch (std::exception const& e) {
        LOG_ERROR("LED zone list GET error: {}", e.what());
        writeJson(res, 200, json::array());
    } catch (...) {
        LOG_ERROR("LED zone list GET unknown error");
        writeJson(res, 200, json::array());
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedZoneConfigGet(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    try {
        if (!missingId(req, res)) {
            std::string const id = req.get_param_value("internal_id");
            if (!fp::onlyDigits(id)) {
                writeJson(res, 400, {{"error", "Invalid internal_id parameter"}, {"status", "invalid_arguments"}});
            } else {
                unsigned long long const position = fp::parsePosition(id);
                LEDStripConfigGet const snapshot = LEDStripManager::instance().get();
                if (position >= snapshot.common.ledZones.size()) {
                    writeJson(res, 404, {{"error", "LED zone not found"}, {"status", "resource_not_found"}});
                } else {
                    LEDZone const& zone = snapshot.common.ledZones[position];
                    Equipment const equipment = equipmentOf(snapshot, position);
                    LOG_DEBUG("LED zone config GET: internal_id={}, equipment_type={}, equipment_internal_id={}",
                              position, equipment.type, equipment.id.is_string() ? equipment.id.get<std::string>() : "null");
                    writeJson(res, 200,
                              {{"internal_id", position},
                               {"enable", true},
                               {"invert_direction", zone.backward()},
                               {"led_offset", zone.ledOffset()},
                               {"led_count", zone.ledCount()},
                               {"z_index", zone.zIndex()},
                               {"equipment_type", equipment.type},
                               {"equipment_internal_id", equipment.id}});
                }
            }
        }
    } catch (std::exception const& e) {
        fp::logCaught("LED zone config GET error", e);
        writeJson(res, 500, {{"error", fp::errorText(e)}, {"status", "general_error"}});
    } catch (...) {
        LOG_ERROR("LED zone config GET unknown error");
        writeJson(res, 500, {{"error", "Unknown error"}, {"status", "general_error"}});
    }
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedZoneAdd(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    guardedChange(res, "LED zone add error", "LED zone add unknown error", [&] {
        json const body = parseBody(req.body);
        LOG_DEBUG("LED zone add POST received: {}", body.dump());
        ZoneRequest const request = readZoneRequest(body, startingFrom(0, 29, 0, false));
        LEDStripManager& leds = LEDStripManager::instance();
        stl::LockGuard<stl::Mutex> lock(fp::changeLock());
        LEDStripConfigSet change = copyOf(leds.get());
        change.common.ledZones.push_back(zoneOf(request));
        std::size_t const position = change.common.ledZones.size() - 1;
        stl::ErrorE drivers = stl::ErrorE::Ok;
        stl::ErrorE const result = leds.set(change, drivers);
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("LED zone add failed with error code: {}", static_cast<int>(result));
            failure(res, "Failed to add LED zone", result);
            return;
        }
        LOG_INFO("LED zone added successfully, new internal_id={}", position);
        json answer = {{"success", true}, {"message", "LED zone added successfully"}, {"internal_id", position}};
        fp::reportDrivers(answer, drivers);
        if (!request.type.empty()) {
            reportAffiliation(answer, affiliate(static_cast<uint32_t>(position), request, true));
        }
        writeJson(res, 200, answer);
    });
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedZoneEdit(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    guardedChange(res, "LED zone edit error", "LED zone edit unknown error", [&] {
        if (missingId(req, res)) {
            return;
        }
        unsigned long long const position = fp::parsePosition(req.get_param_value("internal_id"));
        json const body = parseBody(req.body);
        LOG_DEBUG("LED zone edit POST received: internal_id={}, body={}", position, body.dump());
        LEDStripManager& leds = LEDStripManager::instance();
        stl::LockGuard<stl::Mutex> lock(fp::changeLock());
        LEDStripConfigGet const snapshot = leds.get();
        LEDStripConfigSet change = copyOf(snapshot);
        if (!changeable(snapshot, position, res)) {
            return;
        }
        LEDZone const& now = change.common.ledZones[position];
        ZoneRequest const request =
            readZoneRequest(body, startingFrom(now.ledOffset(), now.ledCount(), now.zIndex(), now.backward()));
        // A new zone in its place: the zone's running effects end.
        change.common.ledZones[position] = zoneOf(request);
        stl::ErrorE drivers = stl::ErrorE::Ok;
        stl::ErrorE const result = leds.set(change, drivers);
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("LED zone edit failed with error code: {}", static_cast<int>(result));
            failure(res, "Failed to update LED zone", result);
            return;
        }
        LOG_INFO("LED zone {} edited successfully", position);
        json answer = {{"success", true}, {"message", "LED zone updated successfully"}};
        fp::reportDrivers(answer, drivers);
        if (request.affiliate) {
            reportAffiliation(answer, affiliate(static_cast<uint32_t>(position), request, false));
        }
        writeJson(res, 200, answer);
    });
    printRequestEnd(req);
}

void QELTHTTPService::QELTHTTPServiceImpl::handleLedZoneDelete(httplib::Request const& req, httplib::Response& res)
{
    printRequest(req);
    guardedChange(res, "LED zone delete error", "LED zone delete unknown error", [&] {
        if (missingId(req, res)) {
            return;
        }
        unsigned long long const position = fp::parsePosition(req.get_param_value("internal_id"));
        LOG_DEBUG("LED zone delete received: internal_id={}", position);
        LEDStripManager& leds = LEDStripManager::instance();
        stl::LockGuard<stl::Mutex> lock(fp::changeLock());
        LEDStripConfigGet const snapshot = leds.get();
        LEDStripConfigSet change = copyOf(snapshot);
        if (!changeable(snapshot, position, res)) {
            return;
        }
        change.common.ledZones.erase(change.common.ledZones.begin() + static_cast<std::ptrdiff_t>(position));
        stl::ErrorE drivers = stl::ErrorE::Ok;
        stl::ErrorE const result = leds.set(change, drivers);
        if (result != stl::ErrorE::Ok) {
            LOG_ERROR("LED zone delete failed with error code: {}", static_cast<int>(result));
            failure(res, "Failed to delete LED zone", result);
            return;
        }
        json answer = {{"success", true}, {"message", "LED zone deleted successfully"}};
        fp::reportDrivers(answer, drivers);
        reportAffiliation(answer, remapLedZoneAffiliationsAfterDelete(static_cast<uint32_t>(position)));
        LOG_INFO("LED zone {} deleted successfully", position);
        writeJson(res, 200, answer);
    });
    printRequestEnd(req);
}

} // namespace qelt::http
