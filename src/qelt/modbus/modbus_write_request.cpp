#include "qelt/modbus/modbus_write_request.h"

#include <modbus.h>

#include "qelt/modbus/modbus_registers.h"

namespace qelt::modbus {

namespace {

uint16_t word(uint8_t const* bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

} // namespace

bool writtenRegisterRange(uint8_t const* frame, int length, int header, uint16_t& address, uint16_t& count)
{
    if (length < header + 5) {
        return false;
    }
    uint8_t const* pdu = frame + header;
    uint32_t first = 0;
    uint32_t n = 0;
    switch (pdu[0]) {
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        first = word(pdu + 1);
        n = 1;
        break;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
        if (length < header + 6) {
            return false;
        }
        first = word(pdu + 1);
        n = word(pdu + 3);
        if (n < 1 || n > MODBUS_MAX_WRITE_REGISTERS || pdu[5] != n * 2 || length < header + 6 + static_cast<int>(n) * 2) {
            return false;
        }
        break;
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        if (length < header + 10) {
            return false;
        }
        uint32_t const readFirst = word(pdu + 1);
        uint32_t const readCount = word(pdu + 3);
        first = word(pdu + 5);
        n = word(pdu + 7);
        if (n < 1 || n > MODBUS_MAX_WR_WRITE_REGISTERS || readCount < 1 || readCount > MODBUS_MAX_WR_READ_REGISTERS ||
            pdu[9] != n * 2 || readFirst + readCount > kRegisterCount ||
            length < header + 10 + static_cast<int>(n) * 2) {
            return false;
        }
        break;
    }
    default:
        return false;
    }
    if (first + n > kRegisterCount) {
        return false;
    }
    address = static_cast<uint16_t>(first);
    count = static_cast<uint16_t>(n);
    return true;
}

} // namespace qelt::modbus
