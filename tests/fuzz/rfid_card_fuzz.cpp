// Fuzz target of the RFID card readers: the card JSON of the HTTP and cloud handlers, the edit JSON,
// and a row of "rfid_cards" as any file may hold it.
//
// Input: one mode byte, then the rest. Mode 0: a card document; 1: an edit document; otherwise one
// row, its column values one per line in the table's order.
//
// Properties: a card that reads writes JSON that reads back to the same JSON (once its counters are
// cut to the 32 bits the JSON carries); a refused document changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/qelt_database.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "support/fuzz_support.h"

namespace {

qelt::fuzz::RowPlanter* g_planter = nullptr;

// The card JSON carries the counters as 32-bit values (a row may hold more): after one pass through
// the JSON, what a card writes reads back as it is.
void roundTrip(qelt::rfid::RFIDCardData const& card)
{
    qelt::rfid::RFIDCardData first;
    if (first.deserialize(card.serialize()) != stl::ErrorE::Ok) {
        std::abort();
    }
    nlohmann::json const written = first.serialize();
    qelt::rfid::RFIDCardData again;
    if (again.deserialize(written) != stl::ErrorE::Ok) {
        std::abort();
    }
    qelt::fuzz::requireEqual(written, again.serialize(), "card written and read back");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qelt::fuzz::quietLogs();
    qelt::fuzz::scratchDir(argc, argv);
    qelt::fuzz::openStationDatabase();
    g_planter = new qelt::fuzz::RowPlanter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    uint8_t const mode = data[0];
    if (mode <= 1) {
        nlohmann::json const document = nlohmann::json::parse(data + 1, data + size, nullptr, false);
        if (document.is_discarded()) {
            return 0;
        }
        if (mode == 0) {
            qelt::rfid::RFIDCardData card;
            nlohmann::json const before = card.serialize();
            if (card.deserialize(document) != stl::ErrorE::Ok) {
                if (card.serialize() != before) {
                    std::abort();
                }
                return 0;
            }
            roundTrip(card);
        } else {
            qelt::rfid::RFIDCardConfig config;
            config.deserialize(document);
        }
        return 0;
    }

    g_planter->replaceRow("rfid_cards", qelt::fuzz::splitLines(data + 1, size - 1));
    std::vector<qelt::rfid::RFIDCardData> cards;
    qelt::QELTDatabase& database = qelt::QELTDatabase::instance();
    database.getRFIDCardList(cards, 0, 10);
    database.getRFIDCardListUpdate(10, cards);
    for (qelt::rfid::RFIDCardData const& card : cards) {
        roundTrip(card);
        bool valid = false;
        bool exists = false;
        database.validateRFIDCard(card.uid.get(), valid, exists);
    }
    return 0;
}
