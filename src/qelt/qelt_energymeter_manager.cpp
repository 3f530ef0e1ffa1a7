#include "qelt/qelt_energymeter_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <utility>

#include "drivers/board/rs485_manager.h"
#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/device/device_json_helpers.h"
#include "qelt/led/led_zone_index.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_events.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/time.h"

namespace qelt {

namespace em = stl::driver::energymeter;
using nlohmann::json;

namespace {

constexpr char const* kSection = "energymeters";

bool isPulse(em::ConnectionTypeE type)
{
    return type == em::ConnectionTypeE::Pulse || type == em::ConnectionTypeE::PulseEVSE;
}

// Reports that arrive on a thread which holds the list lock (a driver reporting from inside its start)
// are handed to the paired-meter handling only after the lock is released, because that handling
// calls the charging-point core.
thread_local std::vector<EnergymeterGet>* t_deferredReports = nullptr;

class DeferReports {
public:
    explicit DeferReports(EnergymeterManager& manager) : m_manager(manager), m_previous(t_deferredReports)
    {
        if (m_previous == nullptr) {
            t_deferredReports = &m_reports;
        }
    }
    DeferReports(DeferReports const&) = delete;
    DeferReports& operator=(DeferReports const&) = delete;
    // Call with no manager lock held.
    void run()
    {
        if (m_previous != nullptr) {
            return; // an outer scope runs them
        }
        t_deferredReports = nullptr;
        std::vector<EnergymeterGet> reports;
        reports.swap(m_reports);
        for (EnergymeterGet const& report : reports) {
            m_manager.handlePairedMeterUpdate(report);
        }
    }
    ~DeferReports()
    {
        if (m_previous == nullptr) {
            t_deferredReports = nullptr;
        }
    }

private:
    EnergymeterManager& m_manager;
    std::vector<EnergymeterGet>* m_previous;
    std::vector<EnergymeterGet> m_reports;
};

// Reads one accepted key; a failure while reading keeps the field and is logged once.
template <typename Read>
void readKey(json const& element, char const* key, bool (*accepted)(json const&), Read&& read)
{
    auto const it = element.find(key);
    if (it == element.end() || !accepted(*it)) {
        return;
    }
    try {
        read(*it);
    } catch (std::exception const&) {
        LOG_WARN("Energymeter config: ignoring malformed '{}' field", key);
    }
}

bool isString(json const& v) { return v.is_string(); }
bool isBool(json const& v) { return v.is_boolean(); }
// A non-negative integer, whether the tree holds it as unsigned (parsed text) or signed (built in code).
bool isUnsigned(json const& v)
{
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}
bool isNumber(json const& v) { return v.is_number(); }

stl::String text(json const& v)
{
    std::string const& s = v.get_ref<std::string const&>();
    return stl::String(s.data(), s.size());
}

// The optional charging point of a "charging_point_internal_id" or "evse_id" value.
stl::Optional<cp::InternalId> pairedCp(json const& value)
{
    if (isUnsigned(value)) {
        return parseInternalIdOptional(value);
    }
    if (value.is_string()) {
        stl::Optional<cp::InternalId> const id = cp::InternalId::fromString(text(value));
        if (id.hasValue() && id->isValid()) {
            return id;
        }
    }
    return {};
}

// Texts the writers can always name: an out-of-range value (only possible from code, never from
// the section) is written as the default.
em::MeterAccessModeE storableAccessMode(em::MeterAccessModeE mode)
{
    return mode == em::MeterAccessModeE::HostPublished ? em::MeterAccessModeE::HostPublished
                                                       : em::MeterAccessModeE::Network;
}

em::UsageE storableUsage(em::UsageE usage)
{
    switch (usage) {
    case em::UsageE::EvseMonitor:
    case em::UsageE::EnetMonitor:
        return usage;
    default:
        return em::UsageE::Unknown;
    }
}

// The fields whose change gives a meter a new sync version.
bool sameSyncedFields(EnergymeterConfig const& a, EnergymeterConfig const& b)
{
    return a.manufacturer.get() == b.manufacturer.get() && a.model.get() == b.model.get() &&
           a.communication.get() == b.communication.get() && a.usage.get() == b.usage.get() &&
           a.ip.get() == b.ip.get() && a.ip_port.get() == b.ip_port.get() &&
           a.serial_port.get() == b.serial_port.get() && a.rs485_id.get() == b.rs485_id.get() &&
           a.rs485_channel_id.get() == b.rs485_channel_id.get() &&
           a.charging_point_internal_id.get() == b.charging_point_internal_id.get() &&
           a.pulses_per_kwh.get() == b.pulses_per_kwh.get() &&
           a.gpio_pin_for_pulses.get() == b.gpio_pin_for_pulses.get() && a.name.get() == b.name.get() &&
           a.enable.get() == b.enable.get() && a.user_added.get() == b.user_added.get() &&
           a.pause_charging_on_connection_loss.get() == b.pause_charging_on_connection_loss.get() &&
           a.modbus_id.get() == b.modbus_id.get() && a.led_zone_index.get() == b.led_zone_index.get();
}

} // namespace

EnergymeterManager& EnergymeterManager::instance()
{
    static EnergymeterManager manager;
    return manager;
}

EnergymeterManager::EnergymeterManager()
{
    (void)stl::driver::board::RS485Manager::instance();
    (void)LEDStripManager::instance();
    (void)ConfigManager::instance();
    (void)DeviceManager::instance();
    (void)cp::GeneralCPManager::instance();
}

EnergymeterManager::~EnergymeterManager()
{
    stop();
}

// ---- the meter list ----------------------------------------------------------------------------

void EnergymeterManager::dropDuplicateIds(std::vector<EnergymeterSet>& meters)
{
    std::set<cp::InternalId> seen;
    for (EnergymeterSet& meter : meters) {
        cp::InternalId const id = meter.internal_id.get();
        if (!id.isValid()) {
            continue;
        }
        if (!seen.insert(id).second) {
            LOG_WARN("Energymeter config: duplicate internal_id {}, the meter gets a new one", id);
            meter.internal_id.set(cp::InternalId());
        }
    }
}

std::vector<device::ChargingStrategyE> EnergymeterManager::strategiesFor(bool gridMeter)
{
    if (gridMeter) {
        return {device::ChargingStrategyE::Boost, device::ChargingStrategyE::Eco, device::ChargingStrategyE::Normal};
    }
    return {device::ChargingStrategyE::Boost};
}

void EnergymeterManager::_storeStrategies(bool gridMeter)
{
    m_allowedStrategies.set(strategiesFor(gridMeter));
}

stl::ErrorE EnergymeterManager::set(std::vector<EnergymeterSet> const& meters)
{
    DeferReports deferred(*this);
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        stl::LockGuard<stl::Mutex> lock(m_listLock);
        std::vector<EnergymeterSet> incoming = meters;
        dropDuplicateIds(incoming);

        std::vector<EnergymeterConfig> old;
        old.reserve(m_meters.size());
        for (Energymeter const& meter : m_meters) {
            old.push_back(meter.config());
        }

        bool gridMeter = false;
        for (EnergymeterSet& meter : incoming) {
            cp::InternalId const id = meter.internal_id.get();
            auto const previous = std::find_if(old.begin(), old.end(), [&](EnergymeterConfig const& o) {
                return id.isValid() && o.internal_id.get() == id;
            });
            if (previous != old.end() && sameSyncedFields(*previous, meter)) {
                meter.sync_version.set(previous->sync_version.get());
            } else {
                meter.sync_version.set(nextSyncVersion());
            }
            gridMeter = gridMeter || meter.usage.get() == em::UsageE::EnetMonitor;
        }
        for (EnergymeterConfig const& o : old) {
            cp::InternalId const id = o.internal_id.get();
            bool const kept = std::any_of(incoming.begin(), incoming.end(),
                                          [&](EnergymeterSet const& m) { return m.internal_id.get() == id; });
            if (id.isValid() && !kept) {
                addEnergymeterTombstone(id);
            }
        }
        _storeStrategies(gridMeter);
        result = _set(incoming);
    }
    deferred.run();
    return result;
}

stl::ErrorE EnergymeterManager::_set(std::vector<EnergymeterSet> const& meters)
{
    std::size_t const n = meters.size();
    LOG_DEBUG("Clearing energymeters..");
    // Every driver stops before the records change: a stopped driver reports no more, so no report
    // copies a record while it is rewritten, and the bus workers are never waited for under the
    // lookup lock.
    for (Energymeter& meter : m_meters) {
        meter.stopDevice();
    }

    DeviceGet const station = DeviceManager::instance().deviceGet();
    stl::Optional<cp::InternalId> const stationMain = station.config.main_energymeter_internal_id.get();
    bool const stationNamesMain = stationMain.hasValue() && stationMain->isValid();
    uint32_t const stationBreakerA = station.config.main_circuit_breaker_current_max.get();
    uint32_t const stationPhases = station.config.input_phase_count.get();

    std::vector<EnergymeterSet> records = meters;
    dropDuplicateIds(records);
    for (EnergymeterSet& record : records) {
        if (!record.internal_id.get().isValid()) {
            record.internal_id.set(cp::InternalId::generate());
        }
    }

    long mainIndex = -1;
    if (stationNamesMain) {
        for (std::size_t i = 0; i < n && mainIndex < 0; ++i) {
            if (records[i].internal_id.get() == *stationMain) {
                mainIndex = static_cast<long>(i);
            }
        }
    }
    for (std::size_t i = 0; i < n && mainIndex < 0; ++i) {
        if (records[i].usage.get() == em::UsageE::EnetMonitor) {
            mainIndex = static_cast<long>(i);
        }
    }
    if (mainIndex < 0 && stationNamesMain && n == 1) {
        mainIndex = 0;
    }
    if (mainIndex >= 0) {
        EnergymeterSet& main = records[static_cast<std::size_t>(mainIndex)];
        if (main.circuit_breaker_current_max_a.get() == 0 && stationBreakerA != 0) {
            main.circuit_breaker_current_max_a.set(stationBreakerA);
        }
        if (main.phase_count.get() == 0 && stationPhases != 0) {
            main.phase_count.set(stationPhases);
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        records[i].usage.set(static_cast<long>(i) == mainIndex ? em::UsageE::EnetMonitor : em::UsageE::EvseMonitor);
    }

    {
        // Lookups see the old list or the new one, never one in between.
        stl::LockGuard<stl::Mutex> lookup(m_lookupLock);
        while (m_meters.size() > n) {
            m_meters.pop_back();
        }
        while (m_meters.size() < n) {
            m_meters.emplace_back();
        }
        for (std::size_t i = 0; i < n; ++i) {
            m_meters[i].setArg(this);
            m_meters[i].setStatusUpdateCb(&EnergymeterManager::energymeterStatusUpdateCb);
            m_meters[i].setConfig(records[i]);
        }
    }
    LOG_DEBUG("Clearing energymeters done.");

    for (std::size_t i = 0; i < n; ++i) {
        stl::ErrorE const result = m_meters[i].startDevice();
        LOG_TRACE("Energymeter set. {}", static_cast<uint32_t>(result));
    }

    bool const gridMeter = mainIndex >= 0 && records[static_cast<std::size_t>(mainIndex)].enable.get();
    stl::Optional<cp::InternalId> mainId;
    if (mainIndex >= 0) {
        mainId = records[static_cast<std::size_t>(mainIndex)].internal_id.get();
    }
    DeviceManager::instance().relinkMainEnergymeter(mainId);
    m_events.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterENetEvent(gridMeter)));
    _storeStrategies(gridMeter);
    return _configSave();
}

std::vector<EnergymeterGet> EnergymeterManager::get() const
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    return _get();
}

std::vector<EnergymeterGet> EnergymeterManager::_get() const
{
    std::vector<EnergymeterGet> out;
    out.reserve(m_meters.size());
    for (Energymeter const& meter : m_meters) {
        out.push_back(meter.get());
    }
    return out;
}

std::vector<EnergymeterGet> EnergymeterManager::getUpdate() const
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    std::vector<EnergymeterGet> out;
    out.reserve(m_meters.size());
    for (Energymeter const& meter : m_meters) {
        out.push_back(meter.getUpdate());
    }
    return out;
}

void EnergymeterManager::stop()
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    for (Energymeter& meter : m_meters) {
        meter.stopDevice();
    }
}

std::vector<device::ChargingStrategyE> EnergymeterManager::supportedChargingStrategies() const
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    return m_allowedStrategies.get();
}

bool EnergymeterManager::takeSupportedStrategiesChanged()
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    bool const changed = m_allowedStrategies.isChanged();
    m_allowedStrategies.clearChanged();
    return changed;
}

// ---- one charging point ------------------------------------------------------------------------

stl::Optional<EnergymeterGet> EnergymeterManager::getForEvse(cp::InternalId const& cp) const
{
    stl::LockGuard<stl::Mutex> lock(m_lookupLock);
    for (Energymeter const& meter : m_meters) {
        EnergymeterGet snapshot = meter.get();
        stl::Optional<cp::InternalId> const& paired = snapshot.charging_point_internal_id.get();
        if (paired.hasValue() && *paired == cp && snapshot.enable.get() &&
            snapshot.usage.get() == em::UsageE::EvseMonitor) {
            return snapshot;
        }
    }
    return {};
}

bool EnergymeterManager::getMeterReadingForCP(cp::InternalId const& cp, em::Measurement& out) const
{
    bool paired = false;
    return getMeterReadingForCP(cp, out, paired);
}

bool EnergymeterManager::getMeterReadingForCP(cp::InternalId const& cp, em::Measurement& out, bool& found) const
{
    found = false;
    stl::LockGuard<stl::Mutex> lock(m_lookupLock);
    for (Energymeter const& meter : m_meters) {
        EnergymeterGet const snapshot = meter.get();
        stl::Optional<cp::InternalId> const& paired = snapshot.charging_point_internal_id.get();
        if (paired.hasValue() && *paired == cp && snapshot.enable.get() &&
            snapshot.usage.get() == em::UsageE::EvseMonitor && !isPulse(snapshot.communication.get())) {
            found = true;
            if (snapshot.status.connectionState.get() != em::ConnectionStateE::Online) {
                return false;
            }
            out = snapshot.status.measurement.get();
            return true;
        }
    }
    return false;
}

uint32_t EnergymeterManager::getPulsesPerKwh(cp::InternalId const& cp) const
{
    stl::LockGuard<stl::Mutex> lock(m_lookupLock);
    for (Energymeter const& meter : m_meters) {
        EnergymeterConfig const config = meter.config();
        stl::Optional<cp::InternalId> const& paired = config.charging_point_internal_id.get();
        if (!paired.hasValue() || *paired != cp || !config.enable.get()) {
            continue;
        }
        if (config.pulse_mode.get() == em::PulseModeE::GPIO) {
            return 0;
        }
        uint32_t const fromDevice = meter.devicePulsesPerKwh();
        return fromDevice != 0 ? fromDevice : config.pulses_per_kwh.get();
    }
    return 0;
}

// ---- simulated meters --------------------------------------------------------------------------

json EnergymeterManager::getSimulatorList() const
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    json list = json::array();
    for (Energymeter const& meter : m_meters) {
        EnergymeterGet const snapshot = meter.get();
        if (snapshot.model.get() != em::ModelE::Simulator) {
            continue;
        }
        em::Measurement const& m = snapshot.status.measurement.get();
        json phases = json::array();
        for (em::LineMeasurement const& line : m.lines) {
            phases.push_back({{"current", line.current},
                              {"voltage", line.voltage},
                              {"frequency", line.frequency},
                              {"power_factor", line.powerFactor}});
        }
        list.push_back({{"internal_id", snapshot.internal_id.get().value()},
                        {"name", snapshot.name.get().c_str()},
                        {"enable", snapshot.enable.get()},
                        {"connection_state",
                         snapshot.status.connectionState.get() == em::ConnectionStateE::Online ? "online" : "offline"},
                        {"total_power", m.totalPower},
                        {"total_energy", m.totalEnergy},
                        {"phases", phases},
                        {"scenario", meter.scenario().c_str()}});
    }
    return list;
}

bool EnergymeterManager::setSimulatorScenario(stl::String const& meterId, stl::String const& scenario)
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    for (Energymeter& meter : m_meters) {
        EnergymeterConfig const config = meter.config();
        if (!(config.internal_id.get().toString() == meterId)) {
            continue;
        }
        if (config.model.get() != em::ModelE::Simulator) {
            return false;
        }
        meter.setScenario(scenario);
        return true;
    }
    return false;
}

// ---- configuration -----------------------------------------------------------------------------

EnergymeterSet EnergymeterManager::readConfigEntry(json const& element)
{
    EnergymeterSet c;
    if (!element.is_object()) {
        return c;
    }
    readKey(element, "manufacturer", isString,
            [&](json const& v) { c.manufacturer.set(em::stringToEmManufacturer(text(v))); });
    readKey(element, "model", isString, [&](json const& v) { c.model.set(em::stringToEmModel(text(v))); });
    readKey(element, "communication", isString,
            [&](json const& v) { c.communication.set(em::stringToEmConnectionType(text(v))); });
    readKey(element, "usage", isString, [&](json const& v) { c.usage.set(em::stringToEmUsage(text(v))); });
    readKey(element, "enable", isBool, [&](json const& v) { c.enable.set(v.get<bool>()); });
    readKey(element, "user_added", isBool, [&](json const& v) { c.user_added.set(v.get<bool>()); });
    readKey(element, "pause_charging_on_connection_loss", isBool,
            [&](json const& v) { c.pause_charging_on_connection_loss.set(v.get<bool>()); });

    auto const paired = element.find("charging_point_internal_id");
    if (paired != element.end()) {
        c.charging_point_internal_id.set(pairedCp(*paired));
    } else {
        auto const legacy = element.find("evse_id");
        if (legacy != element.end()) {
            c.charging_point_internal_id.set(pairedCp(*legacy));
        }
    }

    readKey(element, "ip", isString, [&](json const& v) { c.ip.set(text(v)); });
    readKey(element, "name", isString, [&](json const& v) { c.name.set(text(v)); });
    readKey(element, "host_station_serial", isString, [&](json const& v) { c.host_station_serial.set(text(v)); });

    auto low32 = [](json const& v) { return static_cast<uint32_t>(v.get<uint64_t>()); };
    readKey(element, "pulses_per_kwh", isUnsigned, [&](json const& v) { c.pulses_per_kwh.set(low32(v)); });
    readKey(element, "rs485_id", isUnsigned, [&](json const& v) { c.rs485_id.set(low32(v)); });
    readKey(element, "rs485_channel_id", isUnsigned, [&](json const& v) { c.rs485_channel_id.set(low32(v)); });
    readKey(element, "circuit_breaker_current_max_a", isUnsigned,
            [&](json const& v) { c.circuit_breaker_current_max_a.set(low32(v)); });
    readKey(element, "phase_count", isUnsigned, [&](json const& v) { c.phase_count.set(low32(v)); });

    auto const zone = element.find("led_zone_index");
    if (zone != element.end()) {
        c.led_zone_index.set(parseLedZoneIndex(*zone));
    }

    readKey(element, "internal_id", isUnsigned, [&](json const& v) { c.internal_id.set(cp::InternalId(low32(v))); });
    readKey(element, "sync_version", isUnsigned, [&](json const& v) { c.sync_version.set(v.get<uint64_t>()); });
    readKey(element, "group_meter_id", isUnsigned, [&](json const& v) { c.group_meter_id.set(v.get<uint64_t>()); });
    readKey(element, "parent_group_meter_id", isUnsigned,
            [&](json const& v) { c.parent_group_meter_id.set(v.get<uint64_t>()); });
    readKey(element, "circuit_breaker_buffer_a", isNumber, [&](json const& v) {
        double const value = v.get<double>();
        // A float cannot hold it: converting would be undefined.
        if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max())) {
            throw std::range_error("out of range");
        }
        c.circuit_breaker_buffer_a.set(static_cast<float>(value));
    });
    readKey(element, "access_mode", isString,
            [&](json const& v) { c.access_mode.set(em::stringToMeterAccessMode(text(v))); });
    return c;
}

json EnergymeterManager::writeConfigEntry(EnergymeterConfig const& c)
{
    return json{
        {"manufacturer", em::emManufacturerToString(c.manufacturer.get()).c_str()},
        {"model", em::emModelToString(c.model.get()).c_str()},
        {"communication", em::emConnectionTypeToString(c.communication.get()).c_str()},
        {"usage", em::emUsageToString(storableUsage(c.usage.get())).c_str()},
        {"access_mode", em::meterAccessModeToString(storableAccessMode(c.access_mode.get())).c_str()},
        {"enable", c.enable.get()},
        {"user_added", c.user_added.get()},
        {"pause_charging_on_connection_loss", c.pause_charging_on_connection_loss.get()},
        {"charging_point_internal_id", encodeInternalIdOptional(c.charging_point_internal_id.get())},
        {"led_zone_index", encodeLedZoneIndex(c.led_zone_index.get())},
        {"ip", c.ip.get().c_str()},
        {"name", c.name.get().c_str()},
        {"host_station_serial", c.host_station_serial.get().c_str()},
        {"internal_id", c.internal_id.get().value()},
        {"rs485_id", c.rs485_id.get()},
        {"rs485_channel_id", c.rs485_channel_id.get()},
        {"pulses_per_kwh", c.pulses_per_kwh.get()},
        {"circuit_breaker_current_max_a", c.circuit_breaker_current_max_a.get()},
        {"phase_count", c.phase_count.get()},
        {"sync_version", c.sync_version.get()},
        {"group_meter_id", c.group_meter_id.get()},
        {"parent_group_meter_id", c.parent_group_meter_id.get()},
        {"circuit_breaker_buffer_a", c.circuit_breaker_buffer_a.get()},
    };
}

stl::ErrorE EnergymeterManager::configLoad()
{
    DeferReports deferred(*this);
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        stl::LockGuard<stl::Mutex> lock(m_listLock);
        result = _configLoad();
    }
    deferred.run();
    return result;
}

stl::ErrorE EnergymeterManager::_configLoad()
{
    try {
        json section;
        {
            auto view = ConfigManager::instance().view(kSection);
            section = *view;
        }
        if (!section.is_array() || section.empty()) {
            LOG_INFO("Energymeters config section empty, generating defaults");
            return _configGen();
        }
        std::vector<EnergymeterSet> meters;
        meters.reserve(section.size());
        for (json const& element : section) {
            meters.push_back(readConfigEntry(element));
            EnergymeterSet const& meter = meters.back();
            cp::InternalId::reserve(meter.internal_id.get());
            if (meter.charging_point_internal_id.get().hasValue()) {
                cp::InternalId::reserve(*meter.charging_point_internal_id.get());
            }
        }
        return _set(meters);
    } catch (std::exception const& error) {
        LOG_CRITICAL("Energymeter config is not valid. Exception occured: {}", error.what());
    } catch (...) {
        LOG_CRITICAL("Energymeter config is not valid.");
    }
    return stl::ErrorE::InvalidConfig;
}

stl::ErrorE EnergymeterManager::configSave() const
{
    stl::LockGuard<stl::Mutex> lock(m_listLock);
    return _configSave();
}

stl::ErrorE EnergymeterManager::_configSave() const
{
    json array = json::array();
    for (Energymeter const& meter : m_meters) {
        array.push_back(writeConfigEntry(meter.config()));
    }
    ConfigManager& config = ConfigManager::instance();
    auto section = config.editArray(kSection);
    *section = std::move(array);
    config.markDirty();
    return section.saveIfDirty();
}

stl::ErrorE EnergymeterManager::_configGen()
{
    stl::ErrorE const result = _set({});
    if (result == stl::ErrorE::Ok) {
        return stl::ErrorE::Ok;
    }
    LOG_ERROR("Could not set generated EM config {}", static_cast<uint32_t>(result));
    return _configSave();
}

std::vector<stl::Optional<unsigned int>> EnergymeterManager::migrateCollisions(
    std::vector<stl::Optional<unsigned int>> meterZones, std::vector<stl::Optional<unsigned int>> const& cpZones)
{
    for (stl::Optional<unsigned int>& zone : meterZones) {
        if (!zone.hasValue()) {
            continue;
        }
        bool const shared = std::any_of(cpZones.begin(), cpZones.end(), [&](stl::Optional<unsigned int> const& z) {
            return z.hasValue() && *z == *zone;
        });
        if (shared) {
            zone.reset();
        }
    }
    return meterZones;
}

void EnergymeterManager::migrateCollisionsAtBoot()
{
    // The charging points' zones are read before the list lock is taken: the core is never called
    // with a manager lock held.
    std::vector<stl::Optional<unsigned int>> cpZones;
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : core.getIds()) {
        cp::GeneralCPManager::MainLock lock(core);
        if (cp::RegisteredCP* record = core.findCPNoLock(id)) {
            cpZones.push_back(record->config.led_zone_index.get());
        }
    }

    DeferReports deferred(*this);
    {
        stl::LockGuard<stl::Mutex> lock(m_listLock);
        std::vector<EnergymeterSet> copies;
        std::vector<stl::Optional<unsigned int>> meterZones;
        for (Energymeter const& meter : m_meters) {
            EnergymeterSet copy;
            static_cast<EnergymeterConfig&>(copy) = meter.config();
            meterZones.push_back(copy.led_zone_index.get());
            copies.push_back(std::move(copy));
        }
        std::vector<stl::Optional<unsigned int>> const zones = migrateCollisions(meterZones, cpZones);
        bool changed = false;
        for (std::size_t i = 0; i < copies.size(); ++i) {
            if (zones[i].hasValue() != meterZones[i].hasValue()) {
                LOG_WARN("[EnergymeterManager] Migrated EM {}: led_zone_index {} -> None (was shared with CP)",
                         copies[i].internal_id.get().toString().c_str(), *meterZones[i]);
                copies[i].led_zone_index.set(stl::Optional<unsigned int>());
                changed = true;
            }
        }
        if (changed) {
            (void)_set(copies);
        }
    }
    deferred.run();
}

// ---- reports and supervision -------------------------------------------------------------------

void EnergymeterManager::energymeterStatusUpdateCb(EnergymeterGet snapshot, void* arg)
{
    auto* self = static_cast<EnergymeterManager*>(arg);
    if (t_deferredReports != nullptr) {
        t_deferredReports->push_back(snapshot);
    } else {
        self->handlePairedMeterUpdate(snapshot);
    }
    self->m_events.emit(stl::UniquePtr<stl::event::EventBase>(new EnergymeterStatusEvent(std::move(snapshot))));
}

void EnergymeterManager::handlePairedMeterUpdate(EnergymeterGet const& g)
{
    stl::Optional<cp::InternalId> const& paired = g.charging_point_internal_id.get();
    if (g.usage.get() != em::UsageE::EvseMonitor || !paired.hasValue() || !paired->isValid() || !g.enable.get() ||
        isPulse(g.communication.get())) {
        return;
    }
    cp::InternalId const cp = *paired;
    bool const online = g.status.connectionState.get() == em::ConnectionStateE::Online;
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();

    if (online) {
        em::Measurement const& m = g.status.measurement.get();
        cp::GeneralCPManager::MainLock lock(core);
        if (cp::RegisteredCP* record = core.findCPNoLock(cp)) {
            cp::general::GeneralStatus& s = record->status;
            s.measurement_source.set(static_cast<uint8_t>(cp::general::MeasurementSourceE::Energymeter));
            s.measurement_source_energymeter_id.set(stl::Optional<cp::InternalId>(g.internal_id.get()));
            s.active_power.set(m.totalPower);
            s.voltage_l1.set(m.lines[0].voltage);
            s.voltage_l2.set(m.lines[1].voltage);
            s.voltage_l3.set(m.lines[2].voltage);
            s.current_l1.set(m.lines[0].current);
            s.current_l2.set(m.lines[1].current);
            s.current_l3.set(m.lines[2].current);
            // "overall_energy" has one writer, the point's back-end, which takes this meter's total
            // as the point's lifetime reading (and keeps its last one while the meter is offline).
            s.charging_current.set(std::max({m.lines[0].current, m.lines[1].current, m.lines[2].current}));
            s.charging_voltage.set(std::max({m.lines[0].voltage, m.lines[1].voltage, m.lines[2].voltage}));
            s.charging_power.set(m.totalPower);
        }
    }

    bool acquire = false;
    bool release = false;
    if (g.pause_charging_on_connection_loss.get()) {
        int64_t const now = stl::time::getUTCTimestamp().value();
        stl::LockGuard<stl::Mutex> lock(m_pauseLock);
        PairedPauseState& state = m_pausedCps[cp];
        if (!online) {
            state.resumeDueMs = 0;
            if (!state.pauseHeld) {
                state.pauseHeld = true;
                acquire = true;
                LOG_WARN("[EnergymeterManager] Paired meter {} offline, pausing CP {}",
                         g.internal_id.get().toString().c_str(), cp.toString().c_str());
            }
        } else if (state.pauseHeld && state.resumeDueMs == 0) {
            state.resumeDueMs = now + kResumeDebounceMs;
            LOG_WARN("[EnergymeterManager] Meter {} back online, scheduling CP {} resume in {}ms",
                     g.internal_id.get().toString().c_str(), cp.toString().c_str(), kResumeDebounceMs);
        }
    } else {
        stl::LockGuard<stl::Mutex> lock(m_pauseLock);
        auto const it = m_pausedCps.find(cp);
        if (it != m_pausedCps.end() && it->second.pauseHeld) {
            it->second.pauseHeld = false;
            it->second.resumeDueMs = 0;
            release = true;
        }
    }
    if (acquire) {
        core.setEmergencyPause(cp, true, stl::String(kPauseClaim));
    }
    if (release) {
        LOG_INFO("[EnergymeterManager] Releasing pause on CP {} — pause-on-loss disabled", cp.toString().c_str());
        core.setEmergencyPause(cp, false, stl::String(kPauseClaim));
    }
}

void EnergymeterManager::checkPendingResumes()
{
    int64_t const now = stl::time::getUTCTimestamp().value();
    std::vector<cp::InternalId> resumed;
    {
        stl::LockGuard<stl::Mutex> lock(m_pauseLock);
        for (auto& entry : m_pausedCps) {
            PairedPauseState& state = entry.second;
            if (!state.pauseHeld || state.resumeDueMs <= 0 || state.resumeDueMs > now) {
                continue;
            }
            stl::Optional<EnergymeterGet> const meter = getForEvse(entry.first);
            if (meter.hasValue() && meter->status.connectionState.get() == em::ConnectionStateE::Online) {
                state.pauseHeld = false;
                state.resumeDueMs = 0;
                resumed.push_back(entry.first);
            }
        }
    }
    for (cp::InternalId const& cp : resumed) {
        LOG_INFO("[EnergymeterManager] Resuming CP {} after debounce window", cp.toString().c_str());
        cp::GeneralCPManager::instance().setEmergencyPause(cp, false, stl::String(kPauseClaim));
    }
}

stl::Optional<EnergymeterManager::PairedPauseState> EnergymeterManager::pairedPauseState(cp::InternalId const& cp) const
{
    stl::LockGuard<stl::Mutex> lock(m_pauseLock);
    auto const it = m_pausedCps.find(cp);
    if (it == m_pausedCps.end()) {
        return {};
    }
    return it->second;
}

} // namespace qelt
