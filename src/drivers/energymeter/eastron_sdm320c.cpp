#include "drivers/energymeter/eastron_sdm320c.h"

namespace stl {
namespace driver {
namespace energymeter {

std::vector<ConnectionTypeE> const EastronSDM320CBase::m_connectionTypeList = {ConnectionTypeE::ModbusRtuRS485,
                                                                              ConnectionTypeE::PulseEVSE};
std::vector<UsageE> const EastronSDM320CBase::m_usageList = {UsageE::EnetMonitor, UsageE::EvseMonitor};

EastronSDM320C_RS485::EastronSDM320C_RS485(stl::driver::board::RS485& bus, uint8_t slaveId,
                                           stl::time::Millis const& pollInterval, UsageE usage)
    : EnergymeterRS485Base(bus, slaveId, pollInterval, ManufacturerE::Eastron, ModelE::SDM320C, usage, PhaseE::SinglePhase)
{
}

EastronSDM320C_RS485::~EastronSDM320C_RS485()
{
    leaveBus();
}

stl::ErrorE EastronSDM320C_RS485::configureHardware()
{
    float voltage = 0.0f;
    stl::ErrorE const result = readFloat(0x00, voltage);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Eastron SDM320C communication check failed");
        return result;
    }
    LOG_INFO("Eastron SDM320C communication established (V={:.1f}V)", voltage);
    setOnline(true);
    return stl::ErrorE::Ok;
}

stl::ErrorE EastronSDM320C_RS485::poll()
{
    Measurement m;
    float energyKwh = 0.0f;
    struct Read {
        unsigned short reg;
        float* into;
    } const reads[] = {
        {0x00, &m.lines[0].voltage},   {0x06, &m.lines[0].current}, {0x1E, &m.lines[0].powerFactor},
        {0x46, &m.lines[0].frequency}, {0x0C, &m.totalPower},       {0x48, &energyKwh},
    };
    // Counted as one success only once the whole reading has been checked (storeMeasurement): a
    // register that keeps holding no finite value makes the meter offline like a silent one.
    for (Read const& r : reads) {
        stl::ErrorE const result = exchangeFloat(r.reg, *r.into);
        if (result != stl::ErrorE::Ok) {
            return result;
        }
    }
    m.totalEnergy = energyKwh * 1000.0f;
    if (stl::ErrorE const stored = storeMeasurement(m); stored != stl::ErrorE::Ok) {
        return stored;
    }
    LOG_DEBUG("SDM320C: P={:.1f}W, V={:.1f}V, I={:.2f}A", m.totalPower, m.lines[0].voltage, m.lines[0].current);
    return stl::ErrorE::Ok;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
