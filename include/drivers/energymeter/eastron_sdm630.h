#pragma once
// Eastron SDM630, three-phase: the family base, the variant whose S0 pulses the EVSE board counts, and the Modbus RTU
// driver.

#include <vector>

#include "drivers/energymeter/energymeter_device_base.h"
#include "drivers/energymeter/rs485/energymeter_rs485_base.h"

namespace stl {
namespace driver {
namespace energymeter {

class EastronSDM630Base : public EnergymeterDeviceBase {
public:
    // What the family supports (configuration checks).
    static std::vector<ConnectionTypeE> const m_connectionTypeList;
    static std::vector<UsageE> const m_usageList;

protected:
    EastronSDM630Base(UsageE usage, ConnectionTypeE connectionType, ConnectionStateE initialState)
        : EnergymeterDeviceBase(ManufacturerE::Eastron, ModelE::SDM630, usage, PhaseE::ThreePhase, connectionType, initialState)
    {
    }
};

// Counted by the EVSE board: online from construction, never reports.
class EastronSDM630_PulseEVSE final : public EastronSDM630Base {
public:
    explicit EastronSDM630_PulseEVSE(UsageE usage) : EastronSDM630Base(usage, ConnectionTypeE::PulseEVSE, ConnectionStateE::Online) {}
    ~EastronSDM630_PulseEVSE() override = default;
    stl::ErrorE configureHardwareCustom() override { return stl::ErrorE::Ok; }
    void deinitHardwareCustom() override {}
};

class EastronSDM630_RS485 final : public EnergymeterRS485Base {
public:
    EastronSDM630_RS485(stl::driver::board::RS485& bus, uint8_t slaveId, stl::time::Millis const& pollInterval, UsageE usage);
    ~EastronSDM630_RS485() override;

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
