// The card list behind the RFID manager (limit, duplicates, deletion with its marker, search over the
// whole list) and card learning with its 20 s window.

#include <chrono>
#include <thread>

#include "qelt/qelt_device.h"
#include "rfid_manager_fixture.h"
#include "support/thread_wakeups.h"

namespace {

using qelt::cp::InternalId;
using qelt::rfid::RFIDCardData;
using qelt::rfid::RFIDCardLoadStatusE;
using qelt::rfid::RFIDEventTypeE;
using qelt::test::ScratchStation;
using nlohmann::json;

class RFIDCardListTest : public qelt::test::RFIDStation {
protected:
    // Waits (real time, at most 2 s) for the worker to leave the status.
    static RFIDCardLoadStatusE statusAfterWorker(RFIDCardLoadStatusE from)
    {
        for (int i = 0; i < 200; ++i) {
            RFIDCardLoadStatusE const now = manager().cardLoadStatus().status;
            if (now != from) {
                return now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return manager().cardLoadStatus().status;
    }
};

// The list holds at most 65535 cards: the 65535th is added, the 65536th refused with both numbers
// in the log.
TEST_F(RFIDCardListTest, CardLimit)
{
    fillTable(65534);
    restart();
    EXPECT_EQ(addCard({"04000001"}), stl::ErrorE::Ok);
    qelt::test::LogCapture log;
    EXPECT_EQ(addCard({"04000002"}), stl::ErrorE::MaximumItemCountReached);
    EXPECT_TRUE(log.has("max count reached: 65535/65535"));
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM rfid_cards")[0][0], "65535");
}

// Adding a card: a new sync version, the added event on the manager's source only; the same UID a
// second time is refused and leaves one row.
TEST_F(RFIDCardListTest, AddAndDuplicate)
{
    EXPECT_EQ(addCard({"04ADD001"}, "Alice"), stl::ErrorE::Ok);
    auto const seen = drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, RFIDEventTypeE::CardAdded);
    EXPECT_TRUE(drainWs().empty());
    RFIDCardData stored;
    ASSERT_EQ(manager().cardGetByUID(stl::String("04ADD001"), stored), stl::ErrorE::Ok);
    EXPECT_EQ(stored.name.get(), "Alice");
    EXPECT_GT(stored.sync_version.get(), 0u);

    EXPECT_EQ(addCard({"04ADD001"}, "Bob"), stl::ErrorE::ItemAlreadyExists);
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM rfid_cards WHERE uid = '04ADD001'")[0][0], "1");
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(manager().cardGetByUID(stl::String("04ADD999"), stored), stl::ErrorE::NotFound);
}

// Deleting a card records its deletion for the cloud and emits the deleted event; an absent UID
// answers NotFound and changes nothing; the count never goes below zero.
TEST_F(RFIDCardListTest, Delete)
{
    ASSERT_EQ(addCard({"04DE1001"}), stl::ErrorE::Ok);
    RFIDCardData stored;
    ASSERT_EQ(manager().cardGetByUID(stl::String("04DE1001"), stored), stl::ErrorE::Ok);
    drain();
    size_t const markers = qelt::DeviceManager::instance().rfidCardTombstones().list.size();

    EXPECT_EQ(manager().cardDelete(stl::String("04DE1001")), stl::ErrorE::Ok);
    auto const list = qelt::DeviceManager::instance().rfidCardTombstones().list;
    ASSERT_EQ(list.size(), markers + 1);
    EXPECT_EQ(list.back().internal_id, stored.internal_id.get());
    auto const seen = drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, RFIDEventTypeE::CardDeleted);

    EXPECT_EQ(manager().cardDelete(stl::String("04DE1001")), stl::ErrorE::NotFound);
    EXPECT_EQ(qelt::DeviceManager::instance().rfidCardTombstones().list.size(), markers + 1);
    EXPECT_TRUE(drain().empty());

    // A card the manager did not count (written behind its back) still goes, with the warning.
    fillTable(1);
    qelt::test::LogCapture log;
    EXPECT_EQ(manager().cardDelete(stl::String("B0000001")), stl::ErrorE::Ok);
    EXPECT_TRUE(log.has("RFID card count is already zero"));
}

// The search folds ASCII case, stops at the limit (a limit of 0 gives one card) and reaches cards
// beyond the first 1024 of the list.
TEST_F(RFIDCardListTest, SearchByName)
{
    fillTable(1500, "fleet");
    ASSERT_EQ(addCard({"04SEA001"}, "Night Shift VAN"), stl::ErrorE::Ok);
    ASSERT_EQ(addCard({"04SEA002"}, "day van"), stl::ErrorE::Ok);

    struct Case {
        char const* text;
        uint64_t limit;
        std::vector<std::string> uids;
    };
    Case const cases[] = {
        {"VAN", 10, {"04SEA001", "04SEA002"}},
        {"van", 1, {"04SEA001"}},
        {"van", 0, {"04SEA001"}},
        {"shift", 10, {"04SEA001"}},
        {"truck", 10, {}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<RFIDCardData> out;
        ASSERT_EQ(manager().cardSearchByName(stl::String(c.text), c.limit, out), stl::ErrorE::Ok);
        std::vector<std::string> uids;
        for (RFIDCardData const& card : out) {
            uids.emplace_back(card.uid.get().c_str());
        }
        EXPECT_EQ(uids, c.uids);
    }
    std::vector<RFIDCardData> all;
    ASSERT_EQ(manager().cardSearchByName(stl::String(""), 100000, all), stl::ErrorE::Ok);
    EXPECT_EQ(all.size(), 1502u);
}

// Learning keeps the next card tapped (no authorization, no event); stopping afterwards changes
// nothing; the UID is shown only while the status is successful.
TEST_F(RFIDCardListTest, LearningTakesTheNextCard)
{
    ASSERT_EQ(addCard({"04LEARN1"}), stl::ErrorE::Ok);
    drain();
    manager().cardLoadStart();
    EXPECT_EQ(manager().cardLoadStatus().serialize(),
              (json{{"status", "in_progress"}, {"uid", ""}, {"remaining_time_sec", 20}}));
    clock.advanceMonotonic(stl::time::Sec(15));
    ASSERT_TRUE(tap("V:E004LEARN"));
    EXPECT_EQ(manager().cardLoadStatus().serialize(),
              (json{{"status", "successful"}, {"uid", "E004LEARN"}, {"remaining_time_sec", 0}}));
    EXPECT_TRUE(drain().empty());

    qelt::test::LogCapture log;
    manager().cardLoadStop();
    EXPECT_TRUE(log.has("RFID card adding is not in progress"));
    EXPECT_EQ(manager().cardLoadStatus().status, RFIDCardLoadStatusE::Successful);

    // A new start hides the UID until the next card.
    manager().cardLoadStart();
    EXPECT_EQ(manager().cardLoadStatus().serialize()["uid"], "");
    manager().cardLoadStop();
    EXPECT_EQ(manager().cardLoadStatus().status, RFIDCardLoadStatusE::Canceled);
}

// Without a card, learning ends by itself 20 s after its (re)start, within a pass of the worker.
TEST_F(RFIDCardListTest, LearningTimesOut)
{
    manager().cardLoadStart();
    clock.advance(stl::time::Millis(15000));
    manager().cardLoadStart(); // restart: a fresh 20 s
    clock.advance(stl::time::Millis(19900));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(manager().cardLoadStatus().status, RFIDCardLoadStatusE::InProgress);
    clock.advance(stl::time::Millis(100));
    EXPECT_EQ(statusAfterWorker(RFIDCardLoadStatusE::InProgress), RFIDCardLoadStatusE::Timeout);
}

// The learning window is the only thing the manager's worker times: without one it sleeps instead
// of making a pass every 100 ms (about 10 a second). The worker is the thread that ends
// with the manager's stop.
TEST_F(RFIDCardListTest, WorkerSleepsWithoutALearningWindow)
{
    auto const counted = qelt::test::wakeupsOfEachThread(std::chrono::milliseconds(1000));
    auto const before = qelt::test::threadIds();
    manager().stop();
    std::set<pid_t> ended;
    for (pid_t tid : before) {
        if (qelt::test::threadIds().count(tid) == 0) {
            ended.insert(tid);
        }
    }
    ASSERT_EQ(ended.size(), 1u);
    ASSERT_EQ(counted.count(*ended.begin()), 1u);
    EXPECT_LE(counted.at(*ended.begin()), 2);
}

// With DESFire handling on, a DESFire card is not learned: it goes to the cloud and learning waits on.
TEST_F(RFIDCardListTest, DesfireCardIsNotLearned)
{
    setDesfire(true);
    manager().cardLoadStart();
    ASSERT_TRUE(tap("DF:04DF0001"));
    EXPECT_EQ(manager().cardLoadStatus().status, RFIDCardLoadStatusE::InProgress);
    qelt::rfid::RFIDManager::PendingVerification entry;
    ASSERT_TRUE(manager().getPendingServerVerification(entry));
    EXPECT_EQ(entry.uid, "04DF0001");
}

} // namespace
