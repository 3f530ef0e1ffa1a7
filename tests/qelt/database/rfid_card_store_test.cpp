// The card list on a real database file: what each operation writes, how rows read back, which cards
// may charge, and what the callers get when the database is not open or a statement fails.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "log/logger.h"

#include "qelt/cp/internal_id.h"
#include "station_database_fixture.h"
#include "support/test_clock.h"

namespace {

using qelt::cp::InternalId;
using qelt::rfid::RFIDCardConfig;
using qelt::rfid::RFIDCardData;
using stl::ErrorE;

// The test clock's wall clock as the store reads it [UTC ms].
constexpr int64_t kNowMs = qelt::test::TestClock::kDefaultUtcSec * 1000;

RFIDCardData makeCard(char const* uid, char const* name)
{
    RFIDCardData card;
    card.uid.set(stl::String(uid));
    card.name.set(stl::String(name));
    card.added_at.set(1700000000000);
    card.last_use_at.set(1700000500000);
    card.expire_at.set(1800000000000);
    card.last_session_energy.set(7400);
    card.overall_energy.set(123456);
    card.expires.set(true);
    card.active.set(true);
    card.sync_version.set(42);
    card.card_technology.set(stl::String("desfire"));
    card.desfire_version.set(stl::String("EV2"));
    return card;
}

bool isReserved(uint32_t id)
{
    stl::LockGuard<stl::Mutex> lock(InternalId::registryMutex());
    return InternalId::registry().count(id) != 0;
}

class RFIDCardStoreTest : public qelt::test::StationDatabaseTest {
protected:
    // A card row as older firmware or a hand edit may leave it; every value is SQL text as given.
    void rawCard(std::string const& uid, std::string const& uuid, std::string const& expires = "0",
                 std::string const& expireAt = "0", std::string const& suspended = "0",
                 std::string const& name = "''", std::string const& updated = "1")
    {
        outside("INSERT INTO rfid_cards (uid, name, added_at, expire_at, expires, suspended, updated, uuid) VALUES ('" +
                uid + "', " + name + ", 1, " + expireAt + ", " + expires + ", " + suspended + ", " + updated + ", " +
                uuid + ");");
    }

    std::string column(char const* name, std::string const& uid)
    {
        return peer().value(std::string("SELECT ") + name + " FROM rfid_cards WHERE uid = '" + uid + "';");
    }
};

// An added card gets a newly drawn internal id (not the record's own) as its uuid; the 14 stored values
// are the card's, with suspended as the inverse of active and the updated mark set.
TEST_F(RFIDCardStoreTest, AddStoresTheCardUnderANewInternalId)
{
    RFIDCardData card = makeCard("04A1B2C3", "Anna's card");
    card.internal_id.set(InternalId(777));
    card.active.set(false);
    InternalId newId;
    ASSERT_EQ(db().addRFIDCard(card, newId), ErrorE::Ok);

    EXPECT_TRUE(newId.isValid());
    EXPECT_NE(newId, InternalId(777));
    auto const rows = peer().rows(
        "SELECT uid, name, added_at, expire_at, last_use_at, last_session_energy, overall_energy, expires, "
        "suspended, updated, uuid, sync_version, card_technology, desfire_version FROM rfid_cards;");
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> const expected = {"04A1B2C3",      "Anna's card", "1700000000000", "1800000000000",
                                               "1700000500000", "7400",        "123456",        "1",
                                               "1",             "1",           std::to_string(newId.value()),
                                               "42",            "desfire",     "EV2"};
    EXPECT_EQ(rows[0], expected);
}

// A card reads back with the values it was stored with; the inactive card comes back inactive.
TEST_F(RFIDCardStoreTest, CardReadsBackAsStored)
{
    RFIDCardData card = makeCard("04A1B2C3", "Anna");
    card.active.set(false);
    InternalId newId;
    ASSERT_EQ(db().addRFIDCard(card, newId), ErrorE::Ok);

    RFIDCardData read;
    ASSERT_EQ(db().getRFIDCardByUID(stl::String("04A1B2C3"), read), ErrorE::Ok);
    EXPECT_EQ(read.internal_id.get(), newId);
    EXPECT_TRUE(read.internal_id.isChanged());
    EXPECT_EQ(read.uid.get(), "04A1B2C3");
    EXPECT_EQ(read.name.get(), "Anna");
    EXPECT_EQ(read.added_at.get(), 1700000000000);
    EXPECT_EQ(read.expire_at.get(), 1800000000000);
    EXPECT_EQ(read.last_use_at.get(), 1700000500000);
    EXPECT_EQ(read.last_session_energy.get(), 7400u);
    EXPECT_EQ(read.overall_energy.get(), 123456u);
    EXPECT_TRUE(read.expires.get());
    EXPECT_FALSE(read.active.get());
    EXPECT_TRUE(read.updated.get());
    EXPECT_EQ(read.sync_version.get(), 42u);
    EXPECT_EQ(read.card_technology.get(), "desfire");
    EXPECT_EQ(read.desfire_version.get(), "EV2");
}

struct ValidationCase {
    char const* rule;
    char const* expires;
    std::string expireAt;
    char const* suspended;
    bool valid;
};

// A known card may charge unless it is suspended or expired; it is expired only when the expiry applies
// (expires set), is set (expire_at not 0) and is not later than the clock. A suspended value that does
// not read as a number locks the card.
TEST_F(RFIDCardStoreTest, ValidationOverExpiryAndSuspension)
{
    qelt::test::TestClock clock;
    std::string const now = std::to_string(kNowMs);
    ValidationCase const cases[] = {
        {"no expiry, active", "0", "0", "0", true},
        {"expiry time ignored without the expires flag", "0", std::to_string(kNowMs - 86400000), "0", true},
        {"expires without an expiry time", "1", "0", "0", true},
        {"expiry one millisecond ahead", "1", std::to_string(kNowMs + 1), "0", true},
        {"expiry at the clock reading", "1", now, "0", false},
        {"expiry one millisecond ago", "1", std::to_string(kNowMs - 1), "0", false},
        {"suspended, not expired", "1", std::to_string(kNowMs + 3600000), "1", false},
        {"suspended without expiry", "0", "0", "1", false},
        {"suspended and expired", "1", now, "1", false},
        {"suspended as any non-zero number", "0", "0", "7", false},
        {"suspended value not a number", "0", "0", "'yes'", false},
        {"suspended value empty", "0", "0", "''", false},
        {"suspended value NULL", "0", "0", "NULL", false},
        {"expires value not a number", "'x'", now, "0", false},
        {"expires value not a number, no expiry time", "'x'", "0", "0", false},
        {"expires value NULL", "NULL", "0", "0", false},
        {"expiry time not a number", "1", "'soon'", "0", false},
        {"expiry time NULL", "1", "NULL", "0", false},
        {"unreadable expiry time ignored without the expires flag", "0", "'soon'", "0", true},
    };
    int n = 0;
    for (ValidationCase const& c : cases) {
        std::string const uid = "CARD" + std::to_string(n++);
        rawCard(uid, "'" + std::to_string(1000 + n) + "'", c.expires, c.expireAt, c.suspended);
        bool valid = !c.valid;
        bool exists = false;
        ASSERT_EQ(db().validateRFIDCard(stl::String(uid.c_str()), valid, exists), ErrorE::Ok) << c.rule;
        EXPECT_TRUE(exists) << c.rule;
        EXPECT_EQ(valid, c.valid) << c.rule;
    }
}

// A card refused for an unreadable expiry leaves one warning line that names it by its masked UID.
TEST_F(RFIDCardStoreTest, UnreadableExpiryIsOneWarning)
{
    rawCard("04A1B2C3D4", "'77'", "'yes'", "'tomorrow'");
    qelt::test::LogCapture log;
    bool valid = true;
    bool exists = false;
    ASSERT_EQ(db().validateRFIDCard(stl::String("04A1B2C3D4"), valid, exists), ErrorE::Ok);
    EXPECT_FALSE(valid);
    EXPECT_EQ(log.count("warning "), 1u) << log.text();
    EXPECT_TRUE(log.has("warning [Database] RFID card [04***D4] has an unreadable expiry")) << log.text();
}

// The clock moving past the expiry time turns a valid card into an expired one.
TEST_F(RFIDCardStoreTest, CardExpiresWhenTheClockPassesItsExpiryTime)
{
    qelt::test::TestClock clock;
    rawCard("04A1B2C3", "'100'", "1", std::to_string(kNowMs + 2000));
    bool valid = false;
    bool exists = false;
    ASSERT_EQ(db().validateRFIDCard(stl::String("04A1B2C3"), valid, exists), ErrorE::Ok);
    EXPECT_TRUE(valid);
    clock.advance(stl::time::Sec(2));
    ASSERT_EQ(db().validateRFIDCard(stl::String("04A1B2C3"), valid, exists), ErrorE::Ok);
    EXPECT_TRUE(exists);
    EXPECT_FALSE(valid);
}

// An unknown UID is no failure of the check (Ok, neither existing nor valid) but is NotFound for the
// look-up, which leaves the caller's record as it was.
TEST_F(RFIDCardStoreTest, UnknownUid)
{
    qelt::test::LogCapture log;
    bool valid = true;
    bool exists = true;
    EXPECT_EQ(db().validateRFIDCard(stl::String("DEADBEEF"), valid, exists), ErrorE::Ok);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(log.has("debug [Database] No matching RFID card found for UID [DE***EF]"));

    RFIDCardData card = makeCard("KEEP", "unchanged");
    EXPECT_EQ(db().getRFIDCardByUID(stl::String("DEADBEEF"), card), ErrorE::NotFound);
    EXPECT_EQ(card.name.get(), "unchanged");
    EXPECT_TRUE(log.has("debug [Database] No data [0]"));
}

// The active flag reads as the inverse of suspended; a suspended value that does not read as a number
// makes the card inactive, like the check does.
TEST_F(RFIDCardStoreTest, ActiveFlagFromSuspended)
{
    struct {
        char const* suspended;
        bool active;
    } const cases[] = {{"0", true}, {"1", false}, {"'abc'", false}, {"NULL", false}};
    int n = 0;
    for (auto const& c : cases) {
        std::string const uid = "UID" + std::to_string(n++);
        rawCard(uid, "'" + std::to_string(500 + n) + "'", "0", "0", c.suspended);
        RFIDCardData card;
        ASSERT_EQ(db().getRFIDCardByUID(stl::String(uid.c_str()), card), ErrorE::Ok) << c.suspended;
        EXPECT_EQ(card.active.get(), c.active) << c.suspended;
    }
}

// An edit writes name, expiry, expires, suspended, sync version and the updated mark of every card with
// that UID and nothing else; an edit of an unknown UID succeeds and changes nothing.
TEST_F(RFIDCardStoreTest, EditChangesTheEditablePart)
{
    InternalId id;
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "old"), id), ErrorE::Ok);
    outside("UPDATE rfid_cards SET updated = 0;");

    RFIDCardConfig config;
    config.name.set(stl::String("new 'name'"));
    config.expire_at.set(1900000000000);
    config.expires.set(false);
    config.active.set(false);
    config.sync_version.set(99);
    qelt::test::LogCapture log;
    ASSERT_EQ(db().editRFIDCard(stl::String("04A1B2C3"), config), ErrorE::Ok);

    auto const rows = peer().rows("SELECT name, expire_at, expires, suspended, updated, sync_version, last_use_at, "
                                  "overall_energy, uuid FROM rfid_cards;");
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> const expected = {"new 'name'",    "1900000000000", "0", "1", "1", "99",
                                               "1700000500000", "123456",        std::to_string(id.value())};
    EXPECT_EQ(rows[0], expected);
    EXPECT_TRUE(log.has("info [Database] Edited RFID card [04***C3]"));

    EXPECT_EQ(db().editRFIDCard(stl::String("FFFFFFFF"), config), ErrorE::Ok);
    EXPECT_TRUE(log.has("info [Database] Edited RFID card [FF***FF]"));
    EXPECT_EQ(peer().value("SELECT count(*) FROM rfid_cards;"), "1");
}

// The usage update finds the card by its internal id and writes last use and both energy counters and
// the updated mark; the sync version stays.
TEST_F(RFIDCardStoreTest, UsageUpdateByInternalId)
{
    InternalId id;
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "card"), id), ErrorE::Ok);
    InternalId other;
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C4", "other"), other), ErrorE::Ok);
    outside("UPDATE rfid_cards SET updated = 0;");

    RFIDCardData card = makeCard("04A1B2C3", "card");
    card.internal_id.set(id);
    card.last_use_at.set(1750000000000);
    card.last_session_energy.set(11000);
    card.overall_energy.set(134456);
    card.sync_version.set(1000);
    ASSERT_EQ(db().updateRFIDCard(card), ErrorE::Ok);

    EXPECT_EQ(column("last_use_at", "04A1B2C3"), "1750000000000");
    EXPECT_EQ(column("last_session_energy", "04A1B2C3"), "11000");
    EXPECT_EQ(column("overall_energy", "04A1B2C3"), "134456");
    EXPECT_EQ(column("updated", "04A1B2C3"), "1");
    EXPECT_EQ(column("sync_version", "04A1B2C3"), "42");
    EXPECT_EQ(column("overall_energy", "04A1B2C4"), "123456");
    EXPECT_EQ(column("updated", "04A1B2C4"), "0");
}

// A delete removes every card with that UID (the column is not unique) and no other.
TEST_F(RFIDCardStoreTest, DeleteByUid)
{
    InternalId id;
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "one"), id), ErrorE::Ok);
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "twin"), id), ErrorE::Ok);
    ASSERT_EQ(db().addRFIDCard(makeCard("11223344", "keep"), id), ErrorE::Ok);
    qelt::test::LogCapture log;
    ASSERT_EQ(db().deleteRFIDCard(stl::String("04A1B2C3")), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT group_concat(uid) FROM rfid_cards;"), "11223344");
    EXPECT_TRUE(log.has("info [Database] Deleted RFID card [04***C3]"));
}

// UIDs and names reach the database only as bound values: text that would change a spliced statement
// matches nothing and deletes nothing.
TEST_F(RFIDCardStoreTest, ValuesAreBoundNotSpliced)
{
    InternalId id;
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "Anna"), id), ErrorE::Ok);
    stl::String const injection("x' OR '1'='1");
    bool valid = true;
    bool exists = true;
    EXPECT_EQ(db().validateRFIDCard(injection, valid, exists), ErrorE::Ok);
    EXPECT_FALSE(exists);
    RFIDCardData card;
    EXPECT_EQ(db().getRFIDCardByName(injection, card), ErrorE::NotFound);
    EXPECT_EQ(db().deleteRFIDCard(injection), ErrorE::Ok);
    EXPECT_EQ(peer().value("SELECT count(*) FROM rfid_cards;"), "1");

    ASSERT_EQ(db().addRFIDCard(makeCard(injection.c_str(), "O'Brien"), id), ErrorE::Ok);
    ASSERT_EQ(db().getRFIDCardByName(stl::String("o'brien"), card), ErrorE::Ok);
    EXPECT_EQ(card.uid.get(), injection);
}

// The name look-up folds ASCII letters on both sides: capitals find a card stored in small letters.
TEST_F(RFIDCardStoreTest, NameLookUpIgnoresLetterCase)
{
    InternalId id;
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "garage card"), id), ErrorE::Ok);
    RFIDCardData card;
    ASSERT_EQ(db().getRFIDCardByName(stl::String("GARAGE Card"), card), ErrorE::Ok);
    EXPECT_EQ(card.internal_id.get(), id);
    EXPECT_EQ(db().getRFIDCardByName(stl::String("garage"), card), ErrorE::NotFound);
}

// The internal-id look-up finds the card by its uuid; an id no card has is NotFound.
TEST_F(RFIDCardStoreTest, InternalIdLookUp)
{
    InternalId first;
    InternalId second;
    ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "first"), first), ErrorE::Ok);
    ASSERT_EQ(db().addRFIDCard(makeCard("11223344", "second"), second), ErrorE::Ok);
    RFIDCardData card;
    ASSERT_EQ(db().getRFIDCardByInternalId(second, card), ErrorE::Ok);
    EXPECT_EQ(card.uid.get(), "11223344");
    InternalId const unknown(second.value() == 1u ? 2u : 1u);
    EXPECT_EQ(db().getRFIDCardByInternalId(unknown, card), ErrorE::NotFound);
}

// A uuid that is not an identifier (empty, not decimal, above 32 bits) makes the single look-ups fail
// with ExecutionError and is skipped by the lists with an error line; the good rows still come.
TEST_F(RFIDCardStoreTest, RowsWithoutAValidUuid)
{
    rawCard("GOOD0001", "'4242'");
    char const* const bad[] = {"''", "'12a'", "'abc'", "'-5'", "'4294967296'"};
    int n = 0;
    for (char const* uuid : bad) {
        rawCard("BAD" + std::to_string(n++), uuid);
    }
    rawCard("GOOD0002", "'4343'");

    n = 0;
    for (char const* uuid : bad) {
        qelt::test::LogCapture log;
        RFIDCardData card = makeCard("KEEP", "untouched");
        EXPECT_EQ(db().getRFIDCardByUID(stl::String(("BAD" + std::to_string(n++)).c_str()), card),
                  ErrorE::ExecutionError)
            << uuid;
        EXPECT_EQ(card.uid.get(), "KEEP");
        EXPECT_TRUE(log.has("error [Database] RFID card row has missing or invalid UUID")) << uuid;
    }

    qelt::test::LogCapture log;
    std::vector<RFIDCardData> cards;
    ASSERT_EQ(db().getRFIDCardList(cards, 0, 100), ErrorE::Ok);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].internal_id.get(), InternalId(4242));
    EXPECT_EQ(cards[1].internal_id.get(), InternalId(4343));
    size_t lines = 0;
    std::string const text = log.text();
    for (size_t at = text.find("RFID card row has missing or invalid UUID"); at != std::string::npos;
         at = text.find("RFID card row has missing or invalid UUID", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u);
}

// Notes, for each line a card read logs while it turns a row into a card, whether another thread
// could take the database lock at that moment.
class LockProbe : public spdlog::sinks::base_sink<std::mutex> {
public:
    int free = 0;
    int held = 0;

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        if (std::string(msg.payload.data(), msg.payload.size()).find("invalid UUID") == std::string::npos) {
            return;
        }
        bool taken = false;
        std::thread other([&taken] {
            taken = qelt::g_lock.tryLock();
            if (taken) {
                qelt::g_lock.unlock();
            }
        });
        other.join();
        ++(taken ? free : held);
    }
    void flush_() override {}
};

// A card list holds the database lock for its statement only: the rows become cards after it is
// released, so a tap's card check or a write never waits for a page to be built.
TEST_F(RFIDCardStoreTest, ListBuildsCardsWithoutTheDatabaseLock)
{
    rawCard("GOOD0001", "'4242'");
    rawCard("BAD0001", "'12a'");
    rawCard("BAD0002", "''");
    auto const probe = std::make_shared<LockProbe>();
    auto& sinks = logging::getLogger()->sinks();
    sinks.push_back(probe);
    std::vector<RFIDCardData> cards;
    ErrorE const listed = db().getRFIDCardList(cards, 0, 10);
    std::vector<RFIDCardData> updated;
    ErrorE const listedUpdated = db().getRFIDCardListUpdate(10, updated);
    sinks.erase(std::find(sinks.begin(), sinks.end(), probe));
    EXPECT_EQ(listed, ErrorE::Ok);
    EXPECT_EQ(listedUpdated, ErrorE::Ok);
    EXPECT_EQ(cards.size(), 1u);
    EXPECT_EQ(updated.size(), 1u);
    EXPECT_EQ(probe->free, 4) << "each bad row is logged while its card is built";
    EXPECT_EQ(probe->held, 0);
}

// A page holds at most `limit` cards after skipping `offset`, in storage order; the list is replaced.
TEST_F(RFIDCardStoreTest, ListPages)
{
    std::vector<InternalId> ids(5);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(db().addRFIDCard(makeCard(("CARD000" + std::to_string(i)).c_str(), "c"), ids[i]), ErrorE::Ok);
    }
    std::vector<RFIDCardData> cards(3);
    ASSERT_EQ(db().getRFIDCardList(cards, 1, 2), ErrorE::Ok);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].internal_id.get(), ids[1]);
    EXPECT_EQ(cards[1].internal_id.get(), ids[2]);

    ASSERT_EQ(db().getRFIDCardList(cards, 4, 10), ErrorE::Ok);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0].internal_id.get(), ids[4]);

    ASSERT_EQ(db().getRFIDCardList(cards, 0, UINT64_MAX), ErrorE::Ok);
    EXPECT_EQ(cards.size(), 5u);

    qelt::test::LogCapture log;
    ASSERT_EQ(db().getRFIDCardList(cards, 5, 10), ErrorE::Ok);
    EXPECT_TRUE(cards.empty());
    EXPECT_TRUE(log.has("debug [Database] No data [0]"));
}

// The update list holds the cards whose updated mark is set, up to the limit, and leaves the marks.
TEST_F(RFIDCardStoreTest, UpdatedCardsList)
{
    rawCard("CARD0001", "'11'", "0", "0", "0", "'a'", "1");
    rawCard("CARD0002", "'12'", "0", "0", "0", "'b'", "0");
    rawCard("CARD0003", "'13'", "0", "0", "0", "'c'", "1");
    rawCard("CARD0004", "'14'", "0", "0", "0", "'d'", "1");
    std::vector<RFIDCardData> cards;
    ASSERT_EQ(db().getRFIDCardListUpdate(2, cards), ErrorE::Ok);
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0].uid.get(), "CARD0001");
    EXPECT_EQ(cards[1].uid.get(), "CARD0003");
    EXPECT_TRUE(cards[0].updated.get());
    EXPECT_EQ(peer().value("SELECT count(*) FROM rfid_cards WHERE updated = 1;"), "3");

    outside("UPDATE rfid_cards SET updated = 0;");
    ASSERT_EQ(db().getRFIDCardListUpdate(10, cards), ErrorE::Ok);
    EXPECT_TRUE(cards.empty());
}

// The count is the number of rows.
TEST_F(RFIDCardStoreTest, Count)
{
    unsigned long count = 99;
    ASSERT_EQ(db().getRFIDCardCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 0u);
    InternalId id;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(db().addRFIDCard(makeCard("04A1B2C3", "c"), id), ErrorE::Ok);
    }
    ASSERT_EQ(db().getRFIDCardCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 3u);
}

// Every read reserves the internal id of each card it converts, so a later draw never repeats it.
TEST_F(RFIDCardStoreTest, ReadsReserveTheCardsInternalIds)
{
    rawCard("CARD0001", "'3141592'");
    rawCard("CARD0002", "'2718281'");
    rawCard("CARD0003", "'1414213'");
    EXPECT_FALSE(isReserved(3141592));

    std::vector<RFIDCardData> cards;
    ASSERT_EQ(db().getRFIDCardList(cards, 0, 10), ErrorE::Ok);
    EXPECT_TRUE(isReserved(3141592));
    EXPECT_TRUE(isReserved(2718281));
    EXPECT_TRUE(isReserved(1414213));
}

// UIDs appear in the log only masked, on every operation that names one.
TEST_F(RFIDCardStoreTest, UidsAreMaskedInTheLog)
{
    qelt::test::TestClock clock;
    qelt::test::LogCapture log;
    char const* const uid = "04A1B2C3D4E5F6";
    RFIDCardData card = makeCard(uid, "card");
    card.active.set(false);
    card.expire_at.set(kNowMs);
    InternalId id;
    ASSERT_EQ(db().addRFIDCard(card, id), ErrorE::Ok);
    card.internal_id.set(id);
    ASSERT_EQ(db().updateRFIDCard(card), ErrorE::Ok);
    ASSERT_EQ(db().editRFIDCard(stl::String(uid), RFIDCardConfig()), ErrorE::Ok);
    outside(std::string("UPDATE rfid_cards SET expires = 1, expire_at = ") + std::to_string(kNowMs) +
            ", suspended = 1;");
    bool valid = false;
    bool exists = false;
    ASSERT_EQ(db().validateRFIDCard(stl::String(uid), valid, exists), ErrorE::Ok);
    ASSERT_EQ(db().deleteRFIDCard(stl::String(uid)), ErrorE::Ok);
    ASSERT_EQ(db().validateRFIDCard(stl::String(uid), valid, exists), ErrorE::Ok);

    std::string const text = log.text();
    EXPECT_EQ(text.find(uid), std::string::npos) << text;
    EXPECT_TRUE(log.has("info [Database] Added RFID card [04***F6] with UUID [" + std::to_string(id.value()) + "]"));
    EXPECT_TRUE(log.has("info [Database] Updated RFID card [04***F6]"));
    EXPECT_TRUE(log.has("debug [Database] Expired RFID card found for UID [04***F6]"));
    EXPECT_TRUE(log.has("debug [Database] Suspended RFID card found for UID [04***F6]"));
    EXPECT_TRUE(log.has("info [Database] Deleted RFID card [04***F6]"));
}

// Without an open database every operation logs "[Database] Not open"; the check and the internal-id
// look-up fail, the others succeed without reading or writing anything.
TEST(RFIDCardStoreClosedTest, ResultsWhenNotOpen)
{
    qelt::g_database.reset();
    qelt::test::LogCapture log;
    auto& db = qelt::QELTDatabase::instance();

    RFIDCardData card = makeCard("04A1B2C3", "untouched");
    InternalId newId(5);
    EXPECT_EQ(db.addRFIDCard(card, newId), ErrorE::Ok);
    EXPECT_EQ(newId, InternalId(5));
    EXPECT_EQ(db.editRFIDCard(stl::String("04A1B2C3"), RFIDCardConfig()), ErrorE::Ok);
    EXPECT_EQ(db.updateRFIDCard(card), ErrorE::Ok);
    EXPECT_EQ(db.deleteRFIDCard(stl::String("04A1B2C3")), ErrorE::Ok);

    bool valid = true;
    bool exists = true;
    EXPECT_EQ(db.validateRFIDCard(stl::String("04A1B2C3"), valid, exists), ErrorE::ExecutionError);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(exists);

    EXPECT_EQ(db.getRFIDCardByUID(stl::String("04A1B2C3"), card), ErrorE::Ok);
    EXPECT_EQ(db.getRFIDCardByName(stl::String("untouched"), card), ErrorE::Ok);
    EXPECT_EQ(db.getRFIDCardByInternalId(InternalId(5), card), ErrorE::ExecutionError);
    EXPECT_EQ(card.name.get(), "untouched");

    std::vector<RFIDCardData> cards(2);
    EXPECT_EQ(db.getRFIDCardList(cards, 0, 10), ErrorE::Ok);
    EXPECT_TRUE(cards.empty());
    cards.resize(2);
    EXPECT_EQ(db.getRFIDCardListUpdate(10, cards), ErrorE::Ok);
    EXPECT_TRUE(cards.empty());

    unsigned long count = 77;
    EXPECT_EQ(db.getRFIDCardCount(count), ErrorE::Ok);
    EXPECT_EQ(count, 77u);

    size_t lines = 0;
    std::string const text = log.text();
    for (size_t at = text.find("error [Database] Not open"); at != std::string::npos;
         at = text.find("error [Database] Not open", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 11u);
}

// A statement that fails (here: the table is gone) gives ExecutionError with the operation's error line.
TEST_F(RFIDCardStoreTest, FailingStatements)
{
    outside("DROP TABLE rfid_cards;");
    qelt::test::LogCapture log;
    RFIDCardData card = makeCard("04A1B2C3", "card");
    InternalId id;
    bool valid = true;
    bool exists = true;
    std::vector<RFIDCardData> cards;
    unsigned long count = 5;
    EXPECT_EQ(db().addRFIDCard(card, id), ErrorE::ExecutionError);
    EXPECT_TRUE(id.isValid());
    EXPECT_EQ(db().editRFIDCard(stl::String("04A1B2C3"), RFIDCardConfig()), ErrorE::ExecutionError);
    EXPECT_EQ(db().updateRFIDCard(card), ErrorE::ExecutionError);
    EXPECT_EQ(db().deleteRFIDCard(stl::String("04A1B2C3")), ErrorE::ExecutionError);
    EXPECT_EQ(db().validateRFIDCard(stl::String("04A1B2C3"), valid, exists), ErrorE::ExecutionError);
    EXPECT_FALSE(valid);
    EXPECT_FALSE(exists);
    EXPECT_EQ(db().getRFIDCardByUID(stl::String("04A1B2C3"), card), ErrorE::ExecutionError);
    EXPECT_EQ(db().getRFIDCardByName(stl::String("card"), card), ErrorE::ExecutionError);
    EXPECT_EQ(db().getRFIDCardByInternalId(InternalId(9), card), ErrorE::ExecutionError);
    EXPECT_EQ(db().getRFIDCardList(cards, 0, 10), ErrorE::ExecutionError);
    EXPECT_EQ(db().getRFIDCardListUpdate(10, cards), ErrorE::ExecutionError);
    EXPECT_EQ(db().getRFIDCardCount(count), ErrorE::ExecutionError);
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(log.has("error [Database] Could not execute RFID card query [1]"));
    EXPECT_TRUE(log.has("error [Database] Could not execute RFID card count query [1]"));
}

} // namespace
