// The cloud client's worker against the test cloud: identification, keep-alive and its failure
// count, reconnecting with back-off, a cloud that falls silent, the idle worker's sleep, the error
// state and stop; and the back-off itself.

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log_capture.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/config_manager.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/qelt_device.h"
#include "station_scratch.h"
#include "test_clock.h"
#include "test_cloud_peer.h"
#include "thread_wakeups.h"
#include "wait_until.h"

namespace {

using qelt::CloudStreamClient;
using qelt::test::CloudCerts;
using qelt::test::TestCloud;
using State = CloudStreamClient::WorkerStateE;
using Phase = CloudStreamClient::ConnectionPhaseE;

// The back-off: 10, 20, 40, 80, then 120 s for the default base, each plus at most a fifth (never
// more than 9999 ms) from the seeded generator; the same seed gives the same wait.
TEST(CloudBackoff, DelaysAndJitter)
{
    uint32_t delay = 0;
    std::vector<uint32_t> delays;
    for (int i = 0; i < 7; ++i) {
        delay = CloudStreamClient::nextBackoffDelay(delay, 10000);
        delays.push_back(delay);
    }
    EXPECT_EQ(delays, std::vector<uint32_t>({10000, 20000, 40000, 80000, 120000, 120000, 120000}));
    EXPECT_EQ(CloudStreamClient::nextBackoffDelay(0, 1000), 1000u);
    EXPECT_EQ(CloudStreamClient::nextBackoffDelay(64000, 1000), 120000u);

    for (uint32_t const d : {1000u, 10000u, 40000u, 120000u}) {
        std::set<uint32_t> seen;
        for (uint32_t seed = 0; seed < 2000; ++seed) {
            uint32_t const wait = CloudStreamClient::backoffWait(d, seed);
            ASSERT_GE(wait, d);
            ASSERT_LE(wait, d + std::min(d / 5, 9999u)) << d;
            EXPECT_EQ(wait, CloudStreamClient::backoffWait(d, seed));
            seen.insert(wait - d);
        }
        EXPECT_GT(seen.size(), 100u) << d << ": the jitter spreads the waits";
    }
    // The seed mixes every input.
    uint32_t const a = CloudStreamClient::backoffSeed(100, 5, 1700000000, 1000);
    EXPECT_NE(a, CloudStreamClient::backoffSeed(101, 5, 1700000000, 1000));
    EXPECT_NE(a, CloudStreamClient::backoffSeed(100, 6, 1700000000, 1000));
    EXPECT_NE(a, CloudStreamClient::backoffSeed(100, 5, 1700000001, 1000));
    EXPECT_NE(a, CloudStreamClient::backoffSeed(100, 5, 1700000000, 1001));
}

// Connections the cloud has seen so far.
std::size_t opens(TestCloud& cloud)
{
    cloud.drain(std::chrono::milliseconds(50));
    return cloud.countEvents("open");
}

class TestClient : public CloudStreamClient {
public:
    explicit TestClient(uint32_t responseTimeoutMs) { m_responseTimeoutMs = responseTimeoutMs; }
    ~TestClient() override { stop(); }
    // The monotonic time of the last whole frame of the cloud.
    stl::time::TimeValue lastFrame() { return m_transport.connection().lastFrameReceived(); }
};

// The station and the test cloud on the real clocks.
class CloudClientRealTime : public ::testing::Test {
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
        setSection({});
    }

    void setSection(nlohmann::json const& extra)
    {
        nlohmann::json section = certs.stationSection(port);
        section["skip_hostname_check"] = false;
        section.update(extra.is_object() ? extra : nlohmann::json::object());
        auto edit = qelt::ConfigManager::instance().edit("cloud_stream");
        *edit = section;
    }

    void rules(nlohmann::json const& rules) { ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", rules}})); }

    static nlohmann::json accepted() { return {{"status", 0}, {"json", {{"data", {{"accepted", true}}}}}}; }

    // The cloud announces its sync versions; the station's full document, acknowledged by the
    // rules, allows updates.
    void allowUpdates(CloudStreamClient& client)
    {
        ASSERT_TRUE(cloud.commandDone({{"cmd", "send"},
                                       {"streamId", 60001},
                                       {"flags", 0x41}, // request + notification
                                       {"json", {{"cmd", "server.sync_config"}, {"args", {{"sync_versions", {{"evse", 1}}}}}}}}));
        ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::UpdatesAllowed && client.workerState() == State::Idle; }));
    }

    std::optional<nlohmann::json> nextRequest(std::string const& cmd, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return cloud.next(
            [&cmd](nlohmann::json const& e) {
                return e.value("event", "") == "message" && e.contains("json") && e.at("json").is_object() &&
                       e.at("json").value("cmd", "") == cmd;
            },
            limit);
    }

    qelt::test::LogCapture log{spdlog::level::debug};
    CloudCerts certs;
    qelt::test::ScratchStation station{false};
    TestCloud cloud;
    int port = 0;
};

// The same on the test clock.
class CloudClient : public CloudClientRealTime {
protected:
    qelt::test::TestClock clock;
};

// Identification by serial number over the station's certificate; accepted with status 0, the
// client keeps the link alive once the keep-alive falls due.
TEST_F(CloudClient, IdentifyThenKeepAlive)
{
    rules({{"identify", {accepted()}}, {"device.keep_alive", {{{"status", 0}}}}});
    TestClient client(5000);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    std::optional<nlohmann::json> const identify = nextRequest("identify");
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->at("json"),
              nlohmann::json({{"cmd", "identify"}, {"args", {{"serial_number", qelt::test::kStationSerial}}}}));
    ASSERT_EQ(opens(cloud), 1u);
    for (nlohmann::json const& e : cloud.all()) {
        if (e.value("event", "") == "open") {
            EXPECT_EQ(e.value("clientCN", ""), "station-" + qelt::test::kStationSerial);
        }
    }
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly && client.workerState() == State::Idle; }));
    EXPECT_EQ(client.connectionStatus(), 0);
    EXPECT_TRUE(log.has("[CLOUD] Device accepted by server → KeepAliveOnly"));

    clock.advance(stl::time::Sec(20));
    std::optional<nlohmann::json> const keepAlive = nextRequest("device.keep_alive");
    ASSERT_TRUE(keepAlive);
    EXPECT_EQ(keepAlive->at("json"), nlohmann::json({{"cmd", "device.keep_alive"}}));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("Keep alive timer expired") || log.has("Update timer expired"); }));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle; }));
    EXPECT_EQ(opens(cloud), 1u);
}

// A cloud that sends "server.sync_config" right behind its identify answer, in the same turn,
// gets the full document: the notification is not lost while the worker takes the answer in.
TEST_F(CloudClientRealTime, SyncConfigRightBehindTheIdentifyAnswerIsTaken)
{
    nlohmann::json identify = accepted();
    identify["then"] = {{{"streamId", 60002},
                         {"flags", 0x41}, // request + notification
                         {"json", {{"cmd", "server.sync_config"}, {"args", {{"sync_versions", {{"evse", 3}}}}}}}}};
    rules({{"identify", {identify}}, {"device.keep_alive", {{{"status", 0}}}}, {"update", {{{"status", 1}}}}});
    TestClient client(5000);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    std::optional<nlohmann::json> const full = nextRequest("update");
    ASSERT_TRUE(full) << "no full document after a sync_config right behind the identify answer";
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::UpdatesAllowed; }));
    EXPECT_EQ(client.serverSyncVersions().evse, 3u);
    EXPECT_FALSE(log.has("sync_config received in wrong phase"));
}

// An identification that is not accepted (status other than 0, "accepted" false or missing, no
// answer) makes the client reconnect after its back-off.
TEST_F(CloudClient, IdentifyRefusalsReconnect)
{
    struct Case {
        nlohmann::json answer;
        char const* warning;
    };
    std::vector<Case> const cases = {
        {{{"status", 1}, {"json", {{"data", {{"accepted", true}}}}}}, "Identify response failed (wire=Ok, code=1)"},
        {{{"status", 0}, {"json", {{"data", {{"accepted", false}}}}}}, "identify response missing/false 'accepted'"},
        {{{"status", 0}, {"json", {{"other", 1}}}}, "identify response missing/false 'accepted'"},
        {{{"silent", true}}, "Identify response failed (wire=OperationTimedOut, code=4294967295)"},
    };
    for (Case const& c : cases) {
        TestCloud own;
        int const ownPort = own.start(certs.serverOptions());
        ASSERT_NE(ownPort, 0);
        ASSERT_TRUE(own.commandDone({{"cmd", "autoAnswer"}, {"rules", {{"identify", {c.answer, accepted()}}}}}));
        setSection({{"port", ownPort}});
        log.clear();
        TestClient client(700);
        ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
        ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly; }, std::chrono::seconds(30)))
            << c.warning;
        EXPECT_TRUE(log.has(c.warning)) << c.warning;
        EXPECT_TRUE(log.has("Reconnecting in ")) << c.warning;
        EXPECT_EQ(opens(own), 2u) << c.warning;
        client.stop();
    }
}

// Keep-alive failures: a lost answer (time-out) counts, two in a row stay on the connection, a
// success resets the count, the third in a row reconnects.
TEST_F(CloudClient, KeepAliveFailureCount)
{
    nlohmann::json const silent = {{"silent", true}};
    rules({{"identify", {accepted()}}, {"device.keep_alive", {silent, silent, {{"status", 0}}, silent}}});
    TestClient client(700);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly && client.workerState() == State::Idle; }));
    clock.advance(stl::time::Sec(20));
    ASSERT_TRUE(cloud.next([](nlohmann::json const& e) {
        return e.value("event", "") == "answered" && e.value("cmd", "") == "device.keep_alive" && !e.value("silent", false);
    }));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle; }));
    EXPECT_EQ(log.count("Keep-alive response blip (1/3) — retrying on same connection: OperationTimedOut"), 1u);
    EXPECT_EQ(log.count("Keep-alive response blip (2/3) — retrying on same connection: OperationTimedOut"), 1u);
    EXPECT_EQ(cloud.countEvents("open"), 1u);

    clock.advance(stl::time::Sec(20));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("Keep-alive response failed 3x in a row — reconnecting: OperationTimedOut"); },
                                      std::chrono::seconds(30)));
    EXPECT_EQ(log.count("Keep-alive response blip (1/3)"), 2u);
    ASSERT_TRUE(qelt::test::waitUntil([&] { return opens(cloud) == 2; }, std::chrono::seconds(30)));
}

// Status 87 on a keep-alive demotes to KeepAliveOnly and sends the next keep-alive at once.
TEST_F(CloudClient, KeepAliveNotConfigSynced)
{
    rules({{"identify", {accepted()}}, {"device.keep_alive", {{{"status", 87}}, {{"status", 0}}}}});
    TestClient client(5000);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle && client.phase() == Phase::KeepAliveOnly; }));
    clock.advance(stl::time::Sec(20));
    ASSERT_TRUE(nextRequest("device.keep_alive"));
    ASSERT_TRUE(nextRequest("device.keep_alive", std::chrono::seconds(5)));
    EXPECT_TRUE(log.has("[CLOUD] server returned NotConfigSynced (87) on keep-alive — demoting to KeepAliveOnly"));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle; }));
    EXPECT_EQ(client.phase(), Phase::KeepAliveOnly);
}

// A stop while the client waits for a keep-alive answer ends the worker promptly.
TEST_F(CloudClient, StopDuringKeepAliveWait)
{
    rules({{"identify", {accepted()}}, {"device.keep_alive", {{{"silent", true}}}}});
    TestClient client(30000);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle && client.phase() == Phase::KeepAliveOnly; }));
    clock.advance(stl::time::Sec(20));
    ASSERT_TRUE(cloud.next("answered"));
    ASSERT_TRUE(nextRequest("device.keep_alive"));
    auto const started = std::chrono::steady_clock::now();
    client.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(log.has("CloudStreamClient stopping (state=1)"));
    EXPECT_TRUE(log.has("Failed to receive keep_alive response: OperationCanceled"));
    EXPECT_TRUE(log.has("CloudStreamClient worker exiting (state=1)"));
    EXPECT_TRUE(log.has("CloudStreamClient stopped"));
}

// Settings that do not load put the client in the error state, retried with back-off.
TEST_F(CloudClient, BadSettingsGoToError)
{
    setSection({{"log_dir", ""}});
    TestClient client(700);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.count("Failed to load config: InvalidConfig") >= 1; }, std::chrono::seconds(30)));
    // The error countdown (5 s, from construction) keeps the warning from repeating at each retry.
    EXPECT_FALSE(log.has("Cloud stream in error state, will retry connection"));
    clock.advance(stl::time::Sec(5));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("Cloud stream in error state, will retry connection"); },
                                      std::chrono::seconds(30)));
    // The load failed before the back-off base was read: the default 10 s applies.
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.count("Failed to load config: InvalidConfig") >= 2; }, std::chrono::seconds(40)));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.count("Reconnecting in ") >= 2; }));
    EXPECT_EQ(log.count("Cloud stream in error state, will retry connection"), 1u);
    EXPECT_EQ(opens(cloud), 0u);
}

// The keep-alive keeps its own 20 s period, however often the cloud sends: a cloud that sends a
// "server.sync_invalidate" every 5 s for 70 s hears a keep-alive every 20 s, not one in all.
TEST_F(CloudClient, KeepAliveKeepsItsPeriodWhileTheCloudSends)
{
    rules({{"identify", {accepted()}}, {"device.keep_alive", {{{"status", 0}}}}});
    TestClient client(5000);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly && client.workerState() == State::Idle; }));
    auto const isKeepAlive = [](nlohmann::json const& e) {
        return e.value("event", "") == "message" && e.contains("json") && e.at("json").is_object() &&
               e.at("json").value("cmd", "") == "device.keep_alive";
    };
    std::vector<int> heardAt; // [s] of test time
    uint32_t streamId = 61000;
    for (int second = 5; second <= 70; second += 5) {
        ASSERT_TRUE(cloud.commandDone({{"cmd", "send"}, {"streamId", ++streamId}, {"flags", 0x41},
                                       {"json", {{"cmd", "server.sync_invalidate"}, {"args", {{"reason", "tick"}}}}}}));
        ASSERT_TRUE(qelt::test::waitUntil([&] { return client.lastFrame() == stl::time::getUpTime(); }));
        clock.advance(stl::time::Sec(5));
        while (cloud.next(isKeepAlive, std::chrono::milliseconds(400))) {
            heardAt.push_back(second);
        }
        ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle; }));
    }
    ASSERT_GE(heardAt.size(), 3u) << "one keep-alive a period in 70 s";
    for (std::size_t i = 1; i < heardAt.size(); ++i) {
        EXPECT_EQ(heardAt[i] - heardAt[i - 1], 20) << i;
    }
    EXPECT_EQ(opens(cloud), 1u);
}

// A cloud that holds the link but sends nothing more after the handshake: the station drops the
// link once one keep-alive period and the answer's time-out (20 s + 0.7 s here) pass without a
// frame of the cloud, in every phase; the updates it keeps sending meanwhile are no sign of life.
TEST_F(CloudClient, SilentCloudReconnectsWithinKeepAliveWindow)
{
    for (bool const updates : {false, true}) {
        SCOPED_TRACE(updates ? "UpdatesAllowed" : "KeepAliveOnly");
        std::size_t const opened = opens(cloud);
        std::size_t const closed = cloud.countEvents("close");
        rules({{"identify", {accepted()}}, {"device.keep_alive", {{{"status", 0}}}}, {"update", {{{"status", 1}}}}});
        log.clear();
        TestClient client(700);
        ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
        ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly && client.workerState() == State::Idle; }));
        if (updates) {
            allowUpdates(client);
        }
        rules(nlohmann::json::object());

        // Just short of the limit the link stays; the station asks, the cloud does not answer.
        clock.advance(stl::time::Millis(20000));
        ASSERT_TRUE(nextRequest("device.keep_alive"));
        cloud.drain(std::chrono::milliseconds(1500));
        EXPECT_EQ(cloud.countEvents("close"), closed);
        EXPECT_FALSE(log.has("No frame from the cloud"));

        clock.advance(stl::time::Millis(1000));
        ASSERT_TRUE(cloud.next("close", std::chrono::seconds(5)));
        EXPECT_TRUE(log.has("No frame from the cloud for 21000 ms — reconnecting"));
        EXPECT_FALSE(log.has("failed 3x in a row")) << "the silence, not the failure count, ends the link";
        ASSERT_TRUE(qelt::test::waitUntil([&] { return opens(cloud) == opened + 2; }));
        client.stop();
    }
}

// Connected and idle, the client's threads sleep: no polling. A command of the cloud and a local
// change still get their answer and their update at once, long before any countdown falls due.
TEST_F(CloudClientRealTime, IdleClientSleepsUntilWorkComes)
{
    rules({{"identify", {accepted()}}, {"device.keep_alive", {{{"status", 0}}}}, {"update", {{{"status", 1}}}}});
    std::set<pid_t> const before = qelt::test::threadIds();
    TestClient client(5000);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.phase() == Phase::KeepAliveOnly && client.workerState() == State::Idle; }));
    allowUpdates(client);
    std::set<pid_t> const threads = qelt::test::newThreads(before);
    ASSERT_FALSE(threads.empty());
    ASSERT_TRUE(qelt::test::waitUntilAsleep(threads));
    // The next countdown (the update's, 10 s) is far: a sleeping client is not switched at all.
    EXPECT_LE(qelt::test::wakeupsDuring(threads, std::chrono::milliseconds(1000)), 4);

    auto const started = std::chrono::steady_clock::now();
    ASSERT_TRUE(cloud.commandDone({{"cmd", "send"}, {"streamId", 70001}, {"flags", 0x01}, {"json", {{"cmd", "help"}}}}));
    ASSERT_TRUE(cloud.next([](nlohmann::json const& e) { return e.value("event", "") == "message" && e.value("streamId", 0) == 70001; },
                           std::chrono::seconds(5)));
    qelt::DeviceManager::instance().nextSyncVersion();
    ASSERT_TRUE(nextRequest("update", std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << "no countdown brought them";
    EXPECT_EQ(opens(cloud), 1u);
}

} // namespace

namespace {

uint64_t reporterClock() { return static_cast<uint64_t>(stl::time::getUpTime().value()); }

// Incidents go to the cloud only after the identification, 30 s apart; a rejection (status 1)
// puts the batch back at the head and the next flush sends it again; an acknowledged batch is gone.
TEST_F(CloudClient, IncidentFlush)
{
    qelt::incident::IncidentReporter reporter(station.path("incident_spool.jsonl"), {}, &reporterClock);
    qelt::incident::instanceSlot() = &reporter;
    reporter.report("a.cpp:1", "log_error", "first");
    reporter.report("b.cpp:2", "log_error", "second \xff");
    reporter.report("c.cpp:3", "abnormal_restart", "third");
    rules({{"identify", {accepted()}}, {"device.keep_alive", {{{"status", 0}}}},
           {"incident_report", {{{"status", 1}}, {{"status", 0}}}}});
    TestClient client(5000);
    ASSERT_TRUE(client.start(qelt::DeviceManager::instance()));
    ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle && client.phase() == Phase::KeepAliveOnly; }));
    // 30 s as they pass on a link kept alive: the keep-alive due after 20 s is answered.
    auto passThirtySeconds = [&] {
        clock.advance(stl::time::Sec(20));
        ASSERT_TRUE(cloud.next([](nlohmann::json const& e) {
            return e.value("event", "") == "answered" && e.value("cmd", "") == "device.keep_alive";
        }));
        ASSERT_TRUE(qelt::test::waitUntil([&] { return client.workerState() == State::Idle; }));
        clock.advance(stl::time::Sec(10));
    };
    std::vector<nlohmann::json> reports;
    for (int round = 0; round < 2; ++round) {
        passThirtySeconds();
        std::optional<nlohmann::json> const report = nextRequest("incident_report");
        ASSERT_TRUE(report) << round;
        reports.push_back(report->at("json"));
        ASSERT_TRUE(cloud.next([](nlohmann::json const& e) {
            return e.value("event", "") == "answered" && e.value("cmd", "") == "incident_report";
        }));
        // The flush runs within an Idle pass: its end shows in the log, not in the state.
        ASSERT_TRUE(qelt::test::waitUntil([&] { return log.count("[INCIDENT] flush") > static_cast<std::size_t>(round); }));
    }
    ASSERT_TRUE(qelt::test::waitUntil([&] { return log.has("[INCIDENT] flushed 3 incident(s) to server"); }));
    EXPECT_TRUE(log.has("[INCIDENT] flush rejected by server (code=1) — requeued"));
    EXPECT_EQ(reports[0], reports[1]);
    nlohmann::json const& args = reports[0].at("args");
    EXPECT_EQ(args.value("dropped_count", 99u), 0u);
    ASSERT_EQ(args.at("incidents").size(), 3u);
    std::vector<std::string> messages;
    for (nlohmann::json const& i : args.at("incidents")) {
        messages.push_back(i.value("message", ""));
        EXPECT_EQ(i.value("count_delta", 0u), 1u);
        EXPECT_GT(i.value("last_ts_utc", 0u), 0u);
    }
    EXPECT_EQ(messages, std::vector<std::string>({"first", "second \xef\xbf\xbd", "third"}));
    EXPECT_TRUE(reporter.takePending().incidents.empty());

    // Nothing pending: nothing is sent.
    passThirtySeconds();
    cloud.drain(std::chrono::milliseconds(500));
    EXPECT_FALSE(nextRequest("incident_report", std::chrono::milliseconds(200)));
    EXPECT_EQ(opens(cloud), 1u) << "the link was kept alive throughout";
    client.stop();
    qelt::incident::instanceSlot() = nullptr;
}

} // namespace
