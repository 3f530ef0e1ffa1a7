#include "drivers/energymeter/noark_ex9ems.h"

#include <cmath>
#include <limits>

namespace stl {
namespace driver {
namespace energymeter {

std::vector<ConnectionTypeE> const NoarkEX9EMSBase::m_connectionTypeList = {ConnectionTypeE::ModbusRtuRS485,
                                                                           ConnectionTypeE::PulseEVSE};
std::vector<UsageE> const NoarkEX9EMSBase::m_usageList = {UsageE::EnetMonitor, UsageE::EvseMonitor};

namespace {

constexpr unsigned short kRegVoltageL1 = 0x5002;
constexpr unsigned short kRegPulseRate = 0x400D;
constexpr unsigned short kRegPowerFactorBlock = 0x502A;
constexpr unsigned short kRegEnergy = 0x600C;

} // namespace

NoarkEX9EMS_RS485::NoarkEX9EMS_RS485(stl::driver::board::RS485& bus, uint8_t slaveId,
                                     stl::time::Millis const& pollInterval, UsageE usage)
    : EnergymeterRS485Base(bus, slaveId, pollInterval, ManufacturerE::Noark, ModelE::EX9EMS, usage, PhaseE::ThreePhase)
{
    setResponseTimeout(stl::time::Millis(kResponseTimeoutMs));
}

NoarkEX9EMS_RS485::~NoarkEX9EMS_RS485()
{
    leaveBus();
}

float NoarkEX9EMS_RS485::decodeFloat(unsigned short const* regs)
{
    return modbus::decodeFloat(regs[0], regs[1]);
}

stl::ErrorE NoarkEX9EMS_RS485::readHoldingFloat(unsigned short reg, float& value)
{
    unsigned short regs[2] = {0, 0};
    stl::ErrorE const result = readRegisters(ModbusFunctionE::ReadHoldingRegisters, reg, 2, regs);
    if (result == stl::ErrorE::Ok) {
        value = decodeFloat(regs);
    }
    return result;
}

uint32_t NoarkEX9EMS_RS485::pulseRateFromRegister(float value)
{
    if (value < 1.0f) {
        return 1;
    }
    // Clamped in double before the conversion: an infinite or huge register value must not
    // overflow the 32-bit count.
    double const rounded = static_cast<double>(value) + 0.5;
    constexpr double kMax = static_cast<double>(std::numeric_limits<uint32_t>::max());
    if (!(rounded < kMax)) {
        return std::numeric_limits<uint32_t>::max();
    }
    return static_cast<uint32_t>(rounded);
}

stl::ErrorE NoarkEX9EMS_RS485::configureHardware()
{
    float voltage = 0.0f;
    stl::ErrorE const result = readHoldingFloat(kRegVoltageL1, voltage);
    if (result != stl::ErrorE::Ok) {
        LOG_WARN("Noark Ex9EMS communication check failed: err={}", static_cast<int>(result));
        return result;
    }
    float rate = 0.0f;
    stl::ErrorE const rateResult = readHoldingFloat(kRegPulseRate, rate);
    if (rateResult != stl::ErrorE::Ok || !(rate > 0.0f)) {
        LOG_WARN("Noark Ex9EMS S0 rate read failed (err={}); using default {} imp/kWh", static_cast<int>(rateResult),
                 m_pulsesPerKwh);
    } else {
        uint32_t const newRate = pulseRateFromRegister(rate);
        if (newRate != m_pulsesPerKwh) {
            LOG_INFO("Noark Ex9EMS S0 rate: {} imp/kWh (was default {})", newRate, m_pulsesPerKwh);
        }
        m_pulsesPerKwh = newRate;
    }
    LOG_INFO("Noark Ex9EMS online (V_L1={:.1f}V, S0={} imp/kWh)", voltage, m_pulsesPerKwh);
    handleSuccess();
    return stl::ErrorE::Ok;
}

stl::ErrorE NoarkEX9EMS_RS485::poll()
{
    unsigned short block1[18];
    unsigned short block2[8];
    unsigned short block3[2];
    // The exchanges count as a success only once the reading has been checked (storeMeasurement):
    // a meter that keeps sending values that are not finite goes offline like a silent one.
    stl::ErrorE result = exchangeRegisters(ModbusFunctionE::ReadHoldingRegisters, kRegVoltageL1, 18, block1);
    if (result == stl::ErrorE::Ok) {
        result = exchangeRegisters(ModbusFunctionE::ReadHoldingRegisters, kRegPowerFactorBlock, 8, block2);
    }
    if (result == stl::ErrorE::Ok) {
        result = exchangeRegisters(ModbusFunctionE::ReadHoldingRegisters, kRegEnergy, 2, block3);
    }
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // Offsets in registers from the first of each block.
    auto at = [](unsigned short const* block, unsigned offset) { return decodeFloat(block + offset); };
    Measurement m;
    m.lines[0].voltage = at(block1, 0);
    m.lines[1].voltage = at(block1, 2);
    m.lines[2].voltage = at(block1, 4);
    float const frequency = at(block1, 6);
    m.lines[0].current = at(block1, 10);
    m.lines[1].current = at(block1, 12);
    m.lines[2].current = at(block1, 14);
    m.totalPower = at(block1, 16) * 1000.0f;
    m.lines[0].powerFactor = at(block2, 2);
    m.lines[1].powerFactor = at(block2, 4);
    m.lines[2].powerFactor = at(block2, 6);
    float const energyKwh = at(block3, 0);
    m.totalEnergy = energyKwh * 1000.0f;
    for (LineMeasurement& line : m.lines) {
        line.frequency = frequency;
    }
    if (stl::ErrorE const stored = storeMeasurement(m); stored != stl::ErrorE::Ok) {
        return stored;
    }
    LOG_DEBUG("Noark Ex9EMS: P={:.1f}W E={:.3f}kWh V_L1={:.1f}V I_L1={:.2f}A", m.totalPower, energyKwh,
              m.lines[0].voltage, m.lines[0].current);
    return stl::ErrorE::Ok;
}

} // namespace energymeter
} // namespace driver
} // namespace stl
