#pragma once
// Noark Ex9EMS, three-phase with an S0 pulse output: the family base, the variant whose S0 pulses the EVSE board counts, and the Modbus RTU
// driver.

#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/rs485/energymeter_rs485_base.h"

namespace stl {
namespace driver {
namespace energymeter {

class NoarkEX9EMSBase : public EnergymeterDeviceBase {
public:
    // What the family supports (configuration checks).
    static std::vector<ConnectionTypeE> const m_connectionTypeList;
    static std::vector<UsageE> const m_usageList;

protected:
    NoarkEX9EMSBase(UsageE usage, ConnectionTypeE connectionType, ConnectionStateE initialState)
        : EnergymeterDeviceBase(ManufacturerE::Noark, ModelE::EX9EMS, usage, PhaseE::ThreePhase, connectionType, initialState)
    {
    }
};

// Counted by the EVSE board: online from construction, never reports.
class NoarkEX9EMS_PulseEVSE final : public NoarkEX9EMSBase {
public:
    explicit NoarkEX9EMS_PulseEVSE(UsageE usage) : NoarkEX9EMSBase(usage, ConnectionTypeE::PulseEVSE, ConnectionStateE::Online) {}
    ~NoarkEX9EMS_PulseEVSE() override = default;
    stl::ErrorE configureHardwareCustom() override { return stl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

class NoarkEX9EMS_RS485 final : public EnergymeterRS485Base {
public:
    NoarkEX9EMS_RS485(stl::driver::board::RS485& bus, uint8_t slaveId, stl::time::Millis const& pollInterval, UsageE usage);
    ~NoarkEX9EMS_RS485() override;

    // Joins the bus; the bus worker then checks the meter and polls it.
    stl::ErrorE configureHardwareCustom() override { return attachToBus(); }
    void deinitHardwareCustom() override {}

    // Communication check.
    stl::ErrorE configureHardware() override;
    // One complete reading, stored and reported; the first failed exchange's error otherwise.
    stl::ErrorE poll() override;
    static constexpr int64_t kResponseTimeoutMs = 1000;
    static constexpr uint32_t kDefaultPulsesPerKwh = 10000;

    uint32_t devicePulsesPerKwh() const override { return m_pulsesPerKwh; }

    // Two holding registers from `reg` as one float; `value` untouched on failure.
    stl::ErrorE readHoldingFloat(unsigned short reg, float& value);
    // First register the high word.
    static float decodeFloat(unsigned short const* regs);
    // The pulse rate of an S0 rate register value greater than 0: 1 below 1.0, else rounded half
    // up, at most the largest 32-bit count [pulses/kWh].
    static uint32_t pulseRateFromRegister(float value);

private:
    uint32_t m_pulsesPerKwh = kDefaultPulsesPerKwh; // S0 output [pulses/kWh]
};

} // namespace energymeter
} // namespace driver
} // namespace stl
