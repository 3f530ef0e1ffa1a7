// Fuzz target of the Netronix read-card answer decoder. Input: the reader's address byte, then the
// answer. Only a 13-byte answer with a good CRC, the right address, size, command and status may
// give a card, and its UID text is 1 to 10 upper-case hex digits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "drivers/rfid/netronix_packet.h"
#include "log/logger.h"

namespace netronix = stl::driver::rfid::netronix;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t const address = data[0];
    netronix::ReadCardAnswer const answer = netronix::decodeReadCardAnswer(address, data + 1, size - 1);
    if (answer.kind == netronix::ReadCardAnswer::KindE::Card) {
        uint8_t const* bytes = data + 1;
        if (size - 1 != netronix::kCardAnswerSize || bytes[0] != address || bytes[1] != netronix::kCardAnswerSize ||
            bytes[2] != netronix::kReadCardAnswerCommand || bytes[10] != netronix::kStatusSuccess ||
            netronix::calcCRC(bytes, 11) != ((bytes[11] << 8) | bytes[12])) {
            std::abort();
        }
        std::size_t const length = answer.uid.length();
        if (length < 1 || length > 10) {
            std::abort();
        }
        for (std::size_t i = 0; i < length; ++i) {
            char const c = answer.uid.c_str()[i];
            if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
                std::abort();
            }
        }
    } else if (!answer.uid.empty()) {
        std::abort();
    }
    return 0;
}
