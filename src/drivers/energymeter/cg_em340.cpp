#include "drivers/energymeter/cg_em340.h"

namespace stl {
namespace driver {
namespace energymeter {

std::vector<ConnectionTypeE> const CarloGavazziEM340Base::m_connectionTypeList = {ConnectionTypeE::ModbusRtuRS485,
                                                                                 ConnectionTypeE::PulseEVSE};
std::vector<UsageE> const CarloGavazziEM340Base::m_usageList = {UsageE::EnetMonitor, UsageE::EvseMonitor};

CarloGavazziEM340_RS485::CarloGavazziEM340_RS485(stl::driver::board::RS485& bus, uint8_t slaveId,
                                                 stl::time::Millis const& pollInterval, UsageE usage)
    : EnergymeterRS485Base(bus, slaveId, pollInterval, ManufacturerE::CarloGavazzi, ModelE::EM340, usage,
                           PhaseE::ThreePhase)
{
}

CarloGavazziEM340_RS485::~CarloGavazziEM340_RS485()
{
    leaveBus();
}

stl::ErrorE CarloGavazziEM340_RS485::readInt32(unsigned short reg, int& value)
{
    unsigned short regs[2] = {0, 0};
    stl::ErrorE const result = readRegisters(ModbusFunctionE::ReadHoldingRegisters, reg, 2, regs);
    if (result == stl::ErrorE::Ok) {
        value = static_cast<int>((static_cast<uint32_t>(regs[0]) << 16) | regs[1]);
    }
    return result;
}

stl::ErrorE CarloGavazziEM340_RS485::readInt16(unsigned short reg, short& value)
{
    unsigned short raw = 0;
    stl::ErrorE const result = readRegisters(ModbusFunctionE::ReadHoldingRegisters, reg, 1, &raw);
    if (result == stl::ErrorE::Ok) {
        value = static_cast<short>(raw);
    }
    return result;
}

stl::ErrorE CarloGavazziEM340_RS485::configureHardware()
{
    int raw = 0;
    stl::ErrorE const result = readInt32(0x00, raw);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Carlo Gavazzi EM340 communication check failed");
        return result;
    }
    LOG_INFO("Carlo Gavazzi EM340 communication established (V1={:.1f}V)", static_cast<float>(raw) / 10.0f);
    setOnline(true);
    return stl::ErrorE::Ok;
}

stl::ErrorE CarloGavazziEM340_RS485::poll()
{
    Measurement m;
    int voltage[3] = {0, 0, 0};  // [0.1 V]
    int current[3] = {0, 0, 0};  // [mA]
    short pf[3] = {0, 0, 0};     // [1/1000]
    int power = 0;               // [W]
    int energy = 0;              // [10 Wh]
    unsigned short frequency = 0; // [0.1 Hz]
    stl::ErrorE result = stl::ErrorE::Ok;
    for (int i = 0; i < 3 && result == stl::ErrorE::Ok; ++i) {
        result = readInt32(static_cast<unsigned short>(0x00 + 2 * i), voltage[i]);
        if (result == stl::ErrorE::Ok) {
            result = readInt32(static_cast<unsigned short>(0x0C + 2 * i), current[i]);
        }
        if (result == stl::ErrorE::Ok) {
            result = readInt16(static_cast<unsigned short>(0x3A + i), pf[i]);
        }
    }
    if (result == stl::ErrorE::Ok) {
        result = readRegisters(ModbusFunctionE::ReadHoldingRegisters, 0x33, 1, &frequency);
    }
    if (result == stl::ErrorE::Ok) {
        result = readInt32(0x28, power);
    }
    if (result == stl::ErrorE::Ok) {
        result = readInt32(0x40, energy);
    }
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    for (int i = 0; i < 3; ++i) {
        m.lines[i].voltage = static_cast<float>(voltage[i]) / 10.0f;
        m.lines[i].current = static_cast<float>(current[i]) / 1000.0f;
        m.lines[i].powerFactor = static_cast<float>(pf[i]) / 1000.0f;
        m.lines[i].frequency = static_cast<float>(frequency) / 10.0f;
    }
    m.totalPower = static_cast<float>(power);
    m.totalEnergy = static_cast<float>(energy) * 10.0f;
    if (stl::ErrorE const stored = storeMeasurement(m); stored != stl::ErrorE::Ok) {
        return stored;
    }
    LOG_DEBUG("EM340: P={:.1f}W, V1={:.1f}V, I1={:.2f}A", m.totalPower, m.lines[0].voltage, m.lines[0].current);
    return stl::ErrorE::Ok;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
