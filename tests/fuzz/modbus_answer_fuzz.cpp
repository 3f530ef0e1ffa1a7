// Answers of a Modbus RTU meter: any bytes are either refused or decoded into exactly the
// registers the frame carries, and only from a frame with the right address, function, byte
// count and CRC. Input: count selector, function selector, then the received bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/energymeter/rs485/energymeter_rs485_base.h"
#include "log/logger.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
    using namespace stl::driver::energymeter;
    static bool const quiet = [] {
        logging::setLevel(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    if (size < 2) {
        return 0;
    }
    uint16_t const count = static_cast<uint16_t>(1 + data[0] % modbus::kMaxRegisters);
    ModbusFunctionE const function = (data[1] & 1) != 0 ? ModbusFunctionE::ReadInputRegisters
                                                        : ModbusFunctionE::ReadHoldingRegisters;
    unsigned char answer[modbus::kAnswerBufferSize] = {};
    std::size_t const received = size - 2 < sizeof answer ? size - 2 : sizeof answer;
    for (std::size_t i = 0; i < received; ++i) {
        answer[i] = data[2 + i];
    }
    uint16_t regs[modbus::kMaxRegisters + 1];
    for (uint16_t& r : regs) {
        r = 0xA5A5;
    }
    stl::ErrorE const result = modbus::decodeReadAnswer(answer, received, 0x01, function, count, regs);
    if (result != stl::ErrorE::Ok) {
        for (uint16_t r : regs) {
            if (r != 0xA5A5) {
                std::abort(); // a refused answer touched the output
            }
        }
        return 0;
    }
    std::size_t const frame = 2u * count + 5u;
    if (received < frame || answer[0] != 0x01 || answer[1] != static_cast<uint8_t>(function) || answer[2] != 2 * count) {
        std::abort();
    }
    uint16_t const crc = modbusRtuCrc16(answer, frame - 2);
    if (answer[frame - 2] != (crc & 0xFF) || answer[frame - 1] != (crc >> 8)) {
        std::abort();
    }
    for (uint16_t i = 0; i < count; ++i) {
        if (regs[i] != ((answer[3 + 2 * i] << 8) | answer[4 + 2 * i])) {
            std::abort();
        }
    }
    if (regs[count] != 0xA5A5) {
        std::abort(); // written past the count
    }
    return 0;
}
