#pragma once
// The register map of the station's Modbus TCP server: the device block and one block per charging
// point, described once by two tables that the server fills from and that integrators are shown.
//
// Every register holds 16 bits and travels most significant byte first, so a two-register value
// reads on the wire as the plain big-endian 32-bit value: the first register holds the upper half.

#include <cstddef>
#include <cstdint>

#include "stl/string.h"

namespace qelt::modbus {

enum class RegKind : uint8_t {
    Input = 0,   // read-only for the master (function code 4)
    Holding = 1, // readable and writable (function codes 3, 6 and 16)
};

enum class DataType : uint8_t {
    U16 = 0,
    I32 = 1, // upper 16 bits first
    F32 = 2, // IEEE-754 single; upper 16 bits of the bit pattern first
    EnumU16 = 3,
    ChargingStateWire = 4, // see chargingStateStringToWire
    BoolU16 = 5,           // 0 false, 1 true
};

// "u16", "i32", "f32", "enum_u16", "charging_state_wire", "bool_u16"; "unknown" for other values.
char const* modbusDataTypeToString(DataType type);

struct RegisterDescriptor {
    uint16_t id;      // unique over both tables; the server dispatches on it
    uint16_t address; // absolute in the device table, offset inside the block in the connector table
    uint8_t words;    // 1 or 2
    RegKind kind;
    uint8_t writable;
    DataType type;
    char const* name;
    char const* unit; // may be empty
    char const* description;
    char const* enumText; // "value=name,..." or null
};

constexpr uint16_t kDeviceBaseAddr = 0x1000;
constexpr uint16_t kEvseBaseAddr = 0x2000;
constexpr uint16_t kEvseSegmentSz = 0x80;
// Input and holding registers each, addresses 0 .. 0x6FFF.
constexpr uint16_t kRegisterCount = 0x7000;
// Blocks that fit below kRegisterCount; charging points beyond are not published.
constexpr std::size_t kMaxEvseBlocks = (kRegisterCount - kEvseBaseAddr) / kEvseSegmentSz;
// The device input register with the result of the last write action.
constexpr uint16_t kLastApplyResultAddr = 0x1100;

constexpr std::size_t kDeviceRegisterCount = 15;
constexpr std::size_t kEvseRegisterCount = 28;
extern RegisterDescriptor const kDeviceRegisters[kDeviceRegisterCount];
extern RegisterDescriptor const kEvseRegisters[kEvseRegisterCount];

// Ids of the rows the server acts on.
enum RegisterId : uint16_t {
    kRegLastApplyResult = 10,
    kRegExternPowerLimit = 11,
    kRegAuthorizeByConnector = 12,
    kRegDeauthorizeByConnector = 13,
    kRegAuthorizeIgnoreEcoByConnector = 14,
    kRegAuthorizeFlag = 41,
    kRegDeauthorizeFlag = 42,
};

// A value written to the external-limit holding register that releases the cap instead of setting
// it: the largest a register can hold, which is also what the register reads while no cap applies.
constexpr uint16_t kExternLimitRelease = 0xFFFF;

// Upper 16 bits (arithmetic shift) to regs[address], lower 16 bits to regs[address + 1].
void writeI32(uint16_t* regs, uint16_t address, int32_t value);
// The IEEE-754 bit pattern, upper half first.
void floatToUInt16Reg(uint16_t* regs, uint16_t address, float value);
// "not_charging" 1, "charging_1f" 2, "charging_3f" 3, "charging_dc" 4, "paused" 5,
// "charging_done" 6, any other text 0 (exact comparison).
uint16_t chargingStateStringToWire(stl::String const& state);
// A value for a 16-bit register: fraction dropped, negative and NaN 0, above 65535 held at 65535.
uint16_t saturateU16(float value);
// A value for a signed 32-bit pair: truncated toward zero, held at the ends of the range, NaN 0.
int32_t saturateI32(float value);

} // namespace qelt::modbus
