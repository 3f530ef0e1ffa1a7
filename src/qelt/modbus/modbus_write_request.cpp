#include "qelt/modbus/modbus_write_request.h"

#include <modbus.h>

#include "qelt/modbus/modbus_registers.h"

namespace qelt::modbus {

namespace {

uint16_t word(uint8_t const* bytes)
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Whether `count` registers from `first` lie inside the map.
bool insideMap(uint32_t first, uint32_t count)
{
    return first + count <= kRegisterCount;
}

} // namespace

int mbapFrameLength(uint8_t const* bytes, int available)
{
    if (available < kMbapHeaderLength) {
        return 0;
    }
    uint16_t const protocol = word(bytes + 2);
    // the length field counts the unit id and the PDU, which holds at least its function code
    int const following = word(bytes + 4);
    if (protocol != 0 || following < 2 || following > kMaxTcpFrameLength - 6) {
        return -1;
    }
    return 6 + following;
}

uint8_t refusedRequestException(uint8_t const* frame, int length, int header)
{
    int const pduLength = length - header;
    if (pduLength < 1) {
        return kExceptionIllegalDataValue;
    }
    uint8_t const* pdu = frame + header;
    switch (pdu[0]) {
    case MODBUS_FC_READ_HOLDING_REGISTERS:
    case MODBUS_FC_READ_INPUT_REGISTERS: {
        if (pduLength != 5) {
            return kExceptionIllegalDataValue;
        }
        uint32_t const count = word(pdu + 3);
        if (count < 1 || count > MODBUS_MAX_READ_REGISTERS) {
            return kExceptionIllegalDataValue;
        }
        return insideMap(word(pdu + 1), count) ? 0 : kExceptionIllegalDataAddress;
    }
    case MODBUS_FC_WRITE_SINGLE_REGISTER:
        if (pduLength != 5) {
            return kExceptionIllegalDataValue;
        }
        return insideMap(word(pdu + 1), 1) ? 0 : kExceptionIllegalDataAddress;
    case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
        if (pduLength < 6) {
            return kExceptionIllegalDataValue;
        }
        uint32_t const count = word(pdu + 3);
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || pdu[5] != count * 2 ||
            pduLength != 6 + static_cast<int>(count) * 2) {
            return kExceptionIllegalDataValue;
        }
        return insideMap(word(pdu + 1), count) ? 0 : kExceptionIllegalDataAddress;
    }
    case MODBUS_FC_WRITE_AND_READ_REGISTERS: {
        if (pduLength < 10) {
            return kExceptionIllegalDataValue;
        }
        uint32_t const readCount = word(pdu + 3);
        uint32_t const writeCount = word(pdu + 7);
        if (readCount < 1 || readCount > MODBUS_MAX_WR_READ_REGISTERS || writeCount < 1 ||
            writeCount > MODBUS_MAX_WR_WRITE_REGISTERS || pdu[9] != writeCount * 2 ||
            pduLength != 10 + static_cast<int>(writeCount) * 2) {
            return kExceptionIllegalDataValue;
        }
        return insideMap(word(pdu + 1), readCount) && insideMap(word(pdu + 5), writeCount)
                   ? 0
                   : kExceptionIllegalDataAddress;
    }
    case MODBUS_FC_READ_COILS:
    case MODBUS_FC_READ_DISCRETE_INPUTS:
    case MODBUS_FC_WRITE_SINGLE_COIL:
    case MODBUS_FC_WRITE_MULTIPLE_COILS:
        // the map has no coils and no discrete inputs: every address lies outside it
        return kExceptionIllegalDataAddress;
    default:
        // no mask write (22), no diagnostics, no device identification
        return kExceptionIllegalFunction;
    }
}

void exceptionReply(uint8_t const* frame, uint8_t code, uint8_t (&reply)[kExceptionReplyLength])
{
    reply[0] = frame[0]; // transaction id
    reply[1] = frame[1];
    reply[2] = 0; // protocol
    reply[3] = 0;
    reply[4] = 0; // unit id, function and code follow
    reply[5] = 3;
    reply[6] = frame[6]; // unit id
    reply[7] = static_cast<uint8_t>(frame[kMbapHeaderLength] | 0x80);
    reply[8] = code;
}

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
