#include "drivers/energymeter/energymeter_device_base.h"

#include <cstddef>

#include "log/logger.h"
#include "stl/assert.h"

namespace stl {
namespace driver {
namespace energymeter {

namespace {

stl::String const emConnTypeLUT[] = {"unknown", "ip", "modbus_rtu_rs485", "pulse", "pulse_evse", "simulator"};
stl::String const emManuLUT[] = {"unknown", "eastron", "carlo_gavazzi", "shelly", "qelt_tech", "noark", "simulator"};
stl::String const emModelLUT[] = {"unknown", "sdm320c", "sdm630", "3em", "3em_63_g3", "em340",
                                  "ex9ems", "qelt_meter", "qelt_meter_2", "simulator"};
stl::String const emUsageLUT[] = {"unknown", "evse_monitor", "enet_monitor"};
stl::String const emPulseModeLUT[] = {"evse", "gpio"};
stl::String const emMeterAccessModeLUT[] = {"network", "host_published"};

template <typename E, std::size_t N>
stl::String const& rowOrUnknown(stl::String const (&table)[N], E value)
{
    auto const index = static_cast<uint64_t>(value);
    return index < N ? table[index] : table[0];
}

template <typename E, std::size_t N>
stl::String const& rowChecked(stl::String const (&table)[N], E value)
{
    auto const index = static_cast<uint64_t>(value);
    STL_ASSERT(index < N);
    return table[index];
}

// Index of the first row equal to `text` ignoring case, or N.
template <std::size_t N>
std::size_t findRow(stl::String const (&table)[N], stl::String const& text)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (text.ciCompare(table[i]) == 0) {
            return i;
        }
    }
    return N;
}

} // namespace

EnergymeterDeviceBase::EnergymeterDeviceBase(ManufacturerE manufacturer, ModelE model, UsageE usage, PhaseE phase,
                                             ConnectionTypeE connectionType, ConnectionStateE initialState)
    : m_manufacturer(manufacturer),
      m_model(model),
      m_usage(usage),
      m_phase(phase),
      m_connectionType(connectionType),
      m_connectionState(initialState)
{
}

EnergymeterDeviceBase::~EnergymeterDeviceBase() = default;

bool EnergymeterDeviceBase::isSimulator() const
{
    return false;
}

stl::String EnergymeterDeviceBase::getScenario() const
{
    return stl::String("none");
}

void EnergymeterDeviceBase::setScenario(stl::String const&) {}

uint32_t EnergymeterDeviceBase::devicePulsesPerKwh() const
{
    return 0;
}

stl::String const& emConnectionTypeToString(ConnectionTypeE value) { return rowOrUnknown(emConnTypeLUT, value); }
stl::String const& emManufacturerToString(ManufacturerE value) { return rowOrUnknown(emManuLUT, value); }
stl::String const& emModelToString(ModelE value) { return rowOrUnknown(emModelLUT, value); }
stl::String const& emUsageToString(UsageE value) { return rowChecked(emUsageLUT, value); }
stl::String const& emPulseModeToString(PulseModeE value) { return rowChecked(emPulseModeLUT, value); }
stl::String const& meterAccessModeToString(MeterAccessModeE value) { return rowChecked(emMeterAccessModeLUT, value); }

ConnectionTypeE stringToEmConnectionType(stl::String const& text)
{
    std::size_t const row = findRow(emConnTypeLUT, text);
    if (row < std::size(emConnTypeLUT)) {
        return static_cast<ConnectionTypeE>(row);
    }
    if (text.ciCompare("rs485") == 0 || text.ciCompare("modbus_rtu") == 0) {
        return ConnectionTypeE::ModbusRtuRS485;
    }
    LOG_WARN("Invalid connection type \"{}\"", text);
    return ConnectionTypeE::Unknown;
}

ManufacturerE stringToEmManufacturer(stl::String const& text)
{
    std::size_t const row = findRow(emManuLUT, text);
    if (row < std::size(emManuLUT)) {
        return static_cast<ManufacturerE>(row);
    }
    LOG_WARN("Invalid manufacturer \"{}\"", text);
    return ManufacturerE::Unknown;
}

ModelE stringToEmModel(stl::String const& text)
{
    std::size_t const row = findRow(emModelLUT, text);
    if (row < std::size(emModelLUT)) {
        return static_cast<ModelE>(row);
    }
    LOG_WARN("Invalid model \"{}\"", text);
    return ModelE::Unknown;
}

UsageE stringToEmUsage(stl::String const& text)
{
    std::size_t const row = findRow(emUsageLUT, text);
    if (row < std::size(emUsageLUT)) {
        return static_cast<UsageE>(row);
    }
    LOG_WARN("Invalid usage \"{}\"", text);
    return UsageE::Unknown;
}

PulseModeE stringToEmPulseMode(stl::String const& text)
{
    if (text.ciCompare("evse") == 0) {
        return PulseModeE::EVSE;
    }
    if (text.ciCompare("gpio") == 0) {
        return PulseModeE::GPIO;
    }
    LOG_WARN("Invalid pulse mode \"{}\", defaulting to evse", text);
    return PulseModeE::EVSE;
}

MeterAccessModeE stringToMeterAccessMode(stl::String const& text)
{
    if (text.ciCompare("network") == 0) {
        return MeterAccessModeE::Network;
    }
    if (text.ciCompare("host_published") == 0) {
        return MeterAccessModeE::HostPublished;
    }
    LOG_WARN("Invalid meter access mode \"{}\", defaulting to network", text);
    return MeterAccessModeE::Network;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
