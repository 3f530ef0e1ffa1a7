// Pages of the charging history and the card list read side by side on their own connections while
// the station writes: every read succeeds, a reader never sees the history shrink, and the last page
// read after the writes holds every one of them.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qelt/cp/cp_enums.h"
#include "station_database_fixture.h"

namespace {

using qelt::HistoryRecord;
using qelt::rfid::RFIDCardData;
using stl::ErrorE;

class PageReadConcurrency : public qelt::test::StationDatabaseTest {};

TEST_F(PageReadConcurrency, ReadersBesideTheWriter)
{
    constexpr int kReaders = 6; // more than there are read connections: some wait for one
    constexpr int kSessions = 60;
    constexpr int kCards = 30;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};
    std::atomic<int> shrunk{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            std::size_t seen = 0;
            do {
                if (r % 2 == 0) {
                    std::vector<HistoryRecord> page;
                    if (db().getChargingHistoryPage(0, 1000, page) != ErrorE::Ok) {
                        ++failures;
                    }
                    shrunk += page.size() < seen ? 1 : 0;
                    seen = page.size();
                } else {
                    std::vector<RFIDCardData> cards;
                    if (db().getRFIDCardList(cards, 0, 1000) != ErrorE::Ok) {
                        ++failures;
                    }
                    shrunk += cards.size() < seen ? 1 : 0;
                    seen = cards.size();
                }
            } while (writing.load());
        });
    }
    for (int i = 0; i < kSessions; ++i) {
        unsigned long id = 0;
        ASSERT_EQ(db().writeChargingStart("04A1B2C3", "", 0.0f, "1", qelt::cp::common::AuthorizedByE::RFID, id, 1, {}),
                  ErrorE::Ok);
        if (i < kCards) {
            RFIDCardData card;
            card.uid.set(stl::String(("CARD" + std::to_string(i)).c_str()));
            qelt::cp::InternalId newId;
            ASSERT_EQ(db().addRFIDCard(card, newId), ErrorE::Ok);
        }
    }
    writing = false;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(shrunk.load(), 0);
    std::vector<HistoryRecord> page;
    ASSERT_EQ(db().getChargingHistoryPage(0, 1000, page), ErrorE::Ok);
    EXPECT_EQ(page.size(), static_cast<std::size_t>(kSessions));
    std::vector<RFIDCardData> cards;
    ASSERT_EQ(db().getRFIDCardList(cards, 0, 1000), ErrorE::Ok);
    EXPECT_EQ(cards.size(), static_cast<std::size_t>(kCards));
}

} // namespace
