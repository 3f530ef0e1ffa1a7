// Discovery between real stations on the test bed: every station hears every other one (and
// itself) within about one send interval, a station whose link goes down drops out of the others'
// tables and comes back when it returns, and the discovery routes of the HTTP API.

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "station_testbed.h"

namespace {

using nlohmann::json;
using qelt::test::StationTestbed;
using Clock = std::chrono::steady_clock;

// A station's table as the API lists it; null when it did not answer.
json table(StationTestbed& bed, int index)
{
    qelt::test::CurlResponse const answer = bed.http(index, "GET", "/discovery");
    if (answer.status != 200) {
        return json();
    }
    json const body = json::parse(answer.body, nullptr, false);
    return body.is_object() && body.contains("results") ? body.at("results") : json();
}

// The serial numbers a station lists with "online" as given.
std::set<std::string> listed(json const& results, bool online)
{
    std::set<std::string> serials;
    if (!results.is_array()) {
        return serials;
    }
    for (json const& entry : results) {
        if (entry.value("online", !online) == online) {
            serials.insert(entry.value("serial_number", std::string()));
        }
    }
    return serials;
}

std::set<std::string> everyone(StationTestbed& bed)
{
    std::set<std::string> serials;
    for (int i = 0; i < bed.size(); ++i) {
        serials.insert(bed.serial(i));
    }
    return serials;
}

class DiscoveryBed : public ::testing::TestWithParam<int> {};

} // namespace

// Every station's table holds every station of the bed, itself included, all online; the first
// packets leave 5 to 5.5 s after the start, so this takes little more than that.
TEST_P(DiscoveryBed, StationsSeeEachOther)
{
    StationTestbed bed(GetParam());
    ASSERT_TRUE(bed.ready()) << bed.error();
    auto const started = Clock::now();
    std::set<std::string> const all = everyone(bed);
    for (int i = 0; i < bed.size(); ++i) {
        EXPECT_TRUE(bed.waitFor([&] { return listed(table(bed, i), true) == all; }, std::chrono::seconds(60)))
            << bed.serial(i) << " lists " << table(bed, i).dump();
    }
    RecordProperty("complete_after_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()));

    // Each entry shows the station's address on the bed (or loopback for the own entry), its
    // name and state.
    json const results = table(bed, 0);
    for (json const& entry : results) {
        std::string const serial = entry.at("serial_number");
        int const index = std::stoi(serial.substr(4)) - 1;
        std::string const ip = entry.at("ip");
        EXPECT_TRUE(ip == bed.address(index) || (index == 0 && ip == "127.0.0.1")) << entry.dump();
        EXPECT_EQ(entry.at("name"), "QELT charger") << entry.dump();
        EXPECT_NE(entry.at("state"), "unknown") << entry.dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Stations, DiscoveryBed, ::testing::Values(2, 10));

// A station whose link goes down is listed offline by the other after 30 s without packets, and
// online again within 30 s of its link coming back; it hears the other again too.
TEST(DiscoveryBedLink, LeavesAndRejoins)
{
    StationTestbed bed(2);
    ASSERT_TRUE(bed.ready()) << bed.error();
    std::set<std::string> const all = everyone(bed);
    ASSERT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), true) == all && listed(table(bed, 1), true) == all; },
                       std::chrono::seconds(60)));

    ASSERT_TRUE(bed.linkDown(1));
    auto const down = Clock::now();
    ASSERT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), false).count(bed.serial(1)) == 1; },
                       std::chrono::seconds(60)));
    EXPECT_GE(Clock::now() - down, std::chrono::seconds(25)) << "offline only once 30 s passed without packets";

    ASSERT_TRUE(bed.linkUp(1));
    auto const up = Clock::now();
    EXPECT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), true) == all; }, std::chrono::seconds(45)))
        << table(bed, 0).dump();
    EXPECT_TRUE(bed.waitFor([&] { return listed(table(bed, 1), true) == all; }, std::chrono::seconds(45)))
        << table(bed, 1).dump();
    EXPECT_LE(Clock::now() - up, std::chrono::seconds(31));
}

// The discovery routes on a running station: starting what runs changes nothing, stopping what
// is stopped still answers success; clear empties table and counter until the next packet; remove
// answers 400 and 404 as it should; a station whose sender stopped is listed offline after 30 s
// and counted in the total only.
TEST(DiscoveryBedRoutes, StartStopClearRemove)
{
    StationTestbed bed(2);
    ASSERT_TRUE(bed.ready()) << bed.error();
    std::set<std::string> const all = everyone(bed);
    ASSERT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), true) == all; }, std::chrono::seconds(60)));

    struct Call {
        char const* method;
        char const* path;
        std::string body;
        int status;
        json answer;
    };
    std::vector<Call> const calls = {
        {"POST", "/discovery/server/start", "", 200,
         {{"success", true}, {"message", "Discovery server already running"}, {"running", true}}},
        {"POST", "/discovery/client/start", "", 200,
         {{"success", true}, {"message", "Discovery client already running"}, {"running", true}}},
        {"POST", "/discovery/remove", "", 400, {{"success", false}, {"message", "Invalid JSON"}}},
        {"POST", "/discovery/remove", R"({"serial_number":5})", 400, {{"success", false}, {"message", "Invalid JSON"}}},
        {"POST", "/discovery/remove", "{}", 400, {{"success", false}, {"message", "Missing serial_number parameter"}}},
        {"POST", "/discovery/remove", R"({"serial_number":"NOPE"})", 404,
         {{"success", false}, {"message", "Device not found"}}},
        {"POST", "/discovery/remove", R"({"serial_number":"BED-01"})", 200,
         {{"success", true}, {"message", "Device removed"}}},
    };
    for (Call const& call : calls) {
        qelt::test::CurlResponse const answer = bed.http(0, call.method, call.path, call.body);
        EXPECT_EQ(answer.status, call.status) << call.path << " " << call.body;
        EXPECT_EQ(json::parse(answer.body, nullptr, false), call.answer) << call.path << " " << call.body;
        EXPECT_EQ(answer.headers.count("content-type") ? answer.headers.at("content-type") : "", "application/json");
    }
    // The own entry, removed, comes back with the station's next packet.
    EXPECT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), true) == all; }, std::chrono::seconds(30)));

    // Station 2 stops sending: station 1 lists it offline after 30 s, counted in the total only.
    json const stopped = {{"success", true}, {"message", "Discovery client stopped"}, {"running", false}};
    EXPECT_EQ(json::parse(bed.http(1, "POST", "/discovery/client/stop").body, nullptr, false), stopped);
    EXPECT_EQ(json::parse(bed.http(1, "POST", "/discovery/client/stop").body, nullptr, false), stopped);
    auto const silent = Clock::now();
    ASSERT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), false).count("BED-02") == 1; }, std::chrono::seconds(60)));
    EXPECT_GE(Clock::now() - silent, std::chrono::seconds(25));
    json const counts = json::parse(bed.http(0, "GET", "/discovery/status").body, nullptr, false);
    EXPECT_EQ(counts.at("server").at("devices_total"), 2) << counts.dump();
    EXPECT_EQ(counts.at("server").at("devices_online"), 1) << counts.dump();
    EXPECT_TRUE(counts.at("server").at("running").get<bool>());
    EXPECT_GE(counts.at("server").at("messages_received").get<int>(), 2);
    EXPECT_TRUE(counts.at("client").at("running").get<bool>());
    EXPECT_GE(counts.at("client").at("messages_sent").get<int>(), 1);

    // With both senders quiet, clear leaves an empty table and counter.
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/discovery/client/stop").body, nullptr, false), stopped);
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/discovery/clear").body, nullptr, false),
              json({{"success", true}, {"message", "Discovery results cleared"}}));
    EXPECT_EQ(json::parse(bed.http(0, "GET", "/discovery").body, nullptr, false), json({{"results", json::array()}}));
    json const empty = json::parse(bed.http(0, "GET", "/discovery/status").body, nullptr, false);
    EXPECT_EQ(empty.at("server").at("messages_received"), 0) << empty.dump();
    EXPECT_EQ(empty.at("server").at("devices_total"), 0) << empty.dump();
    EXPECT_FALSE(empty.at("client").at("running").get<bool>());
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/discovery/client/start").body, nullptr, false),
              json({{"success", true}, {"message", "Discovery client started"}, {"running", true}}));

    // Started again, it is back; a stopped listener reports so and starts with an empty table.
    EXPECT_EQ(json::parse(bed.http(1, "POST", "/discovery/client/start").body, nullptr, false),
              json({{"success", true}, {"message", "Discovery client started"}, {"running", true}}));
    EXPECT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), true) == all; }, std::chrono::seconds(30)));
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/discovery/server/stop").body, nullptr, false),
              json({{"success", true}, {"message", "Discovery server stopped"}, {"running", false}}));
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/discovery/server/stop").body, nullptr, false),
              json({{"success", true}, {"message", "Discovery server stopped"}, {"running", false}}));
    EXPECT_EQ(json::parse(bed.http(0, "POST", "/discovery/server/start").body, nullptr, false),
              json({{"success", true}, {"message", "Discovery server started"}, {"running", true}}));
    json const fresh = json::parse(bed.http(0, "GET", "/discovery/status").body, nullptr, false).at("server");
    EXPECT_LE(fresh.at("devices_total").get<int>(), 2) << fresh.dump();
    EXPECT_TRUE(bed.waitFor([&] { return listed(table(bed, 0), true) == all; }, std::chrono::seconds(30)));
}
