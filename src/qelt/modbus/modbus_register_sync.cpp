#include "qelt/modbus/modbus_register_sync.h"

#include <algorithm>

#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/modbus/modbus_registers.h"
#include "qelt/qelt_device.h"

namespace qelt::modbus {

namespace {

uint16_t strategyWire(device::ChargingStrategyE strategy)
{
    uint32_t const value = static_cast<uint32_t>(strategy);
    return value <= static_cast<uint32_t>(device::ChargingStrategyE::Boost) ? static_cast<uint16_t>(value) : 0;
}

uint16_t u16(uint32_t value)
{
    return static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFFu));
}

// The values of one block, offsets of the connector table.
void writeBlock(uint16_t* regs, uint16_t base, cp::InternalId id, cp::general::GeneralStatus const& status)
{
    using cp::general::GeneralStatus;
    writeI32(regs, base + 0x00, static_cast<int32_t>(id.value()));
    regs[base + 0x02] = u16(status.connector_id.get());
    regs[base + 0x03] = u16(static_cast<uint32_t>(status.current_flow.get()));
    regs[base + 0x04] = u16(static_cast<uint32_t>(status.connection_state.get()));
    regs[base + 0x05] = u16(static_cast<uint32_t>(status.vehicle_state.get()));
    regs[base + 0x06] = chargingStateStringToWire(status.charging_state.get());
    regs[base + 0x07] = status.charging.get() ? 1 : 0;
    regs[base + 0x08] = status.authorized.get() ? 1 : 0;
    regs[base + 0x09] = u16(static_cast<uint32_t>(status.authorized_by.get()));
    floatToUInt16Reg(regs, base + 0x0A, status.charging_power_max.get());
    writeI32(regs, base + 0x0C, saturateI32(status.active_power.get()));
    floatToUInt16Reg(regs, base + 0x0E, status.voltage_l1.get());
    floatToUInt16Reg(regs, base + 0x10, status.voltage_l2.get());
    floatToUInt16Reg(regs, base + 0x12, status.voltage_l3.get());
    floatToUInt16Reg(regs, base + 0x14, status.current_l1.get());
    floatToUInt16Reg(regs, base + 0x16, status.current_l2.get());
    floatToUInt16Reg(regs, base + 0x18, status.current_l3.get());
    std::array<float, 3> const frequencies = status.input_frequency_hz.get();
    floatToUInt16Reg(regs, base + 0x1A, frequencies[0]);
    floatToUInt16Reg(regs, base + 0x1C, frequencies[1]);
    floatToUInt16Reg(regs, base + 0x1E, frequencies[2]);
    floatToUInt16Reg(regs, base + 0x20, status.session_energy.get());
    floatToUInt16Reg(regs, base + 0x22, status.last_session_energy.get());
    floatToUInt16Reg(regs, base + 0x24, status.overall_energy.get());
    regs[base + 0x26] = saturateU16(status.battery_soc.get() * 10.0f);
    floatToUInt16Reg(regs, base + 0x28, status.temperature_inner.get());
    floatToUInt16Reg(regs, base + 0x2A, status.temperature_ambient.get());
}

} // namespace

void syncDeviceRegister(uint16_t* inputRegs, uint16_t* holdingRegs)
{
    DeviceGet const snapshot = DeviceManager::instance().deviceGet();
    DeviceConfig const& config = snapshot.config;
    inputRegs[0x1000] = u16(config.main_circuit_breaker_current_max.get());
    inputRegs[0x1001] = u16(config.charger_circuit_breaker_current_max.get());
    inputRegs[0x1002] = u16(config.input_phase_count.get());
    inputRegs[0x1003] = config.auto_authorize.get() ? 1 : 0;
    inputRegs[0x1004] = u16(config.charging_power_user_max_w.get());

    CurrentLimitManager& limits = CurrentLimitManager::instance();
    inputRegs[0x1005] = saturateU16(limits.getLimitedPowerW());
    inputRegs[0x1006] = strategyWire(config.charging_strategy.get());
    inputRegs[0x1007] = u16(static_cast<uint32_t>(snapshot.status.status.get()));
    int64_t const runtimeS = stl::time::Sec(snapshot.status.runtime.get()).value();
    writeI32(inputRegs, 0x1008, static_cast<int32_t>(std::min<int64_t>(runtimeS, INT32_MAX)));
    std::vector<cp::InternalId> const ids = cp::GeneralCPManager::instance().getIds();
    writeI32(inputRegs, 0x100A, static_cast<int32_t>(std::min<std::size_t>(ids.size(), INT32_MAX)));

    // Without a cap the effective limit is unbounded, which a register shows as its largest value.
    stl::Optional<float> const externalW = limits.getExternalPowerLimitW();
    holdingRegs[0x1002] = externalW.hasValue() ? saturateU16(*externalW) : kExternLimitRelease;
}

std::vector<cp::InternalId> syncEVSE(uint16_t* inputRegs)
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    std::vector<cp::InternalId> ids = core.getIds();
    if (ids.size() > kMaxEvseBlocks) {
        ids.resize(kMaxEvseBlocks);
    }
    cp::general::GeneralStatus status;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (core.userGetStatus(ids[i], status) != stl::ErrorE::Ok) {
            continue;
        }
        uint16_t const base = static_cast<uint16_t>(kEvseBaseAddr + kEvseSegmentSz * i);
        writeBlock(inputRegs, base, ids[i], status);
    }
    return ids;
}

} // namespace qelt::modbus
