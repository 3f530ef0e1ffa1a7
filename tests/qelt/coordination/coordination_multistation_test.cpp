// Coordination between real stations on the test bed: stations that share the group key find
// each other through discovery and form a full mesh of peers, which a configured master
// authenticates; a station with another key stays alone; a station without discovery and static
// peers does not run the service but reports a successful start.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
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

json status(StationTestbed& bed, int index)
{
    json const body = json::parse(bed.http(index, "GET", "/coordination/status").body, nullptr, false);
    return body.is_object() && body.contains("coordination") ? body.at("coordination") : json();
}

// The peers a station lists, and how many of them it has authenticated.
std::set<std::string> peers(json const& coordination, bool authenticatedOnly = false)
{
    std::set<std::string> ids;
    if (!coordination.is_object() || !coordination.contains("connected_stations")) {
        return ids;
    }
    for (json const& peer : coordination.at("connected_stations")) {
        if (!authenticatedOnly || peer.value("authenticated", false)) {
            ids.insert(peer.value("station_id", std::string()));
        }
    }
    return ids;
}

// Writes a configuration with the group settings given (and a station name, so that the
// settings sections are read rather than written with defaults).
StationTestbed::Prepare groupSettings(std::function<json(int)> const& group)
{
    return [group](int index, std::filesystem::path const& work, std::filesystem::path const&) {
        json const config = {{"version", "1.0"},
                             {"device", {{"custom_name", "Bay " + std::to_string(index + 1)}}},
                             {"group", group(index)}};
        std::ofstream(work / "config.json") << config.dump(4);
    };
}

class CoordinationBed : public ::testing::TestWithParam<int> {};

} // namespace

// Every station lists every other one as a peer; the configured master (station 1) has
// authenticated all of them.
TEST_P(CoordinationBed, SharedKeyFormsAnAuthenticatedMesh)
{
    std::string const pem = qelt::test::groupKey(21).privatePem;
    StationTestbed bed(GetParam(), groupSettings([&pem](int index) {
                           return json{{"group_auth_key", pem}, {"is_master", index == 0}};
                       }));
    ASSERT_TRUE(bed.ready()) << bed.error();
    for (int i = 0; i < bed.size(); ++i) {
        std::set<std::string> others;
        for (int j = 0; j < bed.size(); ++j) {
            if (j != i) {
                others.insert(bed.serial(j));
            }
        }
        EXPECT_TRUE(bed.waitFor([&] { return peers(status(bed, i)) == others; }, std::chrono::seconds(60)))
            << bed.serial(i) << ": " << status(bed, i).dump();
        if (i == 0) {
            EXPECT_TRUE(bed.waitFor([&] { return peers(status(bed, 0), true) == others; }, std::chrono::seconds(30)))
                << status(bed, 0).dump();
        }
    }
    json const master = status(bed, 0);
    EXPECT_TRUE(master.at("running").get<bool>());
    EXPECT_TRUE(master.at("has_auth_key").get<bool>());
    EXPECT_TRUE(master.at("is_master").get<bool>());
}

INSTANTIATE_TEST_SUITE_P(Stations, CoordinationBed, ::testing::Values(3, 10));

// A station holding another key accepts none of the group's messages and the group none of its.
TEST(CoordinationBedKeys, StationWithAnotherKeyStaysAlone)
{
    std::string const shared = qelt::test::groupKey(22).privatePem;
    std::string const other = qelt::test::groupKey(23).privatePem;
    StationTestbed bed(3, groupSettings([&](int index) { return json{{"group_auth_key", index == 2 ? other : shared}}; }));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_TRUE(bed.waitFor([&] {
        return peers(status(bed, 0)) == std::set<std::string>{bed.serial(1)} &&
               peers(status(bed, 1)) == std::set<std::string>{bed.serial(0)};
    }, std::chrono::seconds(60)));
    // Long enough for several announces and heartbeats of the odd station.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    bed.drain();
    EXPECT_TRUE(peers(status(bed, 2)).empty()) << status(bed, 2).dump();
    EXPECT_EQ(peers(status(bed, 0)), std::set<std::string>{bed.serial(1)});
    // The refusal is logged as a group message reaches the odd station, not within a set time.
    EXPECT_TRUE(bed.waitFor([&] {
        return bed.station(2).out().find("[Coordination] Signature verification failed, rejecting message") !=
            std::string::npos;
    }, std::chrono::seconds(60))) << bed.station(2).out();
}

// Discovery off and no static peers: the service is not started, the root service says it started,
// and a start through the API answers success with "running" false; stop answers success.
TEST(CoordinationBedStart, DiscoveryOffAndNoPeers)
{
    StationTestbed bed(1, groupSettings([](int) { return json{{"discovery_enabled", false}}; }));
    ASSERT_TRUE(bed.ready()) << bed.error();
    EXPECT_NE(bed.station(0).out().find("StationCoordinationService: discovery disabled and no static peers \u2014 not starting"),
              std::string::npos);
    EXPECT_NE(bed.station(0).out().find("Station Coordination service started"), std::string::npos);
    json const before = status(bed, 0);
    EXPECT_FALSE(before.at("running").get<bool>()) << before.dump();
    EXPECT_FALSE(before.at("has_auth_key").get<bool>()) << "no key is generated without discovery";
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/coordination/start").body, nullptr, false),
              json({{"success", true}, {"message", "Coordination service started"}, {"running", false}}));
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/coordination/stop").body, nullptr, false),
              json({{"success", true}, {"message", "Coordination service stopped"}, {"running", false}}));

    // Switched on through the API: saved, and the service runs after a start.
    json const config = json::parse(bed.http(0, "POST", "/coordination/config", R"({"discovery_enabled":true,"is_master":"yes"})").body,
                                    nullptr, false);
    EXPECT_TRUE(config.at("success").get<bool>()) << config.dump();
    EXPECT_TRUE(config.at("config").at("discovery_enabled").get<bool>());
    EXPECT_FALSE(config.at("config").at("is_master").get<bool>());
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/coordination/start").body, nullptr, false),
              json({{"success", true}, {"message", "Coordination service started"}, {"running", true}}));
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/coordination/start").body, nullptr, false),
              json({{"success", true}, {"message", "Coordination service already running"}, {"running", true}}));
    qelt::test::CurlResponse const empty = bed.http(0, "POST", "/coordination/config", "");
    EXPECT_EQ(empty.status, 400);
}

// The group settings section: the key is taken but never shown, an empty key keeps it, a value of
// the wrong kind saves nothing.
TEST(CoordinationBedStart, GroupSettingsRoutes)
{
    StationTestbed bed(1);
    ASSERT_TRUE(bed.ready()) << bed.error();
    std::string const pem = qelt::test::groupKey(24).privatePem;
    qelt::test::CurlResponse const set =
        bed.http(0, "POST", "/device/group/config", json{{"group_auth_key", pem}, {"station_priority", 7}}.dump());
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, "null");
    qelt::test::CurlResponse const emptyKey =
        bed.http(0, "POST", "/device/group/config", R"({"group_auth_key":"","energy_group_id":3})");
    EXPECT_EQ(emptyKey.status, 200);
    qelt::test::CurlResponse const wrong = bed.http(0, "POST", "/device/group/config", R"({"energy_group_id":"high"})");
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json::parse(wrong.body, nullptr, false), json({{"status", "general_error"}}));
    qelt::test::CurlResponse const notJson = bed.http(0, "POST", "/device/group/config", "{\"group_auth_key\":\"-----BEGIN");
    EXPECT_EQ(notJson.status, 500);

    json const shown = json::parse(bed.http(0, "GET", "/device/group/config").body, nullptr, false);
    EXPECT_FALSE(shown.contains("group_auth_key")) << shown.dump();
    EXPECT_EQ(shown.at("station_priority"), 7);
    EXPECT_EQ(shown.at("energy_group_id"), 3);
    std::string const saved = [&] {
        std::ifstream in(bed.station(0).workDir() / "config.json");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    EXPECT_NE(saved.find("BEGIN PRIVATE KEY"), std::string::npos) << "an empty key keeps the stored one";
    bed.drain();
    EXPECT_EQ(bed.station(0).out().find("BEGIN PRIVATE KEY"), std::string::npos) << "the key is never logged";
}

namespace {

// Holds while `condition` stays true for `span`; false (with the bed drained) at its first lapse.
bool holdsFor(StationTestbed& bed, std::function<bool()> const& condition, std::chrono::seconds span)
{
    auto const end = Clock::now() + span;
    while (Clock::now() < end) {
        if (!condition()) {
            return false;
        }
        bed.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return condition();
}

} // namespace

// A static peer configured on one side only: station 1 dials station 2, station 2 never dials
// back (discovery off, its only static peer is a closed port on its own loopback). Announces and
// heartbeats still flow both ways, so neither side expires the other over several expiry periods
// (30 s, checked every 15 s).
TEST(CoordinationBedPeers, OneSidedStaticPeerKeepsBothSides)
{
    std::string const pem = qelt::test::groupKey(25).privatePem;
    std::string const target = "10.66.0.2"; // station 2 on the bed (checked below)
    StationTestbed bed(2, groupSettings([&](int index) {
                           json const peersOf = index == 0 ? json::array({target}) : json::array({"127.0.0.1:9"});
                           return json{{"group_auth_key", pem}, {"discovery_enabled", false}, {"static_peers", peersOf}};
                       }));
    ASSERT_TRUE(bed.ready()) << bed.error();
    ASSERT_EQ(bed.address(1), target);
    auto const mutual = [&] {
        return peers(status(bed, 0)) == std::set<std::string>{bed.serial(1)} &&
               peers(status(bed, 1)) == std::set<std::string>{bed.serial(0)};
    };
    ASSERT_TRUE(bed.waitFor(mutual, std::chrono::seconds(60))) << status(bed, 0).dump() << status(bed, 1).dump();
    EXPECT_TRUE(holdsFor(bed, mutual, std::chrono::seconds(50))) << status(bed, 0).dump() << status(bed, 1).dump();
    bed.drain();
    for (int i = 0; i < bed.size(); ++i) {
        EXPECT_EQ(bed.station(i).out().find("expired, removing"), std::string::npos) << bed.serial(i);
    }
}

// A partition between stations 1 and 2 of three: both drop each other once it lasted the expiry
// time (30 s, checked every 15 s: 30 to 45 s after the peer was last heard, which is up to 5 s
// before the cut), station 3 keeps both; after the heal they list each other again within 10 s
// (one announce and dial period of 5 s, plus slack for a loaded machine).
TEST(CoordinationBedPeers, PartitionExpiresAndHealRejoins)
{
    std::string const pem = qelt::test::groupKey(26).privatePem;
    StationTestbed bed(3, groupSettings([&pem](int) { return json{{"group_auth_key", pem}}; }));
    ASSERT_TRUE(bed.ready()) << bed.error();
    auto const all = [&](int i) {
        std::set<std::string> others;
        for (int j = 0; j < bed.size(); ++j) {
            if (j != i) {
                others.insert(bed.serial(j));
            }
        }
        return others;
    };
    auto const mesh = [&] {
        for (int i = 0; i < bed.size(); ++i) {
            if (peers(status(bed, i)) != all(i)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(bed.waitFor(mesh, std::chrono::seconds(60)));

    ASSERT_TRUE(bed.partition(0, 1));
    auto const cut = Clock::now();
    auto const apart = [&] {
        return peers(status(bed, 0)) == std::set<std::string>{bed.serial(2)} &&
               peers(status(bed, 1)) == std::set<std::string>{bed.serial(2)};
    };
    auto const anyLost = [&] { return peers(status(bed, 0)).size() < 2 || peers(status(bed, 1)).size() < 2; };
    ASSERT_TRUE(bed.waitFor(anyLost, std::chrono::seconds(70)));
    auto const firstLoss = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut).count();
    EXPECT_GE(firstLoss, 25) << "a peer heard at most 5 s before the cut lives 30 s";
    ASSERT_TRUE(bed.waitFor(apart, std::chrono::seconds(20))) << status(bed, 0).dump() << status(bed, 1).dump();
    auto const bothLost = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - cut).count();
    EXPECT_LE(bothLost, 50) << "expiry runs every 15 s";
    EXPECT_EQ(peers(status(bed, 2)), all(2));

    ASSERT_TRUE(bed.heal(0, 1));
    auto const healed = Clock::now();
    ASSERT_TRUE(bed.waitFor(mesh, std::chrono::seconds(30))) << status(bed, 0).dump() << status(bed, 1).dump();
    auto const rejoin = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - healed).count();
    EXPECT_LE(rejoin, 12) << "the next announce and dial after the heal";
    std::cout << "[ figures  ] first loss " << firstLoss << " s, both lost " << bothLost << " s after the cut; rejoined "
              << rejoin << " s after the heal\n";
}
