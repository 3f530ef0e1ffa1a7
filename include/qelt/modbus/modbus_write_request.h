#pragma once
// Which holding registers a Modbus request from a master writes, read from the raw request frame.

#include <cstdint>

namespace qelt::modbus {

// The holding registers a request writes once the library has applied it: false for a request that
// writes none or that the library answers with an exception (the checks of libmodbus 3.1). frame
// holds length bytes, the PDU starting at header (the MBAP header of Modbus TCP). On true,
// address + count stays within the register map and count is at least 1.
bool writtenRegisterRange(uint8_t const* frame, int length, int header, uint16_t& address, uint16_t& count);

} // namespace qelt::modbus
