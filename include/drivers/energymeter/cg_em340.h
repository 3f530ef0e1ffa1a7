#pragma once
// Carlo Gavazzi EM340, three-phase: the family base, the variant whose S0 pulses the EVSE board counts, and the Modbus RTU
// driver.

#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/rs485/energymeter_rs485_base.h"

namespace stl {
namespace driver {
namespace energymeter {

class CarloGavazziEM340Base : public EnergymeterDeviceBase {
public:
    // What the family supports (configuration checks).
    static std::vector<ConnectionTypeE> const m_connectionTypeList;
    static std::vector<UsageE> const m_usageList;

protected:
    CarloGavazziEM340Base(UsageE usage, ConnectionTypeE connectionType, ConnectionStateE initialState)
        : EnergymeterDeviceBase(ManufacturerE::CarloGavazzi, ModelE::EM340, usage, PhaseE::ThreePhase, connectionType, initialState)
    {
    }
};

// Counted by the EVSE board: online from construction, never reports.
class CarloGavazziEM340_PulseEVSE final : public CarloGavazziEM340Base {
public:
    explicit CarloGavazziEM340_PulseEVSE(UsageE usage) : CarloGavazziEM340Base(usage, ConnectionTypeE::PulseEVSE, ConnectionStateE::Online) {}
    ~CarloGavazziEM340_PulseEVSE() override = default;
    stl::ErrorE configureHardwareCustom() override { return stl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

class CarloGavazziEM340_RS485 final : public EnergymeterRS485Base {
public:
    CarloGavazziEM340_RS485(stl::driver::board::RS485& bus, uint8_t slaveId, stl::time::Millis const& pollInterval, UsageE usage);
    ~CarloGavazziEM340_RS485() override;

    // Joins the bus; the bus worker then checks the meter and polls it.
    stl::ErrorE configureHardwareCustom() override { return attachToBus(); }
    void deinitHardwareCustom() override {}

    // Communication check.
    stl::ErrorE configureHardware() override;
    // One complete reading, stored and reported; the first failed exchange's error otherwise.
    stl::ErrorE poll() override;
    // Two holding registers from `reg`, the first the high word; `value` untouched on failure.
    stl::ErrorE readInt32(unsigned short reg, int& value);
    // One holding register, signed; `value` untouched on failure.
    stl::ErrorE readInt16(unsigned short reg, short& value);
};

} // namespace energymeter
} // namespace driver
} // namespace stl
