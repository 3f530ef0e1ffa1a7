// The cloud's RFID card commands against the RFID manager and the station database: cards added,
// edited and deleted as the database holds them afterwards, the refusal of a UID already in the
// list (the HTTP API's rule), card learning, and every refusal with its reply.

#include "cloud_command_fixture.h"
#include "qelt/http/http_request.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "qelt/rfid/rfid_manager.h"

namespace {

using nlohmann::json;
using qelt::rfid::RFIDCardData;
using qelt::rfid::RFIDManager;

class CloudRfidCommands : public qelt::test::CloudStationCommandTest {
protected:
    // The card as the database holds it.
    static RFIDCardData card(char const* uid)
    {
        RFIDCardData found;
        EXPECT_EQ(RFIDManager::instance().cardGetByUID(stl::String(uid), found), stl::ErrorE::Ok) << uid;
        return found;
    }

    static uint64_t cardCount()
    {
        auto const rows = qelt::test::ScratchStation::rows("SELECT count(*) FROM rfid_cards");
        return std::stoull(rows.at(0).at(0));
    }

    uint32_t add(json const& args)
    {
        auto const answer = call({{"cmd", "rfid_card_add"}, {"args", args}});
        EXPECT_TRUE(answer) << args.dump();
        if (!answer) {
            return 0;
        }
        EXPECT_EQ(answer->status, 1u) << answer->json.dump();
        json const& id = answer->json["data"]["internal_id"];
        EXPECT_TRUE(id.is_number_unsigned()) << answer->json.dump();
        return id.is_number_unsigned() ? id.get<uint32_t>() : 0;
    }

    void expectData(json const& request, json const& expected)
    {
        auto const answer = call(request);
        ASSERT_TRUE(answer) << request.dump();
        EXPECT_EQ(answer->status, 1u) << request.dump();
        EXPECT_EQ(answer->json, expected) << request.dump();
    }
};

TEST_F(CloudRfidCommands, AddStoresTheCardUnderANewId)
{
    struct Case {
        json args;
        bool expires;
        int64_t expireAt; // checked when expires
        char const* name;
    };
    std::vector<Case> const cases = {
        {{{"uid", "04A1B2C3"}, {"name", "Anna"}, {"expire_at", 0}}, false, 0, "Anna"},
        {{{"uid", "04A1B2C4"}, {"expire_at", 1893456000000}}, true, 1893456000000, ""},
        {{{"uid", "04A1B2C5"}, {"name", 7}, {"expire_at", "soon"}}, false, 0, ""},
        {{{"uid", "04A1B2C6"}, {"internal_id", 77}}, false, 0, ""},
    };
    for (Case const& c : cases) {
        uint32_t const id = add(c.args);
        ASSERT_NE(id, 0u) << c.args.dump();
        RFIDCardData const stored = card(c.args["uid"].get<std::string>().c_str());
        EXPECT_EQ(stored.internal_id.get().value(), id) << c.args.dump();
        EXPECT_EQ(std::string(stored.name.get().c_str()), c.name) << c.args.dump();
        EXPECT_EQ(stored.expires.get(), c.expires) << c.args.dump();
        if (c.expires) {
            EXPECT_EQ(stored.expire_at.get(), c.expireAt) << c.args.dump();
        }
        EXPECT_TRUE(stored.active.get()) << c.args.dump();
        EXPECT_GT(stored.added_at.get(), 0) << c.args.dump();
    }
    EXPECT_NE(card("04A1B2C6").internal_id.get().value(), 77u) << "a given internal_id has no effect";

    // A UID already in the list is refused with a word the caller can act on, and the stored card
    // stays as it was.
    auto const again = call({{"cmd", "rfid_card_add"}, {"args", {{"uid", "04A1B2C3"}, {"name", "Bob"}}}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 14u);
    EXPECT_EQ(again->json, json({{"error", "Failed to add RFID card"}, {"status", "item_already_exists"}}));
    EXPECT_EQ(std::string(card("04A1B2C3").name.get().c_str()), "Anna");
    EXPECT_EQ(cardCount(), 4u);
}

// An edit changes only what it names; everything else keeps its stored value.
TEST_F(CloudRfidCommands, EditKeepsWhatItDoesNotName)
{
    uint32_t const id = add({{"uid", "CAFE01"}, {"name", "Anna"}, {"expire_at", 1893456000000}});
    ASSERT_NE(id, 0u);
    // Suspended over the local API's way of editing.
    qelt::rfid::RFIDCardConfig suspend;
    suspend.name.set(stl::String("Anna"));
    suspend.expire_at.set(1893456000000);
    suspend.expires.set(true);
    suspend.active.set(false);
    ASSERT_EQ(RFIDManager::instance().cardEdit(stl::String("CAFE01"), suspend), stl::ErrorE::Ok);

    expectData({{"cmd", "rfid_card_edit"}, {"args", {{"internal_id", id}, {"config", {{"name", "Anna B."}}}}}}, json());
    RFIDCardData stored = card("CAFE01");
    EXPECT_EQ(std::string(stored.name.get().c_str()), "Anna B.");
    EXPECT_TRUE(stored.expires.get());
    EXPECT_EQ(stored.expire_at.get(), 1893456000000);
    EXPECT_FALSE(stored.active.get()) << "a suspended card stays suspended";

    expectData({{"cmd", "rfid_card_edit"}, {"args", {{"internal_id", std::to_string(id)}, {"config", {{"expire_at", 0}}}}}},
               json());
    stored = card("CAFE01");
    EXPECT_EQ(std::string(stored.name.get().c_str()), "Anna B.");
    EXPECT_FALSE(stored.expires.get());
    EXPECT_FALSE(stored.active.get());

    expectData({{"cmd", "rfid_card_delete"}, {"args", {{"internal_id", id}}}}, json());
    RFIDCardData gone;
    EXPECT_EQ(RFIDManager::instance().cardGetByUID(stl::String("CAFE01"), gone), stl::ErrorE::NotFound);
}

// Learning: started (and restarted), cancelled, and its status read at any time.
TEST_F(CloudRfidCommands, CardLearning)
{
    expectData({{"cmd", "rfid_card_add_status"}},
               {{"data", {{"status", "none"}, {"uid", ""}, {"remaining_time_sec", 0}}}});
    for (int i = 0; i < 2; ++i) {
        auto const started = call({{"cmd", "rfid_card_add_start"}});
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status, 0u);
        EXPECT_EQ(started->json, json::object());
    }
    EXPECT_EQ(log.count("RFID card adding started/restarted, waiting for card..."), 2u);
    auto const status = call({{"cmd", "device.rfid_card_add_status"}});
    ASSERT_TRUE(status);
    EXPECT_EQ(status->json["data"]["status"], "in_progress");
    int64_t const remaining = status->json["data"]["remaining_time_sec"].get<int64_t>();
    EXPECT_GE(remaining, 10);
    EXPECT_LE(remaining, 20);

    for (int i = 0; i < 2; ++i) {
        auto const cancelled = call({{"cmd", "rfid_card_add_cancel"}});
        ASSERT_TRUE(cancelled);
        EXPECT_EQ(cancelled->status, 0u) << "cancelling outside learning is no error";
    }
    EXPECT_TRUE(log.has("RFID card adding is not in progress"));
    expectData({{"cmd", "rfid_card_add_status"}},
               {{"data", {{"status", "canceled"}, {"uid", ""}, {"remaining_time_sec", 0}}}});
}

TEST_F(CloudRfidCommands, RefusalsAndTheirReplies)
{
    uint32_t const known = add({{"uid", "BEEF01"}, {"name", "Kept"}});
    std::string const missing = "Missing parameter ";
    json const notFound = {{"error", "RFID card not found"}, {"status", "resource_not_found"}};
    struct Case {
        json request;
        uint32_t status;
        json answer;
    };
    std::vector<Case> const cases = {
        {{{"cmd", "rfid_card_add"}}, 48, {{"error", missing + "rfid_card_add/args"}}},
        {{{"cmd", "rfid_card_add"}, {"args", {{"name", "x"}}}}, 48, {{"error", missing + "rfid_card_add/args.uid"}}},
        {{{"cmd", "rfid_card_add"}, {"args", {{"uid", 1234}}}}, 48, {{"error", missing + "rfid_card_add/args.uid"}}},
        {{{"cmd", "rfid_card_add"}, {"args", {{"uid", ""}}}},
         static_cast<uint32_t>(stl::ErrorE::InvalidArgument),
         {{"error", "Failed to add RFID card"}, {"status", errorToStatusString(stl::ErrorE::InvalidArgument)}}},
        {{{"cmd", "rfid_card_edit"}}, 48, {{"error", missing + "rfid_card_edit/args"}}},
        {{{"cmd", "rfid_card_edit"}, {"args", {{"config", {{"name", "x"}}}}}}, 48, {{"error", missing + "rfid_card_edit/args.internal_id"}}},
        {{{"cmd", "rfid_card_edit"}, {"args", {{"internal_id", "x1"}, {"config", {{"name", "x"}}}}}},
         7,
         {{"error", "Invalid internal_id format"}}},
        {{{"cmd", "rfid_card_edit"}, {"args", {{"internal_id", known}}}}, 48, {{"error", missing + "rfid_card_edit/args.config"}}},
        {{{"cmd", "rfid_card_edit"}, {"args", {{"internal_id", known}, {"config", "name"}}}},
         48,
         {{"error", missing + "rfid_card_edit/args.config"}}},
        {{{"cmd", "rfid_card_edit"}, {"args", {{"internal_id", known}, {"config", {{"active", false}, {"name", 3}}}}}},
         48,
         {{"error", "No editable fields provided"}}},
        {{{"cmd", "rfid_card_edit"}, {"args", {{"internal_id", 987654}, {"config", {{"name", "x"}}}}}}, 35, notFound},
        {{{"cmd", "rfid_card_delete"}}, 48, {{"error", missing + "rfid_card_delete/args"}}},
        {{{"cmd", "rfid_card_delete"}, {"args", json::object()}}, 48, {{"error", missing + "rfid_card_delete/args.internal_id"}}},
        {{{"cmd", "rfid_card_delete"}, {"args", {{"internal_id", -4}}}}, 7, {{"error", "Invalid internal_id format"}}},
        {{{"cmd", "rfid_card_delete"}, {"args", {{"internal_id", 987654}}}}, 35, notFound},
    };
    for (Case const& c : cases) {
        auto const answer = call(c.request);
        ASSERT_TRUE(answer) << c.request.dump();
        EXPECT_EQ(answer->status, c.status) << c.request.dump();
        EXPECT_EQ(answer->json, c.answer) << c.request.dump();
    }
    EXPECT_EQ(cardCount(), 1u);
    RFIDCardData const kept = card("BEEF01");
    EXPECT_EQ(std::string(kept.name.get().c_str()), "Kept");
    EXPECT_TRUE(kept.active.get());
}

} // namespace
