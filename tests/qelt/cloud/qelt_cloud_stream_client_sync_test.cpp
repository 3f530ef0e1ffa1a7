// The cloud client's data synchronisation against the test cloud: the full station document after
// "server.sync_config", deltas after its acknowledgement, history rows and deletion markers that
// leave only on an acknowledgement, and the fall-backs (not acknowledged, status 87, invalidate).

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qelt/auth_timer.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_manager.h"
#include "station_scratch.h"
#include "test_clock.h"
#include "test_cloud_peer.h"
#include "wait_until.h"

namespace {

using nlohmann::json;
using qelt::CloudStreamClient;
using qelt::test::CloudCerts;
using qelt::test::ScratchStation;
using qelt::test::TestCloud;
using State = CloudStreamClient::WorkerStateE;
using Phase = CloudStreamClient::ConnectionPhaseE;

constexpr uint32_t kNotificationFlags = 0x41; // request + notification
constexpr uint32_t kResponseFlag = 0x02;

class TestClient : public CloudStreamClient {
public:
    explicit TestClient(uint32_t responseTimeoutMs) { m_responseTimeoutMs = responseTimeoutMs; }
    ~TestClient() override { stop(); }
};

// The version reader on its own, for the values a cloud may send.
class VersionReader : public CloudStreamClient {
public:
    using CloudStreamClient::_parseSyncVersions;
};

// A sync version is a whole JSON number from 0 to 2^64 - 1, written as an integer or as a float
// without a fraction; anything else (negative, fractional, 2^64 and beyond, other types) leaves
// the version as it was.
TEST(SyncVersions, OnlyWholeNumbersInRangeAreVersions)
{
    constexpr uint64_t kBefore = 77;
    struct Case {
        char const* text; // the JSON value of "config"
        bool taken;
        uint64_t version; // when taken
    };
    Case const cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {"18446744073709551615", true, 18446744073709551615u}, // 2^64 - 1
        {"3.0", true, 3},
        {"1e19", true, 10000000000000000000u},
        {"9007199254740992.0", true, 9007199254740992u}, // 2^53, exact as a double
        {"-0.0", true, 0},
        {"18446744073709551616", false, 0}, // 2^64: read as a float
        {"1.8446744073709552e19", false, 0}, // 2^64 again
        {"1e30", false, 0},
        {"-5", false, 0},
        {"-1.5", false, 0},
        {"1.5", false, 0},
        {"-9223372036854775808", false, 0},
        {"true", false, 0},
        {"\"3\"", false, 0},
        {"null", false, 0},
        {"[1]", false, 0},
        {"{\"v\": 1}", false, 0},
    };
    for (Case const& c : cases) {
        qelt::ServerSyncVersions versions;
        versions.config = kBefore;
        versions.evse = kBefore;
        json const syncVersions = json::parse(std::string("{\"config\": ") + c.text + ", \"evse\": 5}");
        VersionReader::_parseSyncVersions(syncVersions, versions);
        EXPECT_EQ(versions.config, c.taken ? c.version : kBefore) << c.text;
        EXPECT_EQ(versions.evse, 5u) << c.text << ": the other keys are read either way";
    }
}

class CloudSync : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string const reason = TestCloud::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        ASSERT_TRUE(certs.ok());
        station.initConfig();
        setenv("QELT_MACHINE_SERIAL", qelt::test::kStationSerial.c_str(), 1);
        qelt::DeviceManager::instance().infoLoad();
        port = cloud.start(certs.serverOptions());
        ASSERT_NE(port, 0);
        auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
        *edit = json{{"address", "127.0.0.1"},
                     {"port", port},
                     {"reconnect_timeout_sec", 1},
                     {"cert_chain_path", certs.caPath()},
                     {"cert_dir", certs.path("client")},
                     {"private_key_dir", certs.path("client")}};
    }
    void TearDown() override
    {
        qelt::EnergymeterManager::instance().stop();
    }

    void rules(json const& rules) { ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", rules}})); }
    static json accepted() { return {{"status", 0}, {"json", {{"data", {{"accepted", true}}}}}}; }
    static json answer(uint32_t status) { return {{"status", status}}; }

    void notify(json const& payload)
    {
        static uint32_t streamId = 60000;
        ASSERT_TRUE(cloud.commandDone({{"cmd", "send"}, {"streamId", ++streamId}, {"flags", kNotificationFlags}, {"json", payload}}));
    }
    void syncConfig(json const& versions) { notify({{"cmd", "server.sync_config"}, {"args", {{"sync_versions", versions}}}}); }

    // The next "update" request the cloud received (the whole message event).
    std::optional<json> nextUpdate(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return cloud.next(
            [](json const& e) {
                return e.value("event", "") == "message" && e.contains("json") && e.at("json").is_object() &&
                       e.at("json").value("cmd", "") == "update";
            },
            limit);
    }
    static std::string scope(json const& update) { return update.at("json").at("args").value("update_scope", ""); }
    static std::size_t historyCount(json const& update)
    {
        json const& args = update.at("json").at("args");
        if (!args.contains("charging_history") || !args["charging_history"].contains("records")) {
            return 0;
        }
        return args["charging_history"]["records"].size();
    }

    // A finished, unsent charging-history row; gives its row id.
    static std::string addHistoryRow(int internalId)
    {
        int64_t const now = stl::time::getUTCTimestamp().value();
        ScratchStation::exec("INSERT INTO charging_reports (start_timestamp, stop_timestamp, evse_id, evse_internal_id, "
                             "stop_reason, internal_id) VALUES (" +
                             std::to_string(now - 60000) + ", " + std::to_string(now) + ", 7, '7', 'local', '" +
                             std::to_string(internalId) + "');");
        return ScratchStation::rows("SELECT MAX(id) FROM charging_reports;")[0][0];
    }
    static std::string sentOf(std::string const& rowId)
    {
        return ScratchStation::rows("SELECT sent FROM charging_reports WHERE id = " + rowId + ";")[0][0];
    }

    // Starts the client and waits for the identified link.
    void connect(TestClient& client)
    {
        ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
        ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly && client.workerState() == State::Idle; }));
    }

    qelt::test::LogCapture log{spdlog::level::debug};
    qelt::test::TestClock clock{stl::time::Sec(1000), stl::time::Sec(1780315200)};
    CloudCerts certs;
    ScratchStation station;
    TestCloud cloud;
    int port = 0;
};

// "server.sync_config" brings the full document (with the serial number beside "cmd" and "args");
// its acknowledgement allows deltas, which carry the unsent history rows; a row is marked sent
// only by the acknowledgement of the update that carried it. Versions the notification leaves out
// stay at zero.
TEST_F(CloudSync, FullDocumentThenDeltasWithHistory)
{
    rules({{"identify", {accepted()}}, {"update", {answer(1), answer(5), answer(1)}}, {"device.keep_alive", {answer(0)}}});
    TestClient client(5000);
    connect(client);

    syncConfig({{"evse", 12}, {"config", "7"}});
    std::optional<json> const full = nextUpdate();
    ASSERT_TRUE(full);
    EXPECT_EQ(scope(*full), "full");
    EXPECT_EQ(full->at("json").value("serial_number", ""), qelt::test::kStationSerial);
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::UpdatesAllowed; }));
    EXPECT_TRUE(log.has("[CLOUD] sync_config received (config=0, evse=12, rfid_card=0) → SyncInProgress"));
    EXPECT_TRUE(log.has("[CLOUD] Sync update ACKed → UpdatesAllowed"));
    EXPECT_TRUE(log.has("[FULL-UPDATE-DUMP-BEGIN]"));
    qelt::ServerSyncVersions const versions = client.serverSyncVersions();
    EXPECT_EQ(versions.evse, 12u);
    EXPECT_EQ(versions.config, 0u) << "a version given as text leaves its field";
    EXPECT_TRUE(versions.valid);

    std::string const row = addHistoryRow(4242);
    clock.advance(stl::time::Sec(10));
    std::optional<json> const refused = nextUpdate();
    ASSERT_TRUE(refused);
    EXPECT_EQ(scope(*refused), "delta");
    EXPECT_EQ(historyCount(*refused), 1u);
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("update not acknowledged as persisted (code=5) — retaining 1 record(s)"); }));
    EXPECT_EQ(sentOf(row), "0");

    clock.advance(stl::time::Sec(10));
    std::optional<json> const again = nextUpdate();
    ASSERT_TRUE(again);
    EXPECT_EQ(scope(*again), "delta");
    EXPECT_EQ(historyCount(*again), 1u) << "the row travels again";
    ASSERT_TRUE(qelt::test::waitUntil([&] { return sentOf(row) == "1"; }));
    EXPECT_EQ(client.phase(), Phase::UpdatesAllowed);
}

// The full document of a connection goes again whole until the cloud acknowledges it: after a
// refusal (status 5) and after a lost answer (time-out), never a delta in between.
TEST_F(CloudSync, FullDocumentRepeatedUntilAcknowledged)
{
    rules({{"identify", {accepted()}}, {"update", {answer(5), {{"silent", true}}, answer(1)}}, {"device.keep_alive", {answer(0)}}});
    TestClient client(1500);
    connect(client);
    syncConfig(json::object());
    for (char const* what : {"refused", "unanswered", "acknowledged"}) {
        std::optional<json> const update = nextUpdate();
        ASSERT_TRUE(update) << what;
        EXPECT_EQ(scope(*update), "full") << what;
        if (std::string(what) != "acknowledged") {
            ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle && !log.has("Sync update ACKed"); }));
            ASSERT_TRUE(qelt::test::waitUntil([&] {
                return log.has("update not acknowledged") && (std::string(what) == "refused" || log.has("Failed to receive update response"));
            })) << what;
            clock.advance(stl::time::Sec(10));
        }
    }
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::UpdatesAllowed; }));
}

// Status 87 on an update withdraws the synchronisation: the versions go, the phase falls back to
// keep-alives (a due update becomes a keep-alive), and the next "server.sync_config" brings the
// full document again.
TEST_F(CloudSync, NotConfigSyncedClearsVersionsAndResendsFull)
{
    rules({{"identify", {accepted()}}, {"update", {answer(1), answer(87), answer(1)}}, {"device.keep_alive", {answer(0)}}});
    TestClient client(5000);
    connect(client);
    syncConfig({{"evse", 3}, {"timer", 4}});
    ASSERT_TRUE(nextUpdate());
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::UpdatesAllowed; }));

    addHistoryRow(777);
    clock.advance(stl::time::Sec(10));
    std::optional<json> const delta = nextUpdate();
    ASSERT_TRUE(delta);
    EXPECT_EQ(scope(*delta), "delta");
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly; }));
    EXPECT_TRUE(log.has("[CLOUD] server returned NotConfigSynced (87) — demoting to KeepAliveOnly"));
    qelt::ServerSyncVersions const cleared = client.serverSyncVersions();
    EXPECT_EQ(cleared.evse, 0u);
    EXPECT_EQ(cleared.timer, 0u);
    EXPECT_FALSE(cleared.valid);

    // In KeepAliveOnly a due update is a keep-alive.
    cloud.drain(std::chrono::milliseconds(100));
    clock.advance(stl::time::Sec(10));
    ASSERT_TRUE(cloud.next(
        [](json const& e) { return e.value("event", "") == "message" && e.contains("json") && e["json"].value("cmd", "") == "device.keep_alive"; },
        std::chrono::seconds(20)));
    EXPECT_FALSE(nextUpdate(std::chrono::milliseconds(300)));

    syncConfig({{"evse", 9}});
    std::optional<json> const full = nextUpdate();
    ASSERT_TRUE(full);
    EXPECT_EQ(scope(*full), "full");
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::UpdatesAllowed; }));
}

// A deletion marker recorded while an update waits for its answer is not purged by that
// acknowledgement: it travels in the next delta. (The first marker is recorded before the
// synchronisation begins, so no update can start between its timer's creation and deletion.)
TEST_F(CloudSync, TombstoneAddedInFlightIsKept)
{
    rules({{"identify", {accepted()}}, {"update", {{{"silent", true}}, answer(1)}}, {"device.keep_alive", {answer(0)}}});
    TestClient client(20000);
    connect(client);
    auto addAndDelete = [](char const* name) {
        qelt::AuthTimer timer;
        timer.name.set(stl::String(name));
        timer.day_of_week = {1};
        qelt::cp::InternalId id;
        EXPECT_EQ(qelt::AuthTimerManager::addAuthTimer(timer, id), stl::ErrorE::Ok);
        EXPECT_EQ(qelt::AuthTimerManager::deleteAuthTimer(id), stl::ErrorE::Ok);
    };
    addAndDelete("first");
    syncConfig(json::object());
    std::optional<json> const held = nextUpdate();
    ASSERT_TRUE(held);
    EXPECT_EQ(scope(*held), "full");
    json const& heldList = held->at("json").at("args")["timer_tombstones"]["list"];
    ASSERT_EQ(heldList.size(), 1u);

    addAndDelete("second"); // while the answer is held back
    ASSERT_TRUE(cloud.commandDone(
        {{"cmd", "send"}, {"streamId", held->at("streamId")}, {"flags", kResponseFlag}, {"json", json::object()}, {"status", 1}}));
    std::optional<json> const next = nextUpdate();
    ASSERT_TRUE(next);
    EXPECT_EQ(scope(*next), "delta");
    json const& list = next->at("json").at("args")["timer_tombstones"]["list"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NE(list[0], heldList[0]) << "the acknowledged marker went, the new one stayed";
    ASSERT_TRUE(qelt::test::waitUntil([&] { return qelt::DeviceManager::instance().timerTombstones().list.empty(); }));
    EXPECT_EQ(ScratchStation::rows("SELECT COUNT(*) FROM tombstones;")[0][0], "0");
}

// Notifications that must not disturb anything: sync_config in the wrong phase (warning with the
// phase number), without "sync_versions", unknown, without "cmd"; invalidate without a reason, and
// ignored silently before the synchronisation began.
TEST_F(CloudSync, NotificationTable)
{
    rules({{"identify", {accepted()}}, {"update", {answer(1)}}, {"device.keep_alive", {answer(0)}}});
    TestClient client(5000);
    connect(client);

    notify({{"cmd", "server.sync_invalidate"}});
    notify({{"cmd", "server.sync_config"}, {"args", {{"other", 1}}}});
    notify({{"cmd", "server.sync_config"}, {"args", 5}});
    notify({{"cmd", 12}});
    notify({{"cmd", "server.unknown_thing"}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("ignoring unknown notification cmd: server.unknown_thing"); }));
    EXPECT_EQ(log.count("[CLOUD] sync_config missing sync_versions — ignoring"), 2u);
    EXPECT_FALSE(log.has("sync_invalidate received"));
    EXPECT_EQ(client.phase(), Phase::KeepAliveOnly);

    syncConfig({{"rfid_card", 2}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::UpdatesAllowed; }));
    syncConfig({{"rfid_card", 99}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("[CLOUD] sync_config received in wrong phase (4) — ignoring"); }));
    EXPECT_EQ(client.serverSyncVersions().rfid_card, 2u);

    notify({{"cmd", "server.sync_invalidate"}, {"args", json::object()}});
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly; }));
    EXPECT_TRUE(log.has("[CLOUD] sync_invalidate received (reason=(unspecified)) → KeepAliveOnly"));
    EXPECT_EQ(client.serverSyncVersions().rfid_card, 2u) << "an invalidate keeps the versions";
}

} // namespace
