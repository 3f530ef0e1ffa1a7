// The card record and its editable part as JSON: what is written, what is taken when read, and what a
// malformed document leaves.

#include "qelt/rfid/rfid_card_data.h"

#include <gtest/gtest.h>

#include "qelt/rfid/rfid_card_config.h"
#include "support/test_clock.h"

namespace {

using nlohmann::json;
using qelt::cp::InternalId;
using qelt::rfid::RFIDCardConfig;
using qelt::rfid::RFIDCardData;
using stl::ErrorE;

constexpr int64_t kNowMs = qelt::test::TestClock::kDefaultUtcSec * 1000;

// A new card is active, still to be sent, a plain UID card, without credit; the technology starts
// marked changed since the constructor sets it.
TEST(RFIDCardDataTest, Defaults)
{
    RFIDCardData card;
    EXPECT_TRUE(card.active.get());
    EXPECT_TRUE(card.updated.get());
    EXPECT_FALSE(card.expires.get());
    EXPECT_EQ(card.credit.get(), -1.0f);
    EXPECT_EQ(card.card_technology.get(), "uid_only");
    EXPECT_TRUE(card.card_technology.isChanged());
    EXPECT_FALSE(card.internal_id.get().isValid());
}

// Every keyed field is written with its JSON type, "expires" too (so a card read back keeps its expiry);
// the updated flag is not.
TEST(RFIDCardDataTest, SerializeWritesEveryKey)
{
    RFIDCardData card;
    card.uid.set(stl::String("04A1B2C3"));
    card.name.set(stl::String("Anna"));
    card.added_at.set(1700000000000);
    card.expire_at.set(-1);
    card.overall_energy.set(123456);
    card.internal_id.set(InternalId(4294967295u));
    card.active.set(false);
    card.expires.set(true);
    card.credit.set(2.5f);
    json const out = card.serialize();
    json const expected = {{"uid", "04A1B2C3"},
                           {"name", "Anna"},
                           {"card_technology", "uid_only"},
                           {"desfire_version", ""},
                           {"revoke_reason", ""},
                           {"added_at", 1700000000000},
                           {"last_use_at", 0},
                           {"expire_at", -1},
                           {"revoked_at_utc", 0},
                           {"revoke_at_utc", 0},
                           {"last_session_energy", 0u},
                           {"overall_energy", 123456u},
                           {"this_month_energy", 0u},
                           {"prev_month_energy", 0u},
                           {"sync_version", 0u},
                           {"internal_id", 4294967295u},
                           {"remove", false},
                           {"active", false},
                           {"expires", true},
                           {"revokes", false},
                           {"credit_enabled", false},
                           {"credit", 2.5}};
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(out["internal_id"].is_number_unsigned());
    EXPECT_TRUE(out["expire_at"].is_number_integer());
}

// A document that is not an object, or lacks a text "uid", is refused without changing anything.
TEST(RFIDCardDataTest, DeserializeNeedsATextUid)
{
    for (json const& bad : {json::array(), json("04A1"), json{{"name", "x"}}, json{{"uid", 5}, {"name", "x"}}}) {
        RFIDCardData card;
        card.name.set(stl::String("kept"));
        EXPECT_EQ(card.deserialize(bad), ErrorE::ParserError) << bad.dump();
        EXPECT_EQ(card.name.get(), "kept");
    }
}

// A card written and read back keeps its times, flags, counters and id.
TEST(RFIDCardDataTest, RoundTrip)
{
    RFIDCardData card;
    card.uid.set(stl::String("04A1B2C3"));
    card.name.set(stl::String("Anna"));
    card.added_at.set(1700000000000);
    card.last_use_at.set(1700000500000);
    card.expire_at.set(1800000000000);
    card.revoked_at_utc.set(1);
    card.revoke_at_utc.set(2);
    card.last_session_energy.set(7400);
    card.overall_energy.set(123456);
    card.sync_version.set(9);
    card.internal_id.set(InternalId(31337));
    card.active.set(false);
    card.remove.set(true);
    card.revokes.set(true);
    card.credit_enabled.set(true);
    card.credit.set(12.5f);
    card.revoke_reason.set(stl::String("lost"));
    card.desfire_version.set(stl::String("EV3"));

    RFIDCardData read;
    ASSERT_EQ(read.deserialize(card.serialize()), ErrorE::Ok);
    json const again = read.serialize();
    EXPECT_EQ(again, card.serialize());
    EXPECT_TRUE(read.updated.get());
}

// Keys are taken only with their JSON type: "active": 0 leaves the card active, false suspends it; a
// text internal id is parsed as decimal, other text leaves it; counters keep their low 32 bits.
TEST(RFIDCardDataTest, DeserializeTakesOnlyTheRightTypes)
{
    RFIDCardData card;
    card.internal_id.set(InternalId(5));
    ASSERT_EQ(card.deserialize(json{{"uid", "A"}, {"active", 0}, {"internal_id", "12x"}, {"overall_energy", -3}}),
              ErrorE::Ok);
    EXPECT_TRUE(card.active.get());
    EXPECT_EQ(card.internal_id.get(), InternalId(5));
    EXPECT_EQ(card.overall_energy.get(), 0u);

    ASSERT_EQ(card.deserialize(json{{"uid", "A"},
                                    {"active", false},
                                    {"expires", true},
                                    {"internal_id", "123"},
                                    {"overall_energy", 4294967296ull + 7},
                                    {"credit", 3}}),
              ErrorE::Ok);
    EXPECT_FALSE(card.active.get());
    EXPECT_TRUE(card.expires.get());
    EXPECT_EQ(card.internal_id.get(), InternalId(123));
    EXPECT_EQ(card.overall_energy.get(), 7u);
    EXPECT_EQ(card.credit.get(), 3.0f);

    // An id beyond 32 bits names no card: the field stays.
    ASSERT_EQ(card.deserialize(json{{"uid", "A"}, {"internal_id", 4294967296ull + 123}}), ErrorE::Ok);
    EXPECT_EQ(card.internal_id.get(), InternalId(123));
}

// Without an integer "added_at" or "expire_at" the card gets the time of reading.
TEST(RFIDCardDataTest, MissingTimesBecomeTheTimeOfReading)
{
    qelt::test::TestClock clock;
    RFIDCardData card;
    ASSERT_EQ(card.deserialize(json{{"uid", "A"}, {"added_at", 1.5}}), ErrorE::Ok);
    EXPECT_EQ(card.added_at.get(), kNowMs);
    EXPECT_EQ(card.expire_at.get(), kNowMs);
    ASSERT_EQ(card.deserialize(json{{"uid", "A"}, {"added_at", 5}, {"expire_at", 6}, {"last_use_at", "7"}}),
              ErrorE::Ok);
    EXPECT_EQ(card.added_at.get(), 5);
    EXPECT_EQ(card.expire_at.get(), 6);
    EXPECT_EQ(card.last_use_at.get(), 0);
}

// The edit needs "name", "expire_at", "expires" and "active" in that order; the first missing or
// mistyped key ends the reading, keeping what was read before it.
TEST(RFIDCardConfigTest, DeserializeNeedsAllFourKeys)
{
    RFIDCardConfig config;
    EXPECT_EQ(config.deserialize(json{{"name", "n"}, {"expire_at", 9}, {"expires", true}, {"active", false}}),
              ErrorE::Ok);
    EXPECT_EQ(config.name.get(), "n");
    EXPECT_EQ(config.expire_at.get(), 9);
    EXPECT_TRUE(config.expires.get());
    EXPECT_FALSE(config.active.get());

    RFIDCardConfig partial;
    EXPECT_EQ(partial.deserialize(json{{"name", "p"}, {"expire_at", 9}, {"expires", 1}, {"active", false}}),
              ErrorE::ParserError);
    EXPECT_EQ(partial.name.get(), "p");
    EXPECT_EQ(partial.expire_at.get(), 9);
    EXPECT_FALSE(partial.expires.get());
    EXPECT_TRUE(partial.active.get());

    EXPECT_EQ(partial.deserialize(json::array()), ErrorE::ParserError);
    EXPECT_EQ(partial.deserialize(json{{"expire_at", 9}, {"expires", true}, {"active", true}}), ErrorE::ParserError);
}

} // namespace

namespace {

// An expired card written and read back stays expired: "expires" travels with "expire_at".
TEST(RFIDCardDataTest, ExpiryKeptThroughRoundTrip)
{
    qelt::rfid::RFIDCardData card;
    card.uid.set(stl::String("04A1B2C3"));
    card.expires.set(true);
    card.expire_at.set(1000);
    qelt::rfid::RFIDCardData back;
    ASSERT_EQ(back.deserialize(nlohmann::json::parse(card.serialize().dump())), stl::ErrorE::Ok);
    EXPECT_TRUE(back.expires.get());
    EXPECT_EQ(back.expire_at.get(), 1000);
}

} // namespace

namespace {

// A credit beyond the float range is ignored (the old value stays), so the card's JSON never
// carries an infinity that reads back as null.
TEST(RFIDCardDataTest, CreditBeyondTheFloatRangeIsIgnored)
{
    for (double const credit : {2.6e40, -1e39}) {
        RFIDCardData card;
        ASSERT_EQ(card.deserialize(json{{"uid", "04A1B2C3"}, {"credit", credit}}), stl::ErrorE::Ok);
        EXPECT_EQ(card.credit.get(), -1.0f) << credit;
        EXPECT_TRUE(card.serialize()["credit"].is_number()) << credit;
    }
    RFIDCardData card;
    ASSERT_EQ(card.deserialize(json{{"uid", "04A1B2C3"}, {"credit", 12.5}}), stl::ErrorE::Ok);
    EXPECT_EQ(card.credit.get(), 12.5f);
}

} // namespace
