#include "drivers/energymeter/eastron_sdm630.h"

namespace stl {
namespace driver {
namespace energymeter {

std::vector<ConnectionTypeE> const EastronSDM630Base::m_connectionTypeList = {ConnectionTypeE::ModbusRtuRS485,
                                                                             ConnectionTypeE::PulseEVSE};
std::vector<UsageE> const EastronSDM630Base::m_usageList = {UsageE::EnetMonitor, UsageE::EvseMonitor};

EastronSDM630_RS485::EastronSDM630_RS485(stl::driver::board::RS485& bus, uint8_t slaveId,
                                         stl::time::Millis const& pollInterval, UsageE usage)
    : EnergymeterRS485Base(bus, slaveId, pollInterval, ManufacturerE::Eastron, ModelE::SDM630, usage, PhaseE::ThreePhase)
{
}

EastronSDM630_RS485::~EastronSDM630_RS485()
{
    leaveBus();
}

stl::ErrorE EastronSDM630_RS485::configureHardware()
{
    float voltage = 0.0f;
    stl::ErrorE const result = readFloat(0x00, voltage);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Eastron SDM630 communication check failed");
        return result;
    }
    LOG_INFO("Eastron SDM630 communication established (V1={:.1f}V)", voltage);
    setOnline(true);
    return stl::ErrorE::Ok;
}

stl::ErrorE EastronSDM630_RS485::poll()
{
    Measurement m;
    float energyKwh = 0.0f;
    struct Read {
        unsigned short reg;
        float* into;
    } const reads[] = {
        {0x00, &m.lines[0].voltage}, {0x06, &m.lines[0].current}, {0x1E, &m.lines[0].powerFactor},
        {0x02, &m.lines[1].voltage}, {0x08, &m.lines[1].current}, {0x20, &m.lines[1].powerFactor},
        {0x04, &m.lines[2].voltage}, {0x0A, &m.lines[2].current}, {0x22, &m.lines[2].powerFactor},
        {0x46, &m.lines[0].frequency}, {0x34, &m.totalPower}, {0x48, &energyKwh},
    };
    // Counted as one success only once the whole reading has been checked (storeMeasurement): a
    // register that keeps holding no finite value makes the meter offline like a silent one.
    for (Read const& r : reads) {
        stl::ErrorE const result = exchangeFloat(r.reg, *r.into);
        if (result != stl::ErrorE::Ok) {
            return result;
        }
    }
    m.lines[1].frequency = m.lines[0].frequency;
    m.lines[2].frequency = m.lines[0].frequency;
    m.totalEnergy = energyKwh * 1000.0f;
    if (stl::ErrorE const stored = storeMeasurement(m); stored != stl::ErrorE::Ok) {
        return stored;
    }
    LOG_DEBUG("SDM630: P={:.1f}W, V1={:.1f}V, I1={:.2f}A", m.totalPower, m.lines[0].voltage, m.lines[0].current);
    return stl::ErrorE::Ok;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
