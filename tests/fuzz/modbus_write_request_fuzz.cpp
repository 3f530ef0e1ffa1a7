// Fuzz target of the Modbus TCP server's reading of a master's request frame: where the frame ends,
// whether it is refused (and the exception reply it then gets), and which holding registers a
// write request (function codes 6, 16 and 23) changes.
//
// Input: the raw Modbus TCP frame, the 7-byte MBAP header first, as a master sends it.
//
// Properties: a frame length is 0 (header incomplete), -1 or within 8..260 bytes; a frame the map
// answers is read as writing when its function writes; a frame found to write names at least one
// register, stays inside the register map,
// and for function codes 16 and 23 holds every data byte it announces.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "qelt/modbus/modbus_registers.h"
#include "qelt/modbus/modbus_write_request.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    constexpr int kHeader = 7;
    if (size > 260) {
        return 0; // the largest Modbus TCP frame; the server never reads more
    }
    int const length = static_cast<int>(size);
    int const frameLength = qelt::modbus::mbapFrameLength(data, length);
    if (frameLength != -1 && frameLength != 0 && (frameLength < 8 || frameLength > 260)) {
        std::abort();
    }
    if (frameLength == 0 && length >= kHeader) {
        std::abort();
    }
    uint8_t const refused = qelt::modbus::refusedRequestException(data, length, kHeader);
    if (refused > 3) {
        std::abort();
    }
    if (refused != 0 && frameLength > 0 && frameLength == length) {
        // the exception reply: the request's transaction and unit, length 3, its function with
        // the high bit set (a function of 0x80 and above unchanged) and the code
        uint8_t reply[qelt::modbus::kExceptionReplyLength];
        qelt::modbus::exceptionReply(data, refused, reply);
        if (reply[0] != data[0] || reply[1] != data[1] || reply[2] != 0 || reply[3] != 0 || reply[4] != 0 ||
            reply[5] != 3 || reply[6] != data[6] || reply[7] != (data[kHeader] | 0x80) || reply[8] != refused) {
            std::abort();
        }
    }
    uint16_t address = 0;
    uint16_t count = 0;
    bool const writes = qelt::modbus::writtenRegisterRange(data, length, kHeader, address, count);
    if (refused == 0 && !writes && length > kHeader &&
        (data[kHeader] == 6 || data[kHeader] == 16 || data[kHeader] == 23)) {
        std::abort(); // a write the map applies would not be acted on
    }
    if (!writes) {
        return 0;
    }
    if (count < 1 || static_cast<uint32_t>(address) + count > qelt::modbus::kRegisterCount) {
        std::abort();
    }
    uint8_t const function = data[kHeader];
    if (function == 6 && count != 1) {
        std::abort();
    }
    int const dataOffset = function == 16 ? kHeader + 6 : function == 23 ? kHeader + 10 : 0;
    if (dataOffset != 0 && length < dataOffset + 2 * count) {
        std::abort();
    }
    return 0;
}
