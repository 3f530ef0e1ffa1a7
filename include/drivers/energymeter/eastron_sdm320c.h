#pragma once
// Eastron SDM320C, single-phase: the family base, the variant whose S0 pulses the EVSE board counts, and the Modbus RTU
// driver.

#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/rs485/energymeter_rs485_base.h"

namespace stl {
namespace driver {
namespace energymeter {

class EastronSDM320CBase : public EnergymeterDeviceBase {
public:
    // What the family supports (configuration checks).
    static std::vector<ConnectionTypeE> const m_connectionTypeList;
    static std::vector<UsageE> const m_usageList;

protected:
    EastronSDM320CBase(UsageE usage, ConnectionTypeE connectionType, ConnectionStateE initialState)
        : EnergymeterDeviceBase(ManufacturerE::Eastron, ModelE::SDM320C, usage, PhaseE::SinglePhase, connectionType, initialState)
    {
    }
};

// Counted by the EVSE board: online from construction, never reports.
class EastronSDM320C_PulseEVSE final : public EastronSDM320CBase {
public:
    explicit EastronSDM320C_PulseEVSE(UsageE usage) : EastronSDM320CBase(usage, ConnectionTypeE::PulseEVSE, ConnectionStateE::Online) {}
    ~EastronSDM320C_PulseEVSE() override = default;
    stl::ErrorE configureHardwareCustom() override { return stl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

class EastronSDM320C_RS485 final : public EnergymeterRS485Base {
public:
    EastronSDM320C_RS485(stl::driver::board::RS485& bus, uint8_t slaveId, stl::time::Millis const& pollInterval, UsageE usage);
    ~EastronSDM320C_RS485() override;

    // Joins the bus; the bus worker then checks the meter and polls it.
    stl::ErrorE configureHardwareCustom() override { return attachToBus(); }
    void deinitHardwareCustom() override {}

    // Communication check.
    stl::ErrorE configureHardware() override;
    // One complete reading, stored and reported; the first failed exchange's error otherwise.
    stl::ErrorE poll() override;
};

} // namespace energymeter
} // namespace driver
} // namespace stl
