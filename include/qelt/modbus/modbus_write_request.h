#pragma once
// Reading a master's Modbus TCP request frame: where it ends, whether the server serves it, and which
// holding registers it writes.

#include <cstdint>

namespace qelt::modbus {

constexpr int kMbapHeaderLength = 7;  // transaction, protocol, length, unit [bytes]
constexpr int kMaxTcpFrameLength = 260; // the largest Modbus TCP frame [bytes]

// Exception codes of the Modbus protocol that the server answers with.
constexpr uint8_t kExceptionIllegalFunction = 1;
constexpr uint8_t kExceptionIllegalDataAddress = 2;
constexpr uint8_t kExceptionIllegalDataValue = 3;

// The whole length of the frame whose first `available` bytes are `bytes`: 0 while the 7-byte header
// is not complete, -1 when the header starts no Modbus TCP frame (a protocol id other than 0, or a
// length field that does not fit unit id, function code and the 260-byte maximum). The stream cannot
// be read any further after -1: nothing tells where a next frame would start.
int mbapFrameLength(uint8_t const* bytes, int available);

// The exception a whole request frame (`length` bytes, the PDU from `header`) is answered with, or 0
// when the register map answers it. The server serves reads of input registers (4) and holding
// registers (3), writes of holding registers (6, 16) and the combined write and read (23); the
// functions of coils and discrete inputs get 2 (the map has none), every other function 1. A count outside the protocol's limits, a byte count that does
// not match the count or a PDU of another length than its function has is refused with 3; registers
// beyond the map with 2.
uint8_t refusedRequestException(uint8_t const* frame, int length, int header);

constexpr int kExceptionReplyLength = 9; // MBAP header, function, exception code [bytes]

// The exception reply to a whole Modbus TCP request frame (at least header and function code): the
// request's transaction and unit id, protocol 0, length 3, the request's function code with its
// high bit set and `code`. A function code of 0x80 or above keeps its value: adding 0x80, as the
// library's exception reply does, would wrap it into another function.
void exceptionReply(uint8_t const* frame, uint8_t code, uint8_t (&reply)[kExceptionReplyLength]);

// The holding registers a request writes once the library has applied it: false for a request that
// writes none or that the library answers with an exception (the checks of libmodbus 3.1). frame
// holds length bytes, the PDU starting at header (the MBAP header of Modbus TCP). On true,
// address + count stays within the register map and count is at least 1.
bool writtenRegisterRange(uint8_t const* frame, int length, int header, uint16_t& address, uint16_t& count);

} // namespace qelt::modbus
