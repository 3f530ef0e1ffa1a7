// Fuzz target of the discovery listener's checks and payload reader: any datagram (as received,
// at most 4096 bytes) is checked and, when it passes, read without a throw or crash; the text of
// any datagram, packed by the sender's encoder, passes the checks.
//
// Input: the datagram.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/coordination/discovery/discovery_packet.h"

using namespace qelt::coordination::discovery;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size > kMaxDatagramBytes) {
        size = kMaxDatagramBytes; // the listener's receive buffer cuts longer datagrams
    }
    PacketCheck const check = checkPacket(data, size);
    if (check.result == PacketCheckE::Ok) {
        if (kMinPacketBytes + check.length > size) {
            std::abort();
        }
        PacketFields fields;
        std::string error;
        readPacketFields(reinterpret_cast<char const*>(data + kHeadBytes), check.length, fields, error);
    }
    std::vector<uint8_t> const packed = encodePacket(std::string(reinterpret_cast<char const*>(data), size));
    if (checkPacket(packed.data(), packed.size()).result != PacketCheckE::Ok || packed.size() != size + kMinPacketBytes) {
        std::abort();
    }
    return 0;
}
