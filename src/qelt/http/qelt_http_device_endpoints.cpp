// The station itself: its settings (read, and a partial change in either JSON form with the
// breaker and phase count written through to the grid meter), who it is, its state, its ambient
// sensor, the document it would send to the cloud, and the list of its equipment.

#include <string>
#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "log/logger.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/device/server_sync_versions.h"
#include "qelt/http/endpoint_guard.h"
#include "qelt/http/equipment_entry.h"
#include "qelt/http/http_request.h"
#include "qelt/http/meter_list_lock.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/qelt_shtc3_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "stl/mutex.h"

namespace qelt::http {

namespace {

using nlohmann::json;
namespace em = stl::driver::energymeter;

json generalError()
{
    return {{"status", "general_error"}};
}

json text(stl::String const& value)
{
    return std::string(value.c_str(), value.size());
}

// Which of the settings the grid meter also holds the body names, at top level or inside
// "electrical_parameters"; by key alone, whatever the value.
void gridMeterEdits(json const& body, bool& breaker, bool& phases)
{
    breaker = false;
    phases = false;
    if (!body.is_object()) {
        return;
    }
    auto const electrical = body.find("electrical_parameters");
    for (json const* object : {&body, electrical != body.end() ? &*electrical : nullptr}) {
        if (object == nullptr || !object->is_object()) {
            continue;
        }
        breaker = breaker || object->contains("main_circuit_breaker_current_max_a") ||
                  object->contains("main_circuit_breaker_current_max");
        phases = phases || object->contains("input_phase_count");
    }
}

std::vector<EnergymeterSet> meterSettings(std::vector<EnergymeterGet> const& meters)
{
    std::vector<EnergymeterSet> list;
    list.reserve(meters.size());
    for (EnergymeterGet const& meter : meters) {
        EnergymeterSet set;
        static_cast<EnergymeterConfig&>(set) = meter;
        list.push_back(std::move(set));
    }
    return list;
}

// Copies the station's main breaker and phase count into every grid-connection meter and saves
// the meters. Ok when there is none. On failure the meters are handed their previous settings
// again.
stl::ErrorE writeThroughToGridMeters(DeviceConfig const& settings, bool breaker, bool phases)
{
    EnergymeterManager& meters = EnergymeterManager::instance();
    std::vector<EnergymeterSet> const before = meterSettings(meters.get());
    std::vector<EnergymeterSet> list = before;
    bool gridMeter = false;
    for (EnergymeterSet& meter : list) {
        if (meter.usage.get() != em::UsageE::EnetMonitor) {
            continue;
        }
        gridMeter = true;
        if (breaker) {
            meter.circuit_breaker_current_max_a.set(settings.main_circuit_breaker_current_max.get());
        }
        if (phases) {
            meter.phase_count.set(settings.input_phase_count.get());
        }
    }
    if (!gridMeter) {
        return stl::ErrorE::Ok;
    }
    stl::ErrorE result = meters.set(list);
    if (result == stl::ErrorE::Ok) {
        result = meters.configSave();
    }
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Failed to write legacy breaker/phase edit through to main energymeter node: {}",
                 stlErrorToString(result));
        (void)meters.set(before);
    }
    return result;
}

} // namespace

json equipmentCpEntry(cp::CPListItem const& item, cp::general::DeveloperConfig const* settings,
                      json const& vendorConfig)
{
    json entry = {
        {"internal_id", item.id.value()},
        {"current_flow", text(cp::common::currentFlowToString(item.currentFlow))},
        {"manufacturer", text(item.manufacturer)},
    };
    if (settings == nullptr) {
        return entry;
    }
    entry["connector_id"] = settings->connector_id.get();
    // Board-family points carry the board's bus address as their EVSE id.
    if (item.manufacturer.ciCompare("morvalex") == 0 && vendorConfig.is_object()) {
        auto const id = vendorConfig.find("id");
        if (id != vendorConfig.end() && id->is_number()) {
            entry["evse_id"] = id->get<uint32_t>();
        }
    }
    return entry;
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceConfigGet(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] { writeJson(res, 200, DeviceManager::instance().deviceGet().config.serialize()); });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceConfigSet(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        json const body = parseBody(req.body);
        DeviceManager& device = DeviceManager::instance();

        // The change is read whole on a copy first: a body that cannot be read changes nothing.
        DeviceConfig probe = device.deviceGet().config;
        stl::ErrorE const read = probe.deserialize(body, false);
        if (read != stl::ErrorE::Ok) {
            LOG_WARN("HTTP service error [{}] {}", __LINE__, stlErrorToString(read));
            writeJson(res, 500, generalError());
            return;
        }
        bool breaker = false;
        bool phases = false;
        gridMeterEdits(body, breaker, phases);

        // Held across the settings change and the write-through: a meter edit of the HTTP API in
        // between would otherwise be overwritten by the meter list read here.
        stl::LockGuard<stl::Mutex> serial(meterListLock());
        DeviceConfig previous;
        // Applied to the live settings under the device manager's lock, so a change of other
        // fields that runs at the same time is not lost.
        stl::ErrorE const saved = device.deviceUpdate(
            [&body, &previous](DeviceConfig& live) {
                previous = live;
                DeviceConfig next = live;
                if (next.deserialize(body, false) == stl::ErrorE::Ok) {
                    live = next;
                }
            },
            true);
        if (saved != stl::ErrorE::Ok) {
            // The device manager has taken the change back.
            LOG_WARN("HTTP service error [{}] {}", __LINE__, stlErrorToString(saved));
            writeJson(res, 500, generalError());
            return;
        }
        if (breaker || phases) {
            stl::ErrorE const written = writeThroughToGridMeters(device.deviceGet().config, breaker, phases);
            if (written != stl::ErrorE::Ok) {
                // The settings go back as well, so memory, file and meters agree again.
                stl::ErrorE const restored =
                    device.deviceUpdate([&previous](DeviceConfig& live) { live = previous; }, false);
                if (restored != stl::ErrorE::Ok) {
                    LOG_WARN("HTTP service error [{}] settings not restored: {}", __LINE__,
                             stlErrorToString(restored));
                }
                writeJson(res, 500, generalError());
                return;
            }
        }
        writeJson(res, 200, json());
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceInfoGet(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        DeviceGet const snapshot = DeviceManager::instance().deviceGet();
        json answer = snapshot.info.serialize();
        answer["name"] = text(snapshot.config.custom_name.get());
        // Normal and Eco share the current measured at the grid connection: without a main meter
        // only Boost can run.
        bool const mainMeter = snapshot.config.main_energymeter_internal_id.get().hasValue();
        char const* const withMeter = mainMeter ? "supported" : "no_energy_meter";
        answer["supported_charging_strategies"] =
            mainMeter ? json::array({"boost", "normal", "eco"}) : json::array({"boost"});
        answer["charging_strategy_support"] = {{"normal", withMeter}, {"eco", withMeter}, {"boost", "supported"}};
        writeJson(res, 200, answer);
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceStatusGet(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] { writeJson(res, 200, DeviceManager::instance().deviceGet().status.serialize()); });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceSensorsGet(httplib::Request const& req, httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        SHTC3Reading const reading = SHTC3Manager::instance().reading();
        json sensor = {{"present", reading.present}};
        bool const online = reading.present && reading.valid;
        sensor["temperature_c"] = online ? json(reading.temperatureC) : json();
        sensor["humidity_percent"] = online ? json(reading.humidityPercent) : json();
        if (online) {
            sensor["last_read_utc"] = static_cast<uint64_t>(reading.timestampMs / 1000);
        }
        sensor["status"] = !reading.present ? "absent" : (reading.valid ? "online" : "error");
        writeJson(res, 200, {{"shtc3", sensor}});
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceCloudWireDataGet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        // All versions 0: the document carries every entity as not yet acknowledged.
        ServerSyncVersions const none;
        writeJson(res, 200, DeviceManager::instance().getDataJSON(none));
    });
}

void QELTHTTPService::QELTHTTPServiceImpl::handleDeviceEquipmentListGet(httplib::Request const& req,
                                                                        httplib::Response& res)
{
    serveGuarded(req, res, 500, [&] {
        json answer = json::object();
        answer["device"] = {{"name", text(DeviceManager::instance().deviceGet().config.custom_name.get())}};

        cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
        json cps = json::array();
        for (cp::CPListItem const& item : core.list().items) {
            cp::general::DeveloperConfig settings;
            bool const readable = core.developerGetConfig(item.id, settings) == stl::ErrorE::Ok;
            json const vendor = readable && item.manufacturer.ciCompare("morvalex") == 0
                                    ? core.vendorConfigJsonGet(item.id)
                                    : json::object();
            cps.push_back(equipmentCpEntry(item, readable ? &settings : nullptr, vendor));
        }
        answer["cp_list"] = std::move(cps);

        json meters = json::array();
        for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
            meters.push_back({
                {"internal_id", meter.internal_id.get().value()},
                {"name", text(meter.name.get())},
                {"is_main", meter.usage.get() == em::UsageE::EnetMonitor},
            });
        }
        answer["energymeter_list"] = std::move(meters);

        json readers = json::array();
        for (rfid::RFIDConfig const& reader : rfid::RFIDManager::instance().config().readers_config) {
            readers.push_back({{"internal_id", reader.internal_id.get().value()}, {"name", ""}});
        }
        answer["rfid_reader_list"] = std::move(readers);
        LOG_DEBUG("Device equipment list GET");
        writeJson(res, 200, answer);
    });
}

} // namespace qelt::http
