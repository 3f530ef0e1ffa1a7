#include "qelt/qelt_energymeter.h"

#include <utility>

#include "drivers/board/rs485_manager.h"
#include "drivers/energymeter/cg_em340.h"
#include "drivers/energymeter/eastron_sdm320c.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "drivers/energymeter/noark_ex9ems.h"
#include "drivers/energymeter/shelly_3em.h"
#include "drivers/energymeter/shelly_3em_63_g3.h"
#include "drivers/energymeter/virtual.h"
#include "log/logger.h"
#include "qelt/qelt_led_strip_manager.h"
#include "qelt/qelt_rs485_service.h"
#include "stl/assert.h"
#include "stl/singleton.h"

namespace qelt {

namespace em = stl::driver::energymeter;

namespace {

// Modbus RTU slave addresses a meter can answer on.
constexpr uint32_t kMinSlaveAddress = 1;
constexpr uint32_t kMaxSlaveAddress = 247;

stl::driver::board::RS485* resolveRS485Bus(EnergymeterConfig const& config, char const* label)
{
    auto& channels = stl::driver::board::RS485Manager::instance();
    uint32_t const channel = config.rs485_channel_id.get();
    if (channels.isChannelAvailable(channel)) {
        if (stl::driver::board::RS485* bus = channels.getChannel(channel)) {
            return bus;
        }
    }
    LOG_WARN("RS485 channel {} not available for {}, falling back to default", channel, label);
    if (stl::Singleton<RS485Service>::instance().available()) {
        return channels.getChannel(1);
    }
    return nullptr;
}

// A Modbus driver of type Meter on the meter's bus, or empty.
template <typename Meter>
Energymeter::DevicePtr makeModbusDevice(EnergymeterConfig const& config, char const* label)
{
    uint32_t const address = config.rs485_id.get();
    if (address < kMinSlaveAddress || address > kMaxSlaveAddress) {
        // A larger number would be cut to another slave's address.
        LOG_ERROR("Unsupported energymeter slave address {} for {}", address, label);
        return {};
    }
    stl::driver::board::RS485* bus = resolveRS485Bus(config, label);
    if (bus == nullptr) {
        LOG_ERROR("RS485 service not available for {}", label);
        return {};
    }
    return Energymeter::DevicePtr(new Meter(*bus, static_cast<uint8_t>(address),
                                            stl::time::Millis(Energymeter::kModbusPollMs), config.usage.get()));
}

template <typename Meter>
Energymeter::DevicePtr makeNetworkDevice(EnergymeterConfig const& config)
{
    return Energymeter::DevicePtr(new Meter(config.usage.get(),
                                            network::NetworkAddress(config.ip.get(), Energymeter::kNetworkPort),
                                            stl::time::Millis(Energymeter::kNetworkPollMs)));
}

void unsupportedModel(EnergymeterConfig const& config)
{
    LOG_ERROR("Unsupported energymeter model {}", em::emModelToString(config.model.get()).c_str());
}

void unsupportedConnection(EnergymeterConfig const& config)
{
    LOG_ERROR("Unsupported energymeter connection type {}",
              em::emConnectionTypeToString(config.communication.get()).c_str());
}

bool isPulse(em::ConnectionTypeE type)
{
    return type == em::ConnectionTypeE::Pulse || type == em::ConnectionTypeE::PulseEVSE;
}

} // namespace

Energymeter::~Energymeter()
{
    stopDevice();
}

stl::ErrorE Energymeter::set(EnergymeterSet const& settings)
{
    stopDevice();
    setConfig(settings);
    return startDevice();
}

void Energymeter::setConfig(EnergymeterSet const& settings)
{
    std::lock_guard<std::mutex> data(m_dataLock);
    if (!(m_data.internal_id.get() == settings.internal_id.get())) {
        // The record now stands for another meter (the list is rebuilt by position): the status
        // of the one before must not be shown, nor handed to a charging point, as this one's.
        m_data.status.connectionState.set(em::ConnectionStateE::Offline);
        m_data.status.measurement.set(em::Measurement());
    }
    static_cast<EnergymeterConfig&>(m_data) = settings;
}

stl::ErrorE Energymeter::startDevice()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    STL_ASSERT(!m_device);
    EnergymeterConfig const settings = config();
    LOG_DEBUG("Creating energymeter device .. communication type: {} Usage: {}",
              static_cast<uint32_t>(settings.communication.get()), static_cast<uint32_t>(settings.usage.get()));
    DevicePtr device = createDevice(settings);
    if (!device) {
        LOG_WARN("Could not create energymeter device — manufacturer={} model={} communication={} (keeping config; "
                 "device marked unavailable)",
                 static_cast<uint32_t>(settings.manufacturer.get()), static_cast<uint32_t>(settings.model.get()),
                 static_cast<uint32_t>(settings.communication.get()));
        return stl::ErrorE::UnsupportedDevice;
    }
    {
        std::lock_guard<std::mutex> data(m_dataLock);
        m_data.info.manufacturer.set(device->manufacturer());
        m_data.info.model.set(device->model());
        if (device->connectionType() == em::ConnectionTypeE::PulseEVSE &&
            m_data.status.connectionState.get() != em::ConnectionStateE::Online) {
            // Counted by the EVSE board: there is no link to lose.
            m_data.status.connectionState.set(em::ConnectionStateE::Online);
        }
    }
    device->setUserData(this);
    device->setStatusCallback(&Energymeter::statusUpdateCb);
    m_device = std::move(device);
    // The simulator reports from inside its start, on this thread.
    return m_device->configureHardwareCustom();
}

void Energymeter::stopDevice()
{
    DevicePtr device;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        device = std::move(m_device);
    }
    if (device) {
        device->deinitHardwareCustom();
        device.reset(); // an RS485 meter leaves its bus here; no report comes after this
    }
}

EnergymeterGet Energymeter::get() const
{
    std::lock_guard<std::mutex> data(m_dataLock);
    return m_data;
}

EnergymeterGet Energymeter::getUpdate() const
{
    std::lock_guard<std::mutex> data(m_dataLock);
    EnergymeterGet const snapshot = m_data;
    // The record itself is the delta's memory: what was sent is no longer a change.
    EnergymeterGet& d = m_data;
    d.manufacturer.clearChanged();
    d.model.clearChanged();
    d.usage.clearChanged();
    d.communication.clearChanged();
    d.led_zone_index.clearChanged();
    d.ip.clearChanged();
    d.rs485_id.clearChanged();
    d.charging_point_internal_id.clearChanged();
    d.pulses_per_kwh.clearChanged();
    d.internal_id.clearChanged();
    d.name.clearChanged();
    d.enable.clearChanged();
    d.user_added.clearChanged();
    d.pulse_mode.clearChanged();
    d.group_meter_id.clearChanged();
    d.parent_group_meter_id.clearChanged();
    d.circuit_breaker_current_max_a.clearChanged();
    d.phase_count.clearChanged();
    d.access_mode.clearChanged();
    d.host_station_serial.clearChanged();
    d.info.manufacturer.clearChanged();
    d.info.model.clearChanged();
    d.status.connectionState.clearChanged();
    d.status.measurement.clearChanged();
    return snapshot;
}

EnergymeterConfig Energymeter::config() const
{
    std::lock_guard<std::mutex> data(m_dataLock);
    return m_data;
}

void Energymeter::setArg(void* arg)
{
    STL_ASSERT(arg != nullptr);
    std::lock_guard<std::mutex> data(m_dataLock);
    m_arg = arg;
}

void Energymeter::setStatusUpdateCb(StatusUpdateCb callback)
{
    STL_ASSERT(callback != nullptr);
    std::lock_guard<std::mutex> data(m_dataLock);
    m_statusUpdateCb = callback;
}

uint32_t Energymeter::devicePulsesPerKwh() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_device ? m_device->devicePulsesPerKwh() : 0;
}

bool Energymeter::hasDevice() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return static_cast<bool>(m_device);
}

stl::String Energymeter::scenario() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_device ? m_device->getScenario() : stl::String("none");
}

void Energymeter::setScenario(stl::String const& scenario)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_device) {
        m_device->setScenario(scenario);
    }
}

void Energymeter::statusUpdateCb(em::Measurement measurement, em::ConnectionStateE state, void* arg)
{
    auto* self = static_cast<Energymeter*>(arg);
    EnergymeterGet snapshot;
    StatusUpdateCb callback = nullptr;
    void* callbackArg = nullptr;
    {
        std::lock_guard<std::mutex> data(self->m_dataLock);
        self->m_data.status.measurement.set(measurement);
        self->m_data.status.connectionState.set(state);
        snapshot = self->m_data;
        callback = self->m_statusUpdateCb;
        callbackArg = self->m_arg;
    }

    stl::Optional<unsigned int> const& zone = snapshot.led_zone_index.get();
    if (state == em::ConnectionStateE::Online || !snapshot.enable.get()) {
        LEDStripManager::instance().setPersistentEffectIfZoned(zone, PersistentEffectE::None);
    } else if (state == em::ConnectionStateE::Offline) {
        LEDStripManager::instance().setPersistentEffectIfZoned(zone, PersistentEffectE::EnergymeterOffline);
    }

    if (callback != nullptr) {
        callback(std::move(snapshot), callbackArg);
    }
}

Energymeter::DevicePtr Energymeter::createDevice(EnergymeterConfig const& config)
{
    if (isPulse(config.communication.get()) && config.pulse_mode.get() == em::PulseModeE::GPIO) {
        LOG_ERROR("GPIO pulse mode not implemented yet — meter will be unavailable. Configured GPIO pin: {}",
                  config.gpio_pin_for_pulses.get());
        return {};
    }
    switch (config.manufacturer.get()) {
    case em::ManufacturerE::Eastron:
        return createEastronDevice(config);
    case em::ManufacturerE::CarloGavazzi:
        return createCarloGavazziDevice(config);
    case em::ManufacturerE::Shelly:
        return createShellyDevice(config);
    case em::ManufacturerE::QeltTech:
    case em::ManufacturerE::Simulator:
        return createDUDIZadoDevice(config);
    case em::ManufacturerE::Noark:
        return createNoarkDevice(config);
    default:
        return {};
    }
}

Energymeter::DevicePtr Energymeter::createEastronDevice(EnergymeterConfig const& config)
{
    em::ConnectionTypeE const type = config.communication.get();
    switch (config.model.get()) {
    case em::ModelE::SDM320C:
        if (type == em::ConnectionTypeE::ModbusRtuRS485) {
            return makeModbusDevice<em::EastronSDM320C_RS485>(config, "Eastron SDM320C");
        }
        if (type == em::ConnectionTypeE::PulseEVSE) {
            return DevicePtr(new em::EastronSDM320C_PulseEVSE(config.usage.get()));
        }
        break;
    case em::ModelE::SDM630:
        if (type == em::ConnectionTypeE::ModbusRtuRS485) {
            return makeModbusDevice<em::EastronSDM630_RS485>(config, "Eastron SDM630");
        }
        if (type == em::ConnectionTypeE::PulseEVSE) {
            return DevicePtr(new em::EastronSDM630_PulseEVSE(config.usage.get()));
        }
        break;
    default:
        unsupportedModel(config);
        return {};
    }
    unsupportedConnection(config);
    return {};
}

Energymeter::DevicePtr Energymeter::createCarloGavazziDevice(EnergymeterConfig const& config)
{
    if (config.model.get() != em::ModelE::EM340) {
        unsupportedModel(config);
        return {};
    }
    em::ConnectionTypeE const type = config.communication.get();
    if (type == em::ConnectionTypeE::ModbusRtuRS485) {
        return makeModbusDevice<em::CarloGavazziEM340_RS485>(config, "Carlo Gavazzi EM340");
    }
    if (type == em::ConnectionTypeE::PulseEVSE) {
        return DevicePtr(new em::CarloGavazziEM340_PulseEVSE(config.usage.get()));
    }
    unsupportedConnection(config);
    return {};
}

Energymeter::DevicePtr Energymeter::createShellyDevice(EnergymeterConfig const& config)
{
    em::ModelE const model = config.model.get();
    if (model != em::ModelE::Shelly3EM && model != em::ModelE::Shelly3EM63G3) {
        unsupportedModel(config);
        return {};
    }
    if (config.communication.get() != em::ConnectionTypeE::IP) {
        unsupportedConnection(config);
        return {};
    }
    if (model == em::ModelE::Shelly3EM) {
        return makeNetworkDevice<em::Shelly3EM_Network>(config);
    }
    return makeNetworkDevice<em::Shelly3EM633G_Network>(config);
}

Energymeter::DevicePtr Energymeter::createDUDIZadoDevice(EnergymeterConfig const& config)
{
    em::ModelE const model = config.model.get();
    if (model == em::ModelE::Simulator) {
        return DevicePtr(new em::EnergymeterSimulator(config.usage.get()));
    }
    if (model != em::ModelE::QeltMeter && model != em::ModelE::QeltMeter2) {
        unsupportedModel(config);
        return {};
    }
    if (config.communication.get() != em::ConnectionTypeE::IP) {
        unsupportedConnection(config);
        return {};
    }
    // The station's own meters speak the Shelly documents.
    if (model == em::ModelE::QeltMeter) {
        return makeNetworkDevice<em::Shelly3EM_Network>(config);
    }
    return makeNetworkDevice<em::Shelly3EM633G_Network>(config);
}

Energymeter::DevicePtr Energymeter::createNoarkDevice(EnergymeterConfig const& config)
{
    if (config.model.get() != em::ModelE::EX9EMS) {
        unsupportedModel(config);
        return {};
    }
    em::ConnectionTypeE const type = config.communication.get();
    if (type == em::ConnectionTypeE::ModbusRtuRS485) {
        return makeModbusDevice<em::NoarkEX9EMS_RS485>(config, "Noark Ex9EMS");
    }
    if (isPulse(type)) {
        return DevicePtr(new em::NoarkEX9EMS_PulseEVSE(config.usage.get()));
    }
    unsupportedConnection(config);
    return {};
}

} // namespace qelt
