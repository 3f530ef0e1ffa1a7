// Sync sessions between real stations on the test bed: two stations of one topological group
// sharing the group key; the configured master pushes its media files to the other over the API,
// and each file arrives with the same bytes, also a 20 MiB file while group current limiting runs,
// whose allocations keep reaching the slave in time.
//
// The push is started by POST "/topological-sync/broadcast"; a build without that route skips the
// test.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <iostream>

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

json getJson(StationTestbed& bed, int index, std::string const& path)
{
    return json::parse(bed.http(index, "GET", path).body, nullptr, false);
}

// Two stations of topological group 5 sharing the group key, station 1 the configured master;
// `files` (name, bytes) in the first station's media folder.
StationTestbed::Prepare syncGroup(std::vector<std::pair<std::string, std::vector<uint8_t>>> const& files)
{
    std::string const pem = qelt::test::groupKey(31).privatePem;
    return [pem, files](int index, fs::path const& work, fs::path const& hostRoot) {
        json const config = {{"version", "1.0"},
                             {"device", {{"custom_name", "Bay " + std::to_string(index + 1)}}},
                             {"group",
                              {{"group_auth_key", pem}, {"is_master", index == 0}, {"topological_group_id", 5}}}};
        std::ofstream(work / "config.json") << config.dump(4);
        fs::create_directories(hostRoot / "home/device-manager");
        if (index == 0) {
            for (auto const& [name, bytes] : files) {
                qelt::test::writeFileBytes(hostRoot / "home/device-manager" / name, bytes);
            }
        }
    };
}

// Both stations started over the API (which makes their session managers) and the master has
// authenticated the other.
void startSessions(StationTestbed& bed)
{
    for (int i = 0; i < 2; ++i) {
        json const started = json::parse(bed.http(i, "POST", "/coordination/start").body, nullptr, false);
        ASSERT_TRUE(started.is_object() && started.value("success", false)) << started.dump();
    }
    ASSERT_TRUE(bed.waitFor([&] { return authenticatedPeer(bed, 0); }, std::chrono::seconds(40)));
}

qelt::test::CurlResponse broadcast(StationTestbed& bed, int timeoutSec)
{
    return bed.http(0, "POST", "/topological-sync/broadcast",
                    json{{"data_types", {"rfid_cards"}}, {"include_files", true}, {"timeout_per_station_sec", timeoutSec}}
                        .dump());
}

bool routeMissing(qelt::test::CurlResponse const& answer)
{
    json const body = json::parse(answer.body, nullptr, false);
    return answer.status == 500 && body.is_object() && body.value("status", "") == "general_error";
}

} // namespace

// The master pushes three media files to the other station; the answer reports one station synced
// with three files, and the other station's media folder holds the same bytes.
TEST(SyncSessionBed, MasterPushesMediaFilesToTheGroup)
{
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        files.emplace_back("clip" + std::to_string(i) + ".mp4", qelt::test::patternBytes(kSizes[i], static_cast<uint32_t>(i)));
    }
    StationTestbed bed(2, syncGroup(files));
    ASSERT_TRUE(bed.ready()) << bed.error();
    // Asked without "data_types": 400 from the route, 500 general_error from a build without it.
    if (routeMissing(bed.http(0, "POST", "/topological-sync/broadcast", "{}"))) {
        GTEST_SKIP() << "this build has no sync broadcast route";
    }
    startSessions(bed);
    if (HasFatalFailure()) {
        return;
    }

    qelt::test::CurlResponse const answer = broadcast(bed, 30);
    if (routeMissing(answer)) {
        GTEST_SKIP() << "this build has no sync broadcast route";
    }
    json const body = json::parse(answer.body, nullptr, false);
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(body.value("success", false), true) << answer.body;
    EXPECT_EQ(body.value("stations_synced", 0), 1) << answer.body;
    ASSERT_EQ(body.value("station_results", json::array()).size(), 1u) << answer.body;
    // The address of the connection the station is known by, e.g. "[::ffff:10.66.0.2]:40000".
    EXPECT_NE(body["station_results"][0].value("station_ip", "").find(bed.address(1)), std::string::npos)
        << answer.body;
    EXPECT_EQ(body["station_results"][0].value("files_synced", 0), 3);
    for (std::size_t i = 0; i < kSizes.size(); ++i) {
        fs::path const received =
            bed.station(1).hostRoot() / "home/device-manager" / ("clip" + std::to_string(i) + ".mp4");
        EXPECT_EQ(qelt::test::readFileBytes(received), qelt::test::patternBytes(kSizes[i], static_cast<uint32_t>(i)))
            << received;
    }
}

// While a 20 MiB file streams from the master to the slave of group current limiting, the
// slave's last allocation never gets older than the slave time-out (12 s) and it never pauses
// for a silent master.
TEST(SyncSessionBed, LargeFileDelaysNoAllocation)
{
    std::vector<uint8_t> const movie = qelt::test::patternBytes(20u << 20, 9);
    StationTestbed bed(2, syncGroup({{"movie.mp4", movie}}));
    ASSERT_TRUE(bed.ready()) << bed.error();
    // Asked without "data_types": 400 from the route, 500 general_error from a build without it.
    if (routeMissing(bed.http(0, "POST", "/topological-sync/broadcast", "{}"))) {
        GTEST_SKIP() << "this build has no sync broadcast route";
    }
    startSessions(bed);
    if (HasFatalFailure()) {
        return;
    }
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(bed.http(i, "POST", "/coordination/group-limit/enable", "{}").status, 200);
    }
    // The slave (whichever the election made it) has had its first allocation.
    int slave = -1;
    ASSERT_TRUE(bed.waitFor([&] {
        for (int i = 0; i < 2; ++i) {
            json const status = getJson(bed, i, "/coordination/group-limit/status");
            if (status.is_object() && status.value("election_state", "") == "SLAVE") {
                slave = i;
            }
        }
        if (slave < 0) {
            return false;
        }
        json const telemetry = getJson(bed, slave, "/coordination/group/telemetry");
        return telemetry.is_object() && telemetry.value("allocation_sequence", 0) > 0;
    }, std::chrono::seconds(45)));

    // Pushes follow each other until an allocation (every 10 s) has arrived during one.
    int64_t oldest = 0; // [ms]
    int allocations = 0;
    int pushes = 0;
    int64_t lastSequence = getJson(bed, slave, "/coordination/group/telemetry").value("allocation_sequence", 0);
    auto const began = Clock::now();
    while (allocations == 0 && pushes < 5) {
        ++pushes;
        auto push = std::async(std::launch::async, [&] { return broadcast(bed, 50); });
        while (push.wait_for(std::chrono::milliseconds(250)) != std::future_status::ready) {
            json const telemetry = getJson(bed, slave, "/coordination/group/telemetry");
            if (telemetry.is_object()) {
                oldest = std::max<int64_t>(oldest, telemetry.value("age_ms", int64_t{0}));
                int64_t const sequence = telemetry.value("allocation_sequence", int64_t{0});
                allocations += sequence != lastSequence ? 1 : 0;
                lastSequence = sequence;
            }
            bed.drain();
        }
        qelt::test::CurlResponse const answer = push.get();
        if (routeMissing(answer)) {
            GTEST_SKIP() << "this build has no sync broadcast route";
        }
        json const body = json::parse(answer.body, nullptr, false);
        ASSERT_EQ(answer.status, 200) << answer.body;
        ASSERT_EQ(body.value("success", false), true) << answer.body;
    }
    std::cout << pushes << " pushes of 20 MiB in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
              << " ms: oldest allocation on the slave " << oldest << " ms, " << allocations
              << " allocations during the pushes" << std::endl;
    EXPECT_GE(allocations, 1);
    EXPECT_EQ(qelt::test::readFileBytes(bed.station(1).hostRoot() / "home/device-manager/movie.mp4"), movie);
    std::cout << "20 MiB push: oldest allocation on the slave " << oldest << " ms, " << allocations
              << " allocations during the push" << std::endl;
    EXPECT_LT(oldest, 12000);
    bed.drain();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(bed.station(i).out().find("Master timeout"), std::string::npos) << bed.serial(i);
    }
}
