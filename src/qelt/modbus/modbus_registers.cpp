#include "qelt/modbus/modbus_registers.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "stl/saturate.h"

namespace qelt::modbus {

namespace {

constexpr RegKind kIn = RegKind::Input;
constexpr RegKind kHold = RegKind::Holding;

} // namespace

// clang-format off
RegisterDescriptor const kDeviceRegisters[kDeviceRegisterCount] = {
    {0, 0x1000, 1, kIn, 0, DataType::U16, "main_cb_current_max", "A",
     "Main circuit breaker current limit configured on the device", nullptr},
    {1, 0x1001, 1, kIn, 0, DataType::U16, "charger_cb_current_max", "A",
     "Charger-side circuit breaker current limit", nullptr},
    {2, 0x1002, 1, kIn, 0, DataType::U16, "input_phase_count", "",
     "Number of grid-input phases the charger is wired for (1 or 3)", nullptr},
    {3, 0x1003, 1, kIn, 0, DataType::BoolU16, "auto_authorize", "",
     "Free-charging mode: when true, no authorization is required", nullptr},
    {4, 0x1004, 1, kIn, 0, DataType::U16, "charging_power_max_user", "W",
     "User-configured charging power ceiling", nullptr},
    {5, 0x1005, 1, kIn, 0, DataType::U16, "available_power", "W",
     "Current available charging power after limiter (extern + DLM + tariff)", nullptr},
    {6, 0x1006, 1, kIn, 0, DataType::EnumU16, "charging_strategy", "",
     "Power distribution strategy across connectors", "0=unknown,1=normal,2=eco,3=boost"},
    {7, 0x1007, 1, kIn, 0, DataType::EnumU16, "device_status", "",
     "Overall device status (booting / ready / faulted / ...)", nullptr},
    {8, 0x1008, 2, kIn, 0, DataType::I32, "runtime_seconds", "s",
     "Seconds since the firmware started", nullptr},
    {9, 0x100A, 2, kIn, 0, DataType::I32, "connector_count", "",
     "Number of registered charging connectors", nullptr},
    {10, 0x1100, 2, kIn, 0, DataType::I32, "last_apply_result", "",
     "Result code (stl::ErrorE) of the most recent holding-register write side-effect; 1 = Ok", nullptr},
    {11, 0x1002, 1, kHold, 1, DataType::U16, "extern_power_limit_holding", "W",
     "Write the external/DLM power limit (W). 0 = stop (load-shed to zero) once written; before any write "
     "there is no external cap. Write a high value (e.g. 65535) to release the cap. Read returns the "
     "effective limit (re-converted amps -> W each sync).", nullptr},
    {12, 0x1010, 1, kHold, 1, DataType::U16, "device_authorize_by_connector_id", "",
     "Write the OCPP 1-based connector_id N to authorize that CP (AuthorizedByE::Modbus). Falls back to "
     "position lookup if connector_id is unset. Server resets register to 0 after handling; result code "
     "lands in last_apply_result.", nullptr},
    {13, 0x1011, 1, kHold, 1, DataType::U16, "device_deauthorize_by_connector_id", "",
     "Write the OCPP 1-based connector_id N to deauthorize that CP. Server resets register to 0 after "
     "handling; result code lands in last_apply_result.", nullptr},
    {14, 0x1012, 1, kHold, 1, DataType::U16, "device_authorize_ignore_eco_by_connector_id", "",
     "Write the OCPP 1-based connector_id N to authorize that CP with ignore_eco=true "
     "(AuthorizedByE::Modbus): under Eco strategy the CP charges boost-like (full breaker-bounded "
     "current) instead of waiting for the grid surplus buffer. Eco strategy is otherwise preserved. "
     "Server resets register to 0 after handling; result code lands in last_apply_result.", nullptr},
};

RegisterDescriptor const kEvseRegisters[kEvseRegisterCount] = {
    {15, 0x00, 2, kIn, 0, DataType::I32, "internal_id", "",
     "32-bit internal CP identifier (random; stable for the lifetime of the CP record)", nullptr},
    {16, 0x02, 1, kIn, 0, DataType::U16, "connector_id", "", "OCPP 1-based connector id (0 if unset)", nullptr},
    {17, 0x03, 1, kIn, 0, DataType::EnumU16, "current_flow", "", "AC or DC charging", "0=unknown,1=ac,2=dc"},
    {18, 0x04, 1, kIn, 0, DataType::EnumU16, "connection_state", "",
     "Communication state between firmware and EVSE controller", nullptr},
    {19, 0x05, 1, kIn, 0, DataType::EnumU16, "vehicle_state", "", "Physical EV/cable state",
     "0=unknown,1=not_connected,2=connected,3=wants_to_charge,4=needs_to_ventilate,5=error"},
    {20, 0x06, 1, kIn, 0, DataType::ChargingStateWire, "charging_state", "", "Charging state wire enum",
     "0=unknown,1=not_charging,2=charging_1f,3=charging_3f,4=charging_dc,5=paused,6=charging_done"},
    {21, 0x07, 1, kIn, 0, DataType::BoolU16, "charging", "", "True while energy is actively flowing", nullptr},
    {22, 0x08, 1, kIn, 0, DataType::BoolU16, "authorized", "",
     "True if the connector currently holds an authorization", nullptr},
    {23, 0x09, 1, kIn, 0, DataType::EnumU16, "authorized_by", "", "Source of the current authorization",
     "0=unknown,1=not_charging,2=rfid,3=timer,4=remote,5=auto,6=modbus,7=mqtt,8=ocpp"},
    {24, 0x0A, 2, kIn, 0, DataType::F32, "charging_power_max", "W",
     "Per-connector configured charging power ceiling (W)", nullptr},
    {25, 0x0C, 2, kIn, 0, DataType::I32, "active_power", "W", "Instantaneous active power (sum of phases)", nullptr},
    {26, 0x0E, 2, kIn, 0, DataType::F32, "voltage_phase_1", "V", "Voltage on phase 1 (line-neutral)", nullptr},
    {27, 0x10, 2, kIn, 0, DataType::F32, "voltage_phase_2", "V", "Voltage on phase 2 (line-neutral)", nullptr},
    {28, 0x12, 2, kIn, 0, DataType::F32, "voltage_phase_3", "V", "Voltage on phase 3 (line-neutral)", nullptr},
    {29, 0x14, 2, kIn, 0, DataType::F32, "current_phase_1", "A", "Current on phase 1", nullptr},
    {30, 0x16, 2, kIn, 0, DataType::F32, "current_phase_2", "A", "Current on phase 2", nullptr},
    {31, 0x18, 2, kIn, 0, DataType::F32, "current_phase_3", "A", "Current on phase 3", nullptr},
    {32, 0x1A, 2, kIn, 0, DataType::F32, "input_frequency_phase_1", "Hz", "Mains frequency on phase 1", nullptr},
    {33, 0x1C, 2, kIn, 0, DataType::F32, "input_frequency_phase_2", "Hz", "Mains frequency on phase 2", nullptr},
    {34, 0x1E, 2, kIn, 0, DataType::F32, "input_frequency_phase_3", "Hz", "Mains frequency on phase 3", nullptr},
    {35, 0x20, 2, kIn, 0, DataType::F32, "session_energy", "Wh", "Energy delivered in the current session", nullptr},
    {36, 0x22, 2, kIn, 0, DataType::F32, "last_session_energy", "Wh",
     "Energy delivered in the most recent finalized session", nullptr},
    {37, 0x24, 2, kIn, 0, DataType::F32, "overall_energy", "Wh", "Lifetime EVSE-meter reading", nullptr},
    {38, 0x26, 1, kIn, 0, DataType::U16, "battery_soc_x10", "% x 10",
     "DC EVs only: vehicle battery state-of-charge x 10 (so 245 = 24.5 %). AC connectors always report 0.",
     nullptr},
    {39, 0x28, 2, kIn, 0, DataType::F32, "temperature_inner", "\u00b0C",
     "EVSE inner (case / electronics) temperature. Populated by vendors that report it (currently the "
     "morvalex AC EVSE); others report 0.", nullptr},
    {40, 0x2A, 2, kIn, 0, DataType::F32, "temperature_ambient", "\u00b0C",
     "EVSE ambient (external) temperature. Populated by vendors that report it (currently the morvalex "
     "AC EVSE); others report 0.", nullptr},
    {41, 0x01, 1, kHold, 1, DataType::U16, "authorize_flag", "",
     "Write any non-zero value to authorize the connector (uses AuthorizedByE::Modbus). The server resets "
     "this register to 0 after handling and writes the result code into last_apply_result.", nullptr},
    {42, 0x02, 1, kHold, 1, DataType::U16, "deauthorize_flag", "",
     "Write any non-zero value to deauthorize the connector. Server resets to 0 after handling.", nullptr},
};
// clang-format on

char const* modbusDataTypeToString(DataType type)
{
    switch (type) {
    case DataType::U16: return "u16";
    case DataType::I32: return "i32";
    case DataType::F32: return "f32";
    case DataType::EnumU16: return "enum_u16";
    case DataType::ChargingStateWire: return "charging_state_wire";
    case DataType::BoolU16: return "bool_u16";
    }
    return "unknown";
}

void writeI32(uint16_t* regs, uint16_t address, int32_t value)
{
    regs[address] = static_cast<uint16_t>(static_cast<uint32_t>(value >> 16) & 0xFFFFu);
    regs[address + 1] = static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
}

void floatToUInt16Reg(uint16_t* regs, uint16_t address, float value)
{
    uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(value), "float is not 32 bits");
    std::memcpy(&bits, &value, sizeof(bits));
    regs[address] = static_cast<uint16_t>(bits >> 16);
    regs[address + 1] = static_cast<uint16_t>(bits & 0xFFFFu);
}

uint16_t chargingStateStringToWire(stl::String const& state)
{
    static char const* const kNames[] = {"not_charging", "charging_1f", "charging_3f", "charging_dc",
                                         "paused", "charging_done"};
    for (uint16_t i = 0; i < sizeof(kNames) / sizeof(kNames[0]); ++i) {
        if (state == stl::String(kNames[i])) {
            return static_cast<uint16_t>(i + 1);
        }
    }
    return 0;
}

uint16_t saturateU16(float value)
{
    return stl::saturatingUnsigned<uint16_t>(value);
}

int32_t saturateI32(float value)
{
    if (std::isnan(value)) {
        return 0;
    }
    // float holds both ends exactly (-2^31 and 2^31)
    if (value <= static_cast<float>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    if (value >= static_cast<float>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(value);
}

} // namespace qelt::modbus
