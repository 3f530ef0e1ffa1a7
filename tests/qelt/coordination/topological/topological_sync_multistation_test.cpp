// Topological sync between two real stations on the test bed: cards added over the API on one
// station reach the other when it broadcasts its sets, and a station that asks its group gets the
// other's whole list.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qelt/coordination/coordination_test_support.h"
#include "station_testbed.h"

namespace {

using nlohmann::json;
using qelt::test::StationTestbed;
using Clock = std::chrono::steady_clock;

json bodyOf(StationTestbed& bed, int index, std::string const& method, std::string const& path,
            std::string const& body = {})
{
    return json::parse(bed.http(index, method, path, body).body, nullptr, false);
}

std::set<std::string> peers(StationTestbed& bed, int index)
{
    std::set<std::string> ids;
    json const status = bodyOf(bed, index, "GET", "/coordination/status");
    if (!status.is_object() || !status.contains("coordination")) {
        return ids;
    }
    for (json const& peer : status["coordination"].value("connected_stations", json::array())) {
        ids.insert(peer.value("station_id", std::string()));
    }
    return ids;
}

// UID -> name of the station's card list.
std::map<std::string, std::string> cards(StationTestbed& bed, int index)
{
    std::map<std::string, std::string> list;
    json const answer = bodyOf(bed, index, "POST", "/rfid/card/list", R"({"offset":0,"limit":100})");
    if (!answer.is_object() || !answer.contains("rfid_cards")) {
        return list;
    }
    for (json const& card : answer["rfid_cards"]) {
        list[card.value("uid", std::string())] = card.value("name", std::string());
    }
    return list;
}

uint64_t cardVersion(StationTestbed& bed, int index)
{
    json const status = bodyOf(bed, index, "GET", "/topological-sync/status");
    if (!status.is_object()) {
        return 0;
    }
    for (json const& entry : status.value("sync_status", json::array())) {
        if (entry.value("data_type", std::string()) == "rfid_cards") {
            return entry.value("last_sync_version", uint64_t{0});
        }
    }
    return 0;
}

} // namespace

TEST(TopologicalSyncBed, CardsAddedOnOneStationReachTheOther)
{
    std::string const pem = qelt::test::groupKey(31).privatePem;
    StationTestbed bed(2, [&pem](int index, std::filesystem::path const& work, std::filesystem::path const&) {
        json const config = {{"version", "1.0"},
                             {"device", {{"custom_name", "Bay " + std::to_string(index + 1)}}},
                             {"group", {{"group_auth_key", pem}, {"topological_group_id", 7}}}};
        std::ofstream(work / "config.json") << config.dump(4);
    });
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] {
        return peers(bed, 0) == std::set<std::string>{bed.serial(1)} &&
               peers(bed, 1) == std::set<std::string>{bed.serial(0)};
    }, std::chrono::seconds(45)));

    std::map<std::string, std::string> const added = {{"04A1B2C3D4", "Fleet van 1"}, {"04A1B2C3D5", "Fleet van 2"}};
    for (auto const& [uid, name] : added) {
        json const card = {{"uid", uid}, {"name", name}, {"expires", false}, {"active", true}};
        ASSERT_EQ(bed.http(0, "POST", "/rfid/card/add", card.dump()).status, 200);
    }
    json const sent = bodyOf(bed, 0, "POST", "/topological-sync/broadcast-all");
    EXPECT_EQ(sent, json({{"success", true}, {"message", "Broadcast all data initiated"}}));
    EXPECT_TRUE(bed.waitFor([&] { return cards(bed, 1) == added; }, std::chrono::seconds(20)))
        << bed.station(1).out();
    // The receiver holds the sender's first version; the sender raised its own to it.
    EXPECT_EQ(cardVersion(bed, 0), 1u);
    EXPECT_EQ(cardVersion(bed, 1), 1u);

    // A card added on the second station reaches the first when the first asks for the cards.
    ASSERT_EQ(bed.http(1, "POST", "/rfid/card/add",
                       json({{"uid", "04A1B2C3D6"}, {"name", "Visitor"}, {"expires", false}, {"active", true}}).dump())
                  .status,
              200);
    json const asked = bodyOf(bed, 0, "POST", "/topological-sync/request", R"({"data_types":["rfid_cards"]})");
    EXPECT_EQ(asked, json({{"success", true}, {"message", "Sync request sent"}}));
    std::map<std::string, std::string> all = added;
    all["04A1B2C3D6"] = "Visitor";
    EXPECT_TRUE(bed.waitFor([&] { return cards(bed, 0) == all; }, std::chrono::seconds(20))) << bed.station(0).out();
    EXPECT_EQ(cardVersion(bed, 0), 2u);
    // No card UID is written to a log in full.
    EXPECT_EQ(bed.station(1).out().find("04A1B2C3D4"), std::string::npos);
}
