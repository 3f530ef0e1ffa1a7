// Sync sessions between real stations on the test bed: two stations of one topological group
// sharing the group key; the configured master pushes its media files to the other over the API,
// and each file arrives with the same bytes.
//
// The push is started by POST "/topological-sync/broadcast"; a build without that route skips the
// test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/sync/sync_session_test_support.h"
#include "station_testbed.h"

namespace {

using nlohmann::json;
using qelt::test::StationTestbed;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool waitOn(StationTestbed& bed, std::function<bool()> const& condition, std::chrono::seconds limit)
{
    auto const deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        bed.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return true;
}

bool authenticatedPeer(StationTestbed& bed, int index)
{
    json const body = json::parse(bed.http(index, "GET", "/coordination/status").body, nullptr, false);
    if (!body.is_object() || !body.contains("coordination")) {
        return false;
    }
    for (json const& peer : body["coordination"].value("connected_stations", json::array())) {
        if (peer.value("authenticated", false)) {
            return true;
        }
    }
    return false;
}

std::vector<std::size_t> const kSizes = {1, 65537, 200000};

} // namespace

// The master pushes three media files to the other station; the answer reports one station synced
// with three files, and the other station's media folder holds the same bytes.
TEST(SyncSessionBed, MasterPushesMediaFilesToTheGroup)
{
    std::string const pem = qelt::test::groupKey(31).privatePem;
    StationTestbed bed(2, [&](int index, fs::path const& work, fs::path const& hostRoot) {
        json const config = {{"version", "1.0"},
                             {"device", {{"custom_name", "Bay " + std::to_string(index + 1)}}},
                             {"group",
                              {{"group_auth_key", pem}, {"is_master", index == 0}, {"topological_group_id", 5}}}};
        std::ofstream(work / "config.json") << config.dump(4);
        fs::create_directories(hostRoot / "home/device-manager");
        if (index == 0) {
            for (std::size_t i = 0; i < kSizes.size(); ++i) {
                qelt::test::writeFileBytes(hostRoot / "home/device-manager" / ("clip" + std::to_string(i) + ".mp4"),
                                           qelt::test::patternBytes(kSizes[i], static_cast<uint32_t>(i)));
            }
        }
    });
    ASSERT_TRUE(bed.ready()) << bed.error();
    // The root service started coordination; a start over the API makes the session managers.
    for (int i = 0; i < 2; ++i) {
        json const started = json::parse(bed.http(i, "POST", "/coordination/start").body, nullptr, false);
        ASSERT_TRUE(started.is_object() && started.value("success", false)) << started.dump();
    }
    ASSERT_TRUE(waitOn(bed, [&] { return authenticatedPeer(bed, 0); }, std::chrono::seconds(40)));

    qelt::test::CurlResponse const answer =
        bed.http(0, "POST", "/topological-sync/broadcast",
                 json{{"data_types", {"rfid_cards"}}, {"include_files", true}, {"timeout_per_station_sec", 30}}.dump());
    json const body = json::parse(answer.body, nullptr, false);
    if (answer.status == 500 && body.is_object() && body.value("status", "") == "general_error") {
        GTEST_SKIP() << "this build has no sync broadcast route";
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(body.value("success", false), true) << answer.body;
    EXPECT_EQ(body.value("stations_synced", 0), 1) << answer.body;
    ASSERT_EQ(body.value("station_results", json::array()).size(), 1u) << answer.body;
    EXPECT_EQ(body["station_results"][0].value("station_ip", ""), bed.address(1));
    EXPECT_EQ(body["station_results"][0].value("files_synced", 0), 3);
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        fs::path const received =
            bed.station(1).hostRoot() / "home/device-manager" / ("clip" + std::to_string(i) + ".mp4");
        EXPECT_EQ(qelt::test::readFileBytes(received), qelt::test::patternBytes(kSizes[i], static_cast<uint32_t>(i)))
            << received;
    }
}
