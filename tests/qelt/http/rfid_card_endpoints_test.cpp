// The card list endpoints over real loopback sockets against the real RFID manager and station
// database: add, edit, delete, the two reads, the page and the search.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "rfid_http_fixture.h"
#include "stl/time.h"

namespace {

using nlohmann::json;
using qelt::test::ScratchStation;

class RFIDCardEndpoints : public qelt::test::RFIDHttpStation {
protected:
    Answer add(json const& card) const { return post("/rfid/card/add", card); }
    Answer byUid(std::string const& uid) const { return post("/rfid/card/get-by-uid", {{"uid", uid}}); }
    Answer byName(std::string const& name) const { return post("/rfid/card/get-by-name", {{"name", name}}); }
    Answer search(json body) const { return post("/rfid/card/search-by-name", body); }
    Answer list(uint64_t offset, uint64_t limit) const
    {
        return post("/rfid/card/list", {{"offset", offset}, {"limit", limit}});
    }
    static std::string rowCount() { return ScratchStation::rows("SELECT COUNT(*) FROM rfid_cards")[0][0]; }
};

// A card added with only its UID has an empty name, was added and expires now (in full
// milliseconds), does not expire, is active and a plain UID card; its full JSON has the 22 keys and
// no updated flag, its list entry the 12.
TEST_F(RFIDCardEndpoints, AddWithOnlyUidStoresTheDefaults)
{
    int64_t const nowMs = stl::time::getUTCTimestamp().value();
    ASSERT_GT(nowMs, int64_t(1) << 32);
    Answer const added = add({{"uid", "04A1B2"}});
    ASSERT_EQ(added.status, 200);
    EXPECT_EQ(added.body["success"], true);
    ASSERT_TRUE(added.body["internal_id"].is_number_unsigned());

    Answer const read = byUid("04A1B2");
    ASSERT_EQ(read.status, 200);
    json const& card = read.body;
    EXPECT_EQ(card.size(), 22u);
    EXPECT_FALSE(card.contains("updated"));
    EXPECT_EQ(card["internal_id"], added.body["internal_id"]);
    EXPECT_EQ(card["uid"], "04A1B2");
    EXPECT_EQ(card["name"], "");
    EXPECT_EQ(card["added_at"], nowMs);
    EXPECT_EQ(card["expire_at"], nowMs);
    EXPECT_EQ(card["expires"], false);
    EXPECT_EQ(card["active"], true);
    EXPECT_EQ(card["card_technology"], "uid_only");
    EXPECT_EQ(card["credit"], -1.0);
    EXPECT_GT(card["sync_version"].get<uint64_t>(), 0u);

    Answer const page = list(0, 10);
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.body["rfid_cards"].size(), 1u);
    json const& entry = page.body["rfid_cards"][0];
    EXPECT_EQ(entry.size(), 12u);
    EXPECT_EQ(entry["added_at"], nowMs);
    EXPECT_EQ(entry["uid"], "04A1B2");
    EXPECT_EQ(page.body["total"], 1);
}

// UIDs are matched exactly, names without regard to ASCII case, and a search finds a part of a name.
TEST_F(RFIDCardEndpoints, UidExactNameCaseInsensitive)
{
    ASSERT_EQ(add({{"uid", "04A1B2"}, {"name", "Alice"}}).status, 200);
    ASSERT_EQ(add({{"uid", "04C3D4"}, {"name", "Bob"}}).status, 200);

    Answer const lower = byUid("04a1b2");
    EXPECT_EQ(lower.status, 200);
    EXPECT_TRUE(lower.body.is_null());
    EXPECT_EQ(byName("ALICE").body["uid"], "04A1B2");
    Answer const found = search({{"name", "ALI"}});
    ASSERT_EQ(found.status, 200);
    ASSERT_EQ(found.body["total"], 1);
    EXPECT_EQ(found.body["rfid_cards"][0]["name"], "Alice");
    EXPECT_TRUE(byName("Carol").body.is_null());

    // A UID that is no text is refused before any lookup.
    Answer const numeric = post("/rfid/card/get-by-uid", {{"uid", 1234}});
    EXPECT_EQ(numeric.status, 400);
    EXPECT_EQ(numeric.body, json({{"status", "invalid_arguments"}}));
}

// A search takes at most the limit asked, 1 to 256; any other limit is 32.
TEST_F(RFIDCardEndpoints, SearchLimit)
{
    fillTable(300, "fleet");
    restart();
    struct Case {
        json limit;
        std::size_t expected;
    };
    Case const cases[] = {
        {0, 32}, {257, 32}, {-5, 32}, {10.5, 32}, {"10", 32}, {nullptr, 32}, {10, 10}, {1, 1}, {256, 256},
    };
    for (Case const& c : cases) {
        json body = {{"name", "FLEET"}};
        if (!c.limit.is_null()) {
            body["limit"] = c.limit;
        }
        Answer const found = search(body);
        ASSERT_EQ(found.status, 200) << c.limit;
        EXPECT_EQ(found.body["rfid_cards"].size(), c.expected) << c.limit;
        EXPECT_EQ(found.body["total"], c.expected) << c.limit;
    }
}

// The search covers the whole list: a card stored after the first 1024 rows is found.
TEST_F(RFIDCardEndpoints, SearchBeyondRow1024)
{
    fillTable(1100);
    restart();
    ASSERT_EQ(add({{"uid", "04FFFF"}, {"name", "Zed"}}).status, 200);
    Answer const found = search({{"name", "zed"}});
    ASSERT_EQ(found.body["total"], 1);
    EXPECT_EQ(found.body["rfid_cards"][0]["uid"], "04FFFF");
    EXPECT_EQ(byName("ZED").body["uid"], "04FFFF");
}

// A UID already in the list, or an empty one, is refused and changes nothing: no row, no count, no
// sync version.
TEST_F(RFIDCardEndpoints, DuplicateAndEmptyUidRefused)
{
    Answer const first = add({{"uid", "04A1B2"}, {"name", "Alice"}});
    ASSERT_EQ(first.status, 200);
    json const before = byUid("04A1B2").body;

    Answer const again = add({{"uid", "04A1B2"}, {"name", "Mallory"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, json({{"status", "general_error"}}));
    Answer const empty = add({{"uid", ""}});
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, json({{"status", "invalid_arguments"}}));
    Answer const noUid = add({{"name", "nobody"}});
    EXPECT_EQ(noUid.status, 400);
    EXPECT_EQ(noUid.body, json({{"status", "general_error"}}));

    EXPECT_EQ(rowCount(), "1");
    EXPECT_EQ(byUid("04A1B2").body, before);
    EXPECT_EQ(list(0, 10).body["total"], 1);
}

// The list holds at most 65535 cards; one deletion makes room for the next.
TEST_F(RFIDCardEndpoints, CardLimit)
{
    fillTable(65535);
    restart();
    Answer const refused = add({{"uid", "04A1B2"}});
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, json({{"status", "general_error"}}));
    EXPECT_EQ(rowCount(), "65535");

    Answer const deleted = post("/rfid/card/delete", {{"uid", "B0000001"}});
    EXPECT_EQ(deleted.status, 200);
    EXPECT_TRUE(deleted.body.is_null());
    EXPECT_EQ(add({{"uid", "04A1B2"}}).status, 200);
    EXPECT_EQ(list(0, 0).body["total"], 65535);
}

// A page skips `offset` rows in table order and holds at most `limit`; "total" counts every card.
TEST_F(RFIDCardEndpoints, ListPages)
{
    fillTable(5);
    restart();
    Answer const page = list(1, 2);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body["offset"], 1);
    EXPECT_EQ(page.body["limit"], 2);
    EXPECT_EQ(page.body["total"], 5);
    ASSERT_EQ(page.body["rfid_cards"].size(), 2u);
    EXPECT_EQ(page.body["rfid_cards"][0]["uid"], "B0000002");
    EXPECT_EQ(page.body["rfid_cards"][1]["uid"], "B0000003");
    EXPECT_TRUE(list(9, 10).body["rfid_cards"].empty());
    EXPECT_EQ(list(0, 100).body["rfid_cards"].size(), 5u);

    Answer const missing = post("/rfid/card/list", {{"offset", 0}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, json({{"status", "invalid_arguments"}}));
    Answer const text = post("/rfid/card/list", {{"offset", 0}, {"limit", "ten"}});
    EXPECT_EQ(text.status, 500);
    EXPECT_EQ(text.body, json({{"status", "general_error"}}));
    Answer const notJson = call("POST", "/rfid/card/list", "{\"offset\":");
    EXPECT_EQ(notJson.status, 500);
    EXPECT_EQ(notJson.body, json({{"status", "general_error"}}));
}

// Energy counters beyond 32 bits come out whole in the full card and in the list entry.
TEST_F(RFIDCardEndpoints, EnergyCountersWhole)
{
    ASSERT_EQ(add({{"uid", "04A1B2"}}).status, 200);
    uint64_t const overall = 5000000000ull; // [Wh]
    uint64_t const last = 4294967301ull;    // [Wh]
    ScratchStation::exec("UPDATE rfid_cards SET overall_energy = " + std::to_string(overall) +
                         ", last_session_energy = " + std::to_string(last));
    json const card = byUid("04A1B2").body;
    EXPECT_EQ(card["overall_energy"], overall);
    EXPECT_EQ(card["last_session_energy"], last);
    json const entry = list(0, 1).body["rfid_cards"][0];
    EXPECT_EQ(entry["overall_energy"], overall);
    EXPECT_EQ(entry["last_session_energy"], last);
}

// An edit changes name, expiry and suspension and answers null; an incomplete edit is refused; an
// unknown UID is edited or deleted as nothing.
TEST_F(RFIDCardEndpoints, EditAndDelete)
{
    ASSERT_EQ(add({{"uid", "04A1B2"}, {"name", "Alice"}}).status, 200);
    json const edit = {{"uid", "04A1B2"}, {"name", "Alice B"}, {"expire_at", 1800000000000}, {"expires", true},
                       {"active", false}};
    Answer const edited = post("/rfid/card/edit", edit);
    EXPECT_EQ(edited.status, 200);
    EXPECT_TRUE(edited.body.is_null());
    json const card = byUid("04A1B2").body;
    EXPECT_EQ(card["name"], "Alice B");
    EXPECT_EQ(card["expire_at"], 1800000000000);
    EXPECT_EQ(card["expires"], true);
    EXPECT_EQ(card["active"], false);

    json incomplete = edit;
    incomplete.erase("active");
    incomplete["name"] = "Eve";
    Answer const refused = post("/rfid/card/edit", incomplete);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, json({{"status", "general_error"}}));
    json numericUid = edit;
    numericUid["uid"] = 1234;
    EXPECT_EQ(post("/rfid/card/edit", numericUid).status, 500);
    json noUid = edit;
    noUid.erase("uid");
    EXPECT_EQ(post("/rfid/card/edit", noUid).body, json({{"status", "invalid_arguments"}}));
    EXPECT_EQ(byUid("04A1B2").body["name"], "Alice B");

    json unknown = edit;
    unknown["uid"] = "FFFFFF";
    EXPECT_EQ(post("/rfid/card/edit", unknown).status, 200);
    Answer const gone = post("/rfid/card/delete", {{"uid", "FFFFFF"}});
    EXPECT_EQ(gone.status, 200);
    EXPECT_TRUE(gone.body.is_null());
    EXPECT_EQ(list(0, 10).body["total"], 1);

    EXPECT_EQ(post("/rfid/card/delete", {{"uid", "04A1B2"}}).status, 200);
    EXPECT_TRUE(byUid("04A1B2").body.is_null());
    EXPECT_EQ(list(0, 10).body["total"], 0);
    EXPECT_EQ(rowCount(), "0");
}

} // namespace
