// The register map's description and its encoding helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "qelt/modbus/modbus_registers.h"

namespace {

using namespace qelt::modbus;

// Ids 0..42 are unique over both tables; within a kind no two rows of a block share a register,
// and every connector row lies inside its 0x80 block.
TEST(ModbusRegisterMap, IdsUniqueAndRowsApart)
{
    std::set<uint16_t> ids;
    std::set<std::pair<int, uint32_t>> words; // (kind, address) of the device block
    for (RegisterDescriptor const& row : kDeviceRegisters) {
        EXPECT_TRUE(ids.insert(row.id).second) << row.name;
        for (uint32_t w = 0; w < row.words; ++w) {
            EXPECT_TRUE(words.insert({static_cast<int>(row.kind), row.address + w}).second) << row.name;
        }
        EXPECT_GE(row.address, kDeviceBaseAddr);
        EXPECT_LT(row.address + row.words, kEvseBaseAddr + 1u);
    }
    std::set<std::pair<int, uint32_t>> blockWords;
    for (RegisterDescriptor const& row : kEvseRegisters) {
        EXPECT_TRUE(ids.insert(row.id).second) << row.name;
        for (uint32_t w = 0; w < row.words; ++w) {
            EXPECT_TRUE(blockWords.insert({static_cast<int>(row.kind), row.address + w}).second) << row.name;
        }
        EXPECT_LE(row.address + row.words, kEvseSegmentSz) << row.name;
        EXPECT_EQ(row.writable != 0, row.kind == RegKind::Holding) << row.name;
    }
    EXPECT_EQ(ids.size(), 43u);
    EXPECT_EQ(*ids.rbegin(), 42u);
    EXPECT_EQ(kEvseBaseAddr + kEvseSegmentSz * kMaxEvseBlocks, kRegisterCount);
    EXPECT_EQ(kMaxEvseBlocks, 160u);
}

// Charging-state texts and their wire codes; exact, case-sensitive.
TEST(ModbusRegisterMap, ChargingStateWire)
{
    struct Case {
        char const* text;
        uint16_t code;
    };
    Case const cases[] = {{"not_charging", 1}, {"charging_1f", 2}, {"charging_3f", 3}, {"charging_dc", 4},
                          {"paused", 5},       {"charging_done", 6}, {"unknown", 0},   {"Paused", 0},
                          {"", 0}};
    for (Case const& c : cases) {
        EXPECT_EQ(chargingStateStringToWire(stl::String(c.text)), c.code) << c.text;
    }
}

// Two-register values upper half first; 16-bit values held at the register's range, never wrapped.
TEST(ModbusRegisterMap, Encodings)
{
    uint16_t regs[2] = {};
    floatToUInt16Reg(regs, 0, 230.0f);
    EXPECT_EQ(regs[0], 0x4366);
    EXPECT_EQ(regs[1], 0x0000);
    writeI32(regs, 0, -1);
    EXPECT_EQ(regs[0], 0xFFFF);
    EXPECT_EQ(regs[1], 0xFFFF);
    writeI32(regs, 0, 100001);
    EXPECT_EQ(regs[0], 0x0001);
    EXPECT_EQ(regs[1], 0x86A1);

    struct Case {
        float value;
        uint16_t u16;
    };
    Case const cases[] = {{7399.9f, 7399}, {65535.0f, 65535}, {69000.0f, 65535}, {1.0e30f, 65535},
                          {-5.0f, 0},      {std::nanf(""), 0}};
    for (Case const& c : cases) {
        EXPECT_EQ(saturateU16(c.value), c.u16) << c.value;
    }
    EXPECT_EQ(saturateI32(7399.9f), 7399);
    EXPECT_EQ(saturateI32(-7399.9f), -7399);
    EXPECT_EQ(saturateI32(1.0e12f), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturateI32(-1.0e12f), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturateI32(std::nanf("")), 0);
}

// The value type names integrators see; a value outside the enumeration is "unknown".
TEST(ModbusRegisterMap, DataTypeNames)
{
    struct Case {
        DataType type;
        char const* name;
    };
    Case const cases[] = {{DataType::U16, "u16"},
                          {DataType::I32, "i32"},
                          {DataType::F32, "f32"},
                          {DataType::EnumU16, "enum_u16"},
                          {DataType::ChargingStateWire, "charging_state_wire"},
                          {DataType::BoolU16, "bool_u16"},
                          {static_cast<DataType>(6), "unknown"},
                          {static_cast<DataType>(255), "unknown"}};
    for (Case const& c : cases) {
        EXPECT_STREQ(modbusDataTypeToString(c.type), c.name) << static_cast<int>(c.type);
    }
}

} // namespace
