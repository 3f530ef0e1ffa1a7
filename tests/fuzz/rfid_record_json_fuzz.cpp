// Fuzz target of the RFID record readers (a card, a card edit, a reader, the "rfid" section): any
// JSON text must be read without a throw or crash, and what a reader accepted must write out and
// read back cleanly.
//
// Input: one selector byte (low 2 bits: which record), then the JSON text (at most 64 KiB).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "qelt/rfid/rfid_config.h"

namespace {

constexpr std::size_t kMaxInput = 64 * 1024;
constexpr int kMaxDepth = 64;

template <typename Record>
void roundTrip(nlohmann::json const& document)
{
    Record record;
    if (record.deserialize(document) != stl::ErrorE::Ok) {
        return;
    }
    std::string const text = record.serialize().dump();
    Record again;
    if (again.deserialize(nlohmann::json::parse(text)) != stl::ErrorE::Ok || again.serialize().dump() != text) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    logging::setLevel(logging::LvlE::None);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1 || size > kMaxInput) {
        return 0;
    }
    bool tooDeep = false;
    nlohmann::json const document = nlohmann::json::parse(
        data + 1, data + size,
        [&tooDeep](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxDepth) {
                tooDeep = true;
            }
            return !tooDeep;
        },
        false);
    if (tooDeep || document.is_discarded()) {
        return 0;
    }
    switch (data[0] & 3) {
    case 0:
        roundTrip<qelt::rfid::RFIDCardData>(document);
        break;
    case 1: {
        qelt::rfid::RFIDCardConfig edit;
        edit.deserialize(document);
        break;
    }
    case 2:
        roundTrip<qelt::rfid::RFIDConfig>(document);
        break;
    default:
        roundTrip<qelt::rfid::RFIDManagerConfig>(document);
        break;
    }
    return 0;
}
