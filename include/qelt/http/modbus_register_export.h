#pragma once
// The Modbus TCP register map for integrators: one register row as the JSON of the register map,
// with its live value where asked, and the whole map as a Markdown document (the server's address
// and state, both register tables in table order and the block base of every charging point).

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/modbus/modbus_registers.h"

namespace qelt::http {

// "name", "address", "width", "kind", "writable", "data_type", "unit", "description", and
// "enum_values" when the row has an enum text.
nlohmann::json modbusDescToJson(modbus::RegisterDescriptor const& row);

// Adds "raw" (each word as "0x%04X") and "value" (decoded by the row's value type, two words high
// first) of the register at `address` to `entry`; nothing when its first word cannot be read (no
// register map, or the address outside it). A second word that cannot be read counts as 0.
void modbusFillLiveValue(nlohmann::json& entry, modbus::RegisterDescriptor const& row, uint16_t address);

std::string buildModbusRegisterMarkdown();

} // namespace qelt::http
