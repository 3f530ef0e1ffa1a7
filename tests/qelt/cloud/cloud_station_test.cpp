// The cloud link in the real station process against the test cloud on loopback: the root service
// starts the client, which connects with the station's certificate, identifies, sends its full
// document, a delta after a card added over the HTTP API and an incident raised over it. A kill -9
// of both ends in the middle of an exchange loses no history row's "sent" state and sends no
// acknowledged row again. A station without a cloud server of its own contacts nobody.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/curl_client.h"
#include "support/shell_command.h"
#include "support/station_process.h"
#include "test_cloud_peer.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::test::CloudCerts;
using qelt::test::StationProcess;
using qelt::test::TestCloud;

constexpr uint32_t kNotificationFlags = 0x41; // request + notification
constexpr std::chrono::seconds kLimit{40};

std::string plain(std::string const& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

int httpPort(StationProcess& station)
{
    static std::regex const line("HTTP server listens on 0\\.0\\.0\\.0:([0-9]+)[^0-9]");
    auto const deadline = std::chrono::steady_clock::now() + qelt::test::kStationWaitLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch match;
        std::string const out = station.out();
        if (std::regex_search(out, match, line)) {
            return std::stoi(match[1]);
        }
        station.waitForOut("\n[never logged]", std::chrono::milliseconds(200));
    }
    return 0;
}

qelt::test::CurlResponse post(int port, std::string const& path, json const& body)
{
    qelt::test::CurlRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + path;
    request.body = body.dump();
    request.sendBody = true;
    request.headers.push_back("Content-Type: application/json");
    return qelt::test::curl(request);
}

std::string sqlite(fs::path const& db, std::string const& sql)
{
    qelt::test::ShellResult const r =
        qelt::test::runShell("sqlite3 -cmd '.timeout 10000' '" + db.string() + "' \"" + sql + "\"");
    return r.lines.empty() ? std::string() : r.lines.front();
}

// A finished, unsent charging-history row with its own internal id.
void addHistoryRow(fs::path const& db, int internalId)
{
    int64_t const now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    sqlite(db, "INSERT INTO charging_reports (start_timestamp, stop_timestamp, evse_id, evse_internal_id, stop_reason, "
               "internal_id) VALUES (" +
                   std::to_string(now - 60000) + ", " + std::to_string(now) + ", 7, '7', 'local', '" +
                   std::to_string(internalId) + "');");
}

std::string sentOf(fs::path const& db, int internalId)
{
    return sqlite(db, "SELECT sent FROM charging_reports WHERE internal_id = '" + std::to_string(internalId) + "';");
}

bool isUpdate(json const& e)
{
    return e.value("event", "") == "message" && e.contains("json") && e.at("json").is_object() &&
           e.at("json").value("cmd", "") == "update";
}

std::string scope(json const& update) { return update.at("json").at("args").value("update_scope", ""); }

// Whether the update carries the history row of that internal id.
bool carriesRow(json const& update, int internalId)
{
    json const& args = update.at("json").at("args");
    if (!args.contains("charging_history") || !args["charging_history"].contains("records")) {
        return false;
    }
    for (json const& record : args["charging_history"]["records"]) {
        auto const it = record.find("internal_id");
        if (it == record.end()) {
            continue;
        }
        if ((it->is_number() && it->get<int64_t>() == internalId) ||
            (it->is_string() && it->get<std::string>() == std::to_string(internalId))) {
            return true;
        }
    }
    return false;
}

bool carriesCard(json const& update, std::string const& uid)
{
    json const& args = update.at("json").at("args");
    return args.contains("rfid_cards") && args["rfid_cards"].dump().find(uid) != std::string::npos;
}

class CloudStation : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string const reason = TestCloud::unavailableReason();
        if (!reason.empty()) {
            QELT_MISSING_PEER(reason);
        }
        ASSERT_TRUE(certs.ok());
    }

    // The station's configuration with its cloud on the test cloud at `port`; the certificates where
    // a board keeps them (under the station's host root).
    static json config(int port)
    {
        return {{"version", "1.0"},
                {"cloud_stream",
                 {{"address", "127.0.0.1"},
                  {"port", port},
                  {"reconnect_timeout_sec", 1},
                  {"cert_chain_path", "/data/cert/ca/server-ca-chain.cert.pem"},
                  {"cert_dir", "/data/cert/client"},
                  {"private_key_dir", "/data/cert/client"}}}};
    }

    // Writes the configuration and puts the test CA and the station's client certificate and key
    // into the host root.
    StationProcess::Prepare prepare(json const& cfg) const
    {
        return [this, cfg](fs::path const& workDir, fs::path const& hostRoot) {
            std::ofstream(workDir / "config.json") << cfg.dump(4);
            fs::create_directories(hostRoot / "data/cert/ca");
            fs::create_directories(hostRoot / "data/cert/client");
            fs::copy_file(certs.caPath(), hostRoot / "data/cert/ca/server-ca-chain.cert.pem", fs::copy_options::overwrite_existing);
            for (std::string const& file : {certs.clientCert(), certs.clientKey()}) {
                fs::copy_file(file, hostRoot / "data/cert/client" / fs::path(file).filename(), fs::copy_options::overwrite_existing);
            }
        };
    }

    static StationProcess::Options options()
    {
        StationProcess::Options o;
        o.environment.push_back("QELT_MACHINE_SERIAL=" + qelt::test::kStationSerial);
        return o;
    }

    static void rules(TestCloud& cloud, json const& updateAnswers)
    {
        json all = qelt::test::acceptingRules();
        all["update"] = updateAnswers;
        all["incident_report"] = {{{"status", 0}}};
        ASSERT_TRUE(cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", all}}));
    }

    static void syncConfig(TestCloud& cloud)
    {
        static uint32_t streamId = 61000;
        ASSERT_TRUE(cloud.commandDone({{"cmd", "send"},
                                       {"streamId", ++streamId},
                                       {"flags", kNotificationFlags},
                                       {"json", {{"cmd", "server.sync_config"}, {"args", {{"sync_versions", json::object()}}}}}}));
    }

    // Waits for the identified link, then announces the sync versions and takes the full document.
    static void identifyAndFullDocument(TestCloud& cloud, StationProcess& station)
    {
        std::optional<json> const open = cloud.next("open", kLimit);
        ASSERT_TRUE(open) << plain(station.out());
        EXPECT_EQ(open->value("clientCN", ""), "station-" + qelt::test::kStationSerial);
        std::optional<json> const identify = cloud.next(
            [](json const& e) {
                return e.value("event", "") == "message" && e.contains("json") && e["json"].is_object() &&
                       e["json"].value("cmd", "") == "identify";
            },
            kLimit);
        ASSERT_TRUE(identify) << plain(station.out());
        EXPECT_EQ(identify->at("json").at("args").value("serial_number", ""), qelt::test::kStationSerial);
        ASSERT_TRUE(cloud.next("answered", kLimit));
        syncConfig(cloud);
        std::optional<json> const full = cloud.next(isUpdate, kLimit);
        ASSERT_TRUE(full) << plain(station.out());
        EXPECT_EQ(scope(*full), "full");
        EXPECT_EQ(full->at("json").value("serial_number", ""), qelt::test::kStationSerial);
    }

    CloudCerts certs;
};

// Connect, identify, full document, a delta with the card added over the API, and the incident
// raised over it (the flush runs every 30 s); the station then stops without an error line and
// without a card UID in its log.
TEST_F(CloudStation, ConnectsIdentifiesAndSynchronises)
{
    TestCloud cloud;
    int const cloudPort = cloud.start(certs.serverOptions());
    ASSERT_NE(cloudPort, 0);
    rules(cloud, {{{"status", 1}}});
    json const cfg = config(cloudPort);
    StationProcess station({"--config", "./config.json", "--db", "./database"}, prepare(cfg), options());
    int const port = httpPort(station);
    ASSERT_GT(port, 0) << plain(station.out()) << station.err();
    identifyAndFullDocument(cloud, station);
    if (HasFatalFailure()) {
        return;
    }

    std::string const uid = "04C1D2E3F4A5B6";
    ASSERT_EQ(post(port, "/rfid/card/add", {{"uid", uid}, {"name", "Cloud card"}}).status, 200);
    std::optional<json> const delta = cloud.next([&](json const& e) { return isUpdate(e) && carriesCard(e, uid); }, kLimit);
    ASSERT_TRUE(delta) << plain(station.out());
    EXPECT_EQ(scope(*delta), "delta");

    ASSERT_EQ(post(port, "/incident", {{"key", "cloud-station-test"}, {"type", "warning"}, {"message", "raised by the test"}})
                  .status,
              200);
    std::optional<json> const report = cloud.next(
        [](json const& e) {
            return e.value("event", "") == "message" && e.contains("json") && e["json"].is_object() &&
                   e["json"].value("cmd", "") == "incident_report" && e["json"].dump().find("cloud-station-test") != std::string::npos;
        },
        std::chrono::seconds(45));
    ASSERT_TRUE(report) << plain(station.out());

    qelt::test::CurlResponse const status = qelt::test::curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/cloud/status");
    EXPECT_EQ(json::parse(status.body, nullptr, false), (json{{"status", "connected"}, {"running", true}})) << status.body;

    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << plain(station.out());
    std::string const log = plain(station.out());
    EXPECT_NE(log.find("CloudStreamClient stopped"), std::string::npos) << log;
    EXPECT_EQ(log.find(uid), std::string::npos) << "a card UID in full in the log";
    EXPECT_EQ(log.find("[erro]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[crit]"), std::string::npos) << log;
}

// A kill -9 of station and cloud while the cloud holds back its answer to a delta: the row that
// was acknowledged stays sent and never travels again; the row in flight stays unsent, travels
// after both restart and is marked sent by that acknowledgement only once.
TEST_F(CloudStation, KillNineMidSyncKeepsHistorySentState)
{
    constexpr int kAcknowledged = 9001;
    constexpr int kInFlight = 9002;
    fs::path firstWork;
    {
        TestCloud cloud;
        int const cloudPort = cloud.start(certs.serverOptions());
        ASSERT_NE(cloudPort, 0);
        rules(cloud, {{{"status", 1}}});
        json const cfg = config(cloudPort);
        auto station = std::make_unique<StationProcess>(
            std::vector<std::string>{"--config", "./config.json", "--db", "./database"},
            prepare(cfg), options());
        int const port = httpPort(*station);
        ASSERT_GT(port, 0) << plain(station->out());
        fs::path const db = station->workDir() / "database";
        identifyAndFullDocument(cloud, *station);
        if (HasFatalFailure()) {
            return;
        }

        // A card added over the API makes the station send a delta at once, with the unsent rows.
        addHistoryRow(db, kAcknowledged);
        ASSERT_EQ(post(port, "/rfid/card/add", {{"uid", "04A0A0A0A0A001"}}).status, 200);
        ASSERT_TRUE(cloud.next([&](json const& e) { return isUpdate(e) && carriesRow(e, kAcknowledged); }, kLimit));
        auto const deadline = std::chrono::steady_clock::now() + kLimit;
        while (sentOf(db, kAcknowledged) != "1" && std::chrono::steady_clock::now() < deadline) {
            cloud.drain(std::chrono::milliseconds(100));
        }
        ASSERT_EQ(sentOf(db, kAcknowledged), "1");

        // The next delta is left unanswered; both ends die while the station waits.
        rules(cloud, {{{"silent", true}}});
        addHistoryRow(db, kInFlight);
        ASSERT_EQ(post(port, "/rfid/card/add", {{"uid", "04A0A0A0A0A002"}}).status, 200);
        std::optional<json> const inFlight =
            cloud.next([&](json const& e) { return isUpdate(e) && carriesRow(e, kInFlight); }, kLimit);
        ASSERT_TRUE(inFlight) << plain(station->out());
        EXPECT_FALSE(carriesRow(*inFlight, kAcknowledged)) << "an acknowledged row sent again";
        station->signal(SIGKILL);
        EXPECT_EQ(station->waitExit(), 128 + SIGKILL);
        cloud.stop();
        EXPECT_EQ(sentOf(db, kAcknowledged), "1");
        EXPECT_EQ(sentOf(db, kInFlight), "0");
        // The second station starts from what the first one left on disk.
        firstWork = fs::path("/tmp") / ("qelt-cloud-kill-" + std::to_string(::getpid()));
        fs::remove_all(firstWork);
        fs::copy(station->workDir(), firstWork, fs::copy_options::recursive);
    }

    TestCloud cloud;
    int const cloudPort = cloud.start(certs.serverOptions());
    ASSERT_NE(cloudPort, 0);
    rules(cloud, {{{"status", 1}}});
    json const cfg = config(cloudPort);
    StationProcess station({"--config", "./config.json", "--db", "./database"},
                           [&](fs::path const& workDir, fs::path const& hostRoot) {
                               fs::copy(firstWork, workDir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
                               prepare(cfg)(workDir, hostRoot);
                           },
                           options());
    fs::remove_all(firstWork);
    int const port = httpPort(station);
    ASSERT_GT(port, 0) << plain(station.out());
    fs::path const db = station.workDir() / "database";
    EXPECT_EQ(sentOf(db, kAcknowledged), "1");
    identifyAndFullDocument(cloud, station);
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(post(port, "/rfid/card/add", {{"uid", "04A0A0A0A0A003"}}).status, 200);
    std::optional<json> const again = cloud.next([&](json const& e) { return isUpdate(e) && carriesRow(e, kInFlight); }, kLimit);
    ASSERT_TRUE(again) << plain(station.out());
    EXPECT_FALSE(carriesRow(*again, kAcknowledged)) << "an acknowledged row sent again";
    auto const deadline = std::chrono::steady_clock::now() + kLimit;
    while (sentOf(db, kInFlight) != "1" && std::chrono::steady_clock::now() < deadline) {
        cloud.drain(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(sentOf(db, kInFlight), "1");

    // The next delta carries neither row.
    std::string const uid = "04A0A0A0A0A004";
    ASSERT_EQ(post(port, "/rfid/card/add", {{"uid", uid}}).status, 200);
    std::optional<json> const after = cloud.next([&](json const& e) { return isUpdate(e) && carriesCard(e, uid); }, kLimit);
    ASSERT_TRUE(after) << plain(station.out());
    EXPECT_FALSE(carriesRow(*after, kInFlight));
    EXPECT_FALSE(carriesRow(*after, kAcknowledged));
    EXPECT_EQ(sqlite(db, "SELECT COUNT(*) FROM charging_reports;"), "2");

    station.signal(SIGTERM);
    EXPECT_EQ(station.waitExit(), 0) << plain(station.out());
}

// A station with the built-in placeholder server starts without an error line, resolves and
// contacts nothing, and reports the cloud service as not running.
TEST(CloudStationDefault, PlaceholderServerContactsNobody)
{
    StationProcess station({"--db", "./database"});
    int const port = httpPort(station);
    ASSERT_GT(port, 0) << plain(station.out()) << station.err();
    ASSERT_TRUE(station.waitForOut("QELT service started successfully")) << plain(station.out());
    qelt::test::CurlResponse const status = qelt::test::curl("GET", "http://127.0.0.1:" + std::to_string(port) + "/cloud/status");
    json const answer = json::parse(status.body, nullptr, false);
    EXPECT_EQ(answer.value("running", true), false) << status.body;
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << plain(station.out());
    std::string const log = plain(station.out());
    EXPECT_NE(log.find("Cloud stream: no cloud server configured, not connecting"), std::string::npos) << log;
    EXPECT_EQ(log.find("Resolving domain"), std::string::npos) << log;
    EXPECT_EQ(log.find("CloudStreamClient worker started"), std::string::npos) << log;
    EXPECT_EQ(log.find("[erro]"), std::string::npos) << log;
    EXPECT_EQ(log.find("[crit]"), std::string::npos) << log;
}

} // namespace
