#include "qelt/config_manager.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/logger.h"
#include "stl/json_file.h"
#include "support/log_capture.h"

// Every test case runs in a process of its own (gtest_discover_tests), so each one meets a fresh
// ConfigManager::instance().

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qelt::ConfigManager;
using stl::ErrorE;
using stl::parser::SaveFaultE;
using stl::parser::SaveStepE;

using LogCapture = qelt::test::LogCapture;

std::string readFile(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(fs::path const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

json readJson(fs::path const& path)
{
    return json::parse(readFile(path));
}

ino_t inodeOf(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// The default document as the station's settings reference lists it. The two server addresses
// are deployment settings and are checked for their shape only.
json expectedDefaults()
{
    json doc = R"({
        "version": "1.0",
        "device": {
            "name": "QELT charger", "operator_name": "QELT tech", "auto_authorize": false,
            "deactivate": false, "disabled_reason": "", "deactivated_temporarily": false,
            "reactivation_timestamp": 0, "charging_strategy": "boost", "charging_restoration": false,
            "charging_restoration_max_downtime_sec": 0, "charging_power_max_user": 22000,
            "main_circuit_breaker_current_max": 32, "charger_circuit_breaker_current_max": 32,
            "input_phase_count": 1,
            "restrict_charging_on_energymeter_connection_loss": true,
            "restrict_charging_on_electrical_network_anomaly_detection": true,
            "restrict_charging_on_ocpp_connection_loss": true,
            "restrict_charging_on_critical_temperature": true,
            "vendor": "QELT tech", "model": "Tarvo"
        },
        "led": {"brightness_max": 100, "brightness_auto": true, "led_strip": [], "led_zone": []},
        "energymeters": [],
        "buttons": [],
        "rfid": {"rfid_authorization_enabled": true, "readers_config": []},
        "protocols": {
            "user_access": {"modbus_tcp": false, "mqtt": false},
            "modbus_tcp": {"enabled": false, "port": 30502},
            "mqtt": {
                "enabled": false, "broker_address": "", "port": 1883, "username": "", "password": "",
                "topic": "", "client_id": "", "use_tls": false, "insecure_skip_verify": false,
                "ca_cert": "", "client_cert": "", "client_key": ""
            },
            "ocpp": {
                "enabled": false, "version": "1.6", "station_id": "", "heartbeat_interval": 30,
                "ignore_offline_rfid_db": true,
                "ocpp16": {"server_url": "", "use_ssl": false, "insecure_skip_verify": false,
                           "ca_cert": "", "client_cert": "", "client_key": ""},
                "ocpp20": {"server_url": "", "use_ssl": false, "insecure_skip_verify": false,
                           "ca_cert": "", "client_cert": "", "client_key": ""}
            }
        },
        "charging_points": [],
        "group": {"topological_group_id": 0, "energy_group_id": 0, "is_master": false,
                  "discovery_enabled": true, "media_quota_bytes": 1073741824},
        "support": {"allow_remote_support": false, "server_public_key": ""},
        "cloud_stream": {
            "port": 20020, "log_dir": "/var/log/qelt", "max_request_size": 1048576,
            "max_response_size": 1048576, "max_file_size": 1073741824, "reconnect_timeout_sec": 10,
            "cert_chain_path": "/data/cert/ca/server-ca-chain.cert.pem",
            "cert_path": "/data/cert/client/device.crt", "key_path": "/data/cert/client/device.key",
            "cert_dir": "/data/cert/client", "private_key_dir": "/data/cert/client",
            "verify_cert": true, "skip_hostname_check": true
        }
    })"_json;
    struct StateColour {
        char const* state;
        int red, green, blue;
    };
    StateColour const colours[] = {
        {"auth_required", 0, 100, 255},      {"auth_not_required", 0, 255, 20},   {"charging", 0, 255, 20},
        {"charging_done", 255, 255, 255},    {"ev_connected", 0, 100, 255},       {"cannot_authorize_error", 0, 0, 255},
        {"init", 255, 255, 255},             {"rfid_rejected", 255, 0, 0},        {"rfid_accepted", 0, 255, 0},
        {"general_error", 255, 0, 0},        {"energymeter_offline", 255, 0, 255}, {"rfid_reader_offline", 255, 255, 0},
        {"timer_idle", 0, 255, 20},          {"insufficient_current", 255, 128, 0},
    };
    for (StateColour const& c : colours) {
        json const rgb = json::array({c.red, c.green, c.blue});
        doc["led"][std::string("led_color_") + c.state] = rgb;
        doc["led"][std::string("led_color_") + c.state + "_default"] = rgb;
    }
    return doc;
}

// A document of an older firmware and the shape it must be given.
json const kLegacy = R"({
    "version": "1.0",
    "device": {"name": "Legacy", "cso_city": "Oulu", "location_city": "Oulu"},
    "charging_points": [{"charging_mode": 3, "outlet_type": 2}]
})"_json;
json const kLegacyMigrated = R"({
    "version": "1.0",
    "device": {"name": "Legacy", "station_operator": {"city": "Oulu"}, "location": {"city": "Oulu"}},
    "charging_points": [{"charging_mode": "3-phase", "outlet_type": "cable"}]
})"_json;

class ConfigManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_path = m_dir / "config.json";
        m_backup = m_path.string() + ".backup";
    }
    void TearDown() override
    {
        stl::parser::setSaveFaultHook(nullptr);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    fs::path m_dir;
    fs::path m_path;
    fs::path m_backup;
};

// Start in an empty directory: config.json is created 0600 with "version" "1.0" and exactly the ten default sections, indent 4, no warning.
TEST_F(ConfigManagerTest, EmptyDirectoryCreatesDefaultFile)
{
    LogCapture log;
    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);

    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string const text = readFile(m_path);
    json written = json::parse(text);
    EXPECT_EQ(text, written.dump(4));

    std::set<std::string> keys;
    for (auto const& member : written.items()) {
        keys.insert(member.key());
    }
    std::set<std::string> const expectedKeys = {"version", "device",          "led",   "energymeters",
                                                "buttons", "rfid",            "protocols", "charging_points",
                                                "group",   "support",         "cloud_stream"};
    EXPECT_EQ(keys, expectedKeys);

    std::string const support = written["support"]["server_address"].get<std::string>();
    ASSERT_GT(support.size(), 6u);
    EXPECT_EQ(support.substr(support.size() - 6), ":20000");
    EXPECT_FALSE(written["cloud_stream"]["address"].get<std::string>().empty());
    written["support"].erase("server_address");
    written["cloud_stream"].erase("address");
    json const expected = expectedDefaults();
    for (auto const& member : expected.items()) {
        EXPECT_EQ(written[member.key()], member.value()) << member.key();
    }

    EXPECT_TRUE(log.has("info [ConfigManager] Initializing with path: " + m_path.string()));
    EXPECT_TRUE(log.has("debug [ConfigManager] Generating default config"));
    EXPECT_TRUE(log.has("info [ConfigManager] Initialized successfully"));
    EXPECT_FALSE(log.has("warning ")) << log.text();
    // "No file yet" is the expected first start, not a fault.
    EXPECT_FALSE(log.has("error ")) << log.text();
}

// A FIFO in place of the file is unreadable: the start neither waits for a writer nor replaces it,
// it ends with ReadError and error lines; with a good backup the backup's settings are loaded.
TEST_F(ConfigManagerTest, FifoInPlaceOfTheFileDoesNotBlockTheStart)
{
    ::alarm(10); // a start that blocks ends this test process instead of hanging it
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    {
        LogCapture log;
        EXPECT_EQ(ConfigManager::instance().init(m_path), ErrorE::ReadError);
        EXPECT_TRUE(log.has("error Config \"" + m_path.string() + "\" could not be read.")) << log.text();
        EXPECT_TRUE(fs::is_fifo(m_path));
    }
    writeFile(m_backup, kLegacyMigrated.dump(4));
    EXPECT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    EXPECT_EQ(ConfigManager::instance().getSection("device")["name"], "Legacy");
    ::alarm(0);
}

// A current file that does not parse while its backup does: the backup is loaded and migrated, and the backup itself survives.
TEST_F(ConfigManagerTest, CorruptFileWithGoodBackupLoadsTheBackup)
{
    writeFile(m_path, "{\"device\": {\"name\": \"tor");
    std::string const backupText = kLegacy.dump(4);
    writeFile(m_backup, backupText);

    LogCapture log;
    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    EXPECT_TRUE(log.hasMessage("[ConfigManager] Loaded existing config from " + m_backup.string())) << log.text();
    EXPECT_EQ(ConfigManager::instance().getSection("device"), kLegacyMigrated["device"]);
    // The migration changed it, so it was written back; the broken bytes were not copied over the backup.
    EXPECT_EQ(readJson(m_path), kLegacyMigrated);
    EXPECT_EQ(readFile(m_backup), backupText);
}

// Loaded from the backup without any migration, the file is not rewritten.
TEST_F(ConfigManagerTest, BackupInCurrentShapeIsNotWrittenBack)
{
    std::string const broken = "not json";
    writeFile(m_path, broken);
    writeFile(m_backup, kLegacyMigrated.dump(4));

    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    EXPECT_EQ(ConfigManager::instance().getSection("charging_points"), kLegacyMigrated["charging_points"]);
    EXPECT_EQ(readFile(m_path), broken);
}

// A lost file whose backup survived: the settings come from the backup, not from the defaults,
// and the start log names the backup, so a technician sees that it is in force.
TEST_F(ConfigManagerTest, MissingFileWithBackupLoadsTheBackup)
{
    writeFile(m_backup, kLegacyMigrated.dump(4));
    LogCapture log;
    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    EXPECT_EQ(ConfigManager::instance().getSection("device")["name"], "Legacy");
    EXPECT_TRUE(log.hasMessage("[ConfigManager] Loaded existing config from " + m_backup.string())) << log.text();
}

// Neither file nor backup parses: the defaults are generated and written; the backup keeps its own bytes.
TEST_F(ConfigManagerTest, BothUnparsableGiveDefaults)
{
    writeFile(m_path, "{]");
    writeFile(m_backup, "[}");
    LogCapture log;
    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    EXPECT_TRUE(log.has("warning [ConfigManager] Failed to load config from " + m_path.string() +
                        ", regenerating defaults"));
    json const written = readJson(m_path);
    EXPECT_EQ(written["version"], "1.0");
    EXPECT_EQ(written["device"]["name"], "QELT charger");
    EXPECT_EQ(readFile(m_backup), "[}");
}

// A file that is valid JSON but no object holds no sections: the backup is taken instead.
TEST_F(ConfigManagerTest, NonObjectDocumentFallsBackToBackup)
{
    writeFile(m_path, "0");
    writeFile(m_backup, kLegacyMigrated.dump(4));
    LogCapture log;
    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    EXPECT_EQ(ConfigManager::instance().getSection("device")["name"], "Legacy");
    EXPECT_TRUE(log.hasMessage("[ConfigManager] Config in " + m_path.string() + " is not a JSON object")) << log.text();
    EXPECT_TRUE(log.hasMessage("[ConfigManager] Loaded existing config from " + m_backup.string())) << log.text();
}

// "version" is written only with the defaults: a loaded file without it stays without it.
TEST_F(ConfigManagerTest, LoadedFileWithoutVersionGetsNone)
{
    json const doc = {{"device", {{"name", "X"}}}};
    writeFile(m_path, doc.dump(4));
    writeFile(m_backup, kLegacyMigrated.dump(4));
    ino_t const before = inodeOf(m_path);
    LogCapture log;
    ASSERT_EQ(ConfigManager::instance().init(m_path), ErrorE::Ok);
    EXPECT_EQ(inodeOf(m_path), before);
    // A file that parses is the one loaded, even with a backup beside it.
    EXPECT_TRUE(log.hasMessage("[ConfigManager] Loaded existing config from " + m_path.string())) << log.text();

    ConfigManager::instance().section("rs485");
    ASSERT_EQ(ConfigManager::instance().saveIfDirty(), ErrorE::Ok);
    json const expected = {{"device", {{"name", "X"}}}, {"rs485", json::object()}};
    EXPECT_EQ(readJson(m_path), expected);
}

// Readers change nothing; section() creates the member and marks dirty; saveIfDirty writes only when dirty.
TEST_F(ConfigManagerTest, AccessorsAndDirtyFlag)
{
    ConfigManager& config = ConfigManager::instance();
    ASSERT_EQ(config.init(m_path), ErrorE::Ok);
    ino_t inode = inodeOf(m_path);

    // Every save renames a new file into place, so a new inode means a write.
    EXPECT_EQ(config.saveIfDirty(), ErrorE::Ok);
    EXPECT_EQ(inodeOf(m_path), inode);

    EXPECT_EQ(&config.sectionConst("rs485"), &ConfigManager::s_emptyObject);
    EXPECT_EQ(config.getSection("services"), json::object());
    { auto view = config.view("device"); EXPECT_EQ((*view)["name"], "QELT charger"); }
    EXPECT_EQ(config.saveIfDirty(), ErrorE::Ok);
    EXPECT_EQ(inodeOf(m_path), inode);
    EXPECT_FALSE(readJson(m_path).contains("rs485"));

    EXPECT_EQ(config.section("rs485"), json::object());
    EXPECT_EQ(config.saveIfDirty(), ErrorE::Ok);
    EXPECT_NE(inodeOf(m_path), inode);
    EXPECT_EQ(readJson(m_path)["rs485"], json::object());

    // Marked dirty with nothing changed: the file already holds the document, so nothing is written
    // (each write wears the board's flash).
    inode = inodeOf(m_path);
    config.markDirty();
    EXPECT_EQ(config.saveIfDirty(), ErrorE::Ok);
    EXPECT_EQ(inodeOf(m_path), inode);
    EXPECT_EQ(config.save(), ErrorE::Ok);
    EXPECT_EQ(inodeOf(m_path), inode);

    // A whole section from outside replaces the member; a reference taken earlier stays valid.
    json& protocols = config.section("protocols");
    config.setSection("protocols", json{{"mqtt", {{"enabled", true}}}});
    EXPECT_EQ(protocols["mqtt"]["enabled"], true);
    ASSERT_EQ(config.save(), ErrorE::Ok);
    EXPECT_EQ(readJson(m_path)["protocols"], (json{{"mqtt", {{"enabled", true}}}}));
}

// arraySection replaces a section that is not an array by an empty array.
TEST_F(ConfigManagerTest, ArraySectionReplacesNonArray)
{
    writeFile(m_path, json{{"buttons", {{"gpio", 5}}}, {"energymeters", json::array({1})}}.dump(4));
    ConfigManager& config = ConfigManager::instance();
    ASSERT_EQ(config.init(m_path), ErrorE::Ok);
    EXPECT_EQ(config.arraySection("buttons"), json::array());
    EXPECT_EQ(config.arraySection("energymeters"), json::array({1}));
    ASSERT_EQ(config.saveIfDirty(), ErrorE::Ok);
    EXPECT_EQ(readJson(m_path)["buttons"], json::array());
}

// A second init keeps the first path and document.
TEST_F(ConfigManagerTest, SecondInitChangesNothing)
{
    ConfigManager& config = ConfigManager::instance();
    ASSERT_EQ(config.init(m_path), ErrorE::Ok);
    fs::path const other = m_dir / "other.json";
    LogCapture log;
    EXPECT_EQ(config.init(other), ErrorE::Ok);
    EXPECT_TRUE(log.has("warning [ConfigManager] Already initialized"));
    EXPECT_FALSE(fs::exists(other));
    config.section("device")["name"] = "Second";
    ASSERT_EQ(config.saveIfDirty(), ErrorE::Ok);
    EXPECT_EQ(readJson(m_path)["device"]["name"], "Second");
    EXPECT_FALSE(fs::exists(other));
}

// When the initial defaults cannot be written init fails, keeps the defaults in memory and may be called again.
TEST_F(ConfigManagerTest, UnwritableInitialSaveFails)
{
    ConfigManager& config = ConfigManager::instance();
    fs::path const nowhere = m_dir / "missing-dir" / "config.json";
    LogCapture log;
    EXPECT_EQ(config.init(nowhere), ErrorE::PermissionError);
    EXPECT_TRUE(log.has("error [ConfigManager] Failed to save initial config to " + nowhere.string()));
    EXPECT_EQ(config.sectionConst("device")["name"], "QELT charger");

    ASSERT_EQ(config.init(m_path), ErrorE::Ok);
    EXPECT_TRUE(fs::exists(m_path));
}

// A failed save keeps the document dirty, so the next saveIfDirty tries again.
TEST_F(ConfigManagerTest, FailedSaveStaysDirty)
{
    ConfigManager& config = ConfigManager::instance();
    ASSERT_EQ(config.init(m_path), ErrorE::Ok);
    config.section("device")["name"] = "Pending";
    fs::path const blocker = m_path.string() + ".tmp";
    fs::create_directories(blocker / "inside");
    EXPECT_EQ(config.saveIfDirty(), ErrorE::PermissionError);
    EXPECT_EQ(readJson(m_path)["device"]["name"], "QELT charger");
    fs::remove_all(blocker);
    EXPECT_EQ(config.saveIfDirty(), ErrorE::Ok);
    EXPECT_EQ(readJson(m_path)["device"]["name"], "Pending");
}

// The edit accessor changes a section and saves it inside one hold of the lock.
TEST_F(ConfigManagerTest, EditAccessorSavesTheSection)
{
    ConfigManager& config = ConfigManager::instance();
    ASSERT_EQ(config.init(m_path), ErrorE::Ok);
    {
        auto device = config.edit("device");
        (*device)["name"] = "Edited";
        device->erase("vendor");
        EXPECT_EQ(device.save(), ErrorE::Ok);
    }
    {
        auto meters = config.editArray("energymeters");
        meters->push_back({{"internal_id", 7}});
        EXPECT_EQ(meters.saveIfDirty(), ErrorE::Ok);
    }
    json const written = readJson(m_path);
    EXPECT_EQ(written["device"]["name"], "Edited");
    EXPECT_FALSE(written["device"].contains("vendor"));
    EXPECT_EQ(written["energymeters"], json::array({{{"internal_id", 7}}}));
}

// Runs `body` in a child process of this (so far manager-free) test process; returns its exit status.
template <typename F>
int inChildProcess(F body)
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SaveStepE s_faultStep = SaveStepE::BackupWrite;
SaveFaultE s_faultKind = SaveFaultE::None;

SaveFaultE injectFault(SaveStepE step)
{
    return step == s_faultStep ? s_faultKind : SaveFaultE::None;
}

// A station that fails or crashes at any step of a save starts again with the old or the new settings, never the defaults while a good copy existed.
TEST_F(ConfigManagerTest, RestartAfterFaultInSaveLoadsOldOrNew)
{
    json docA = expectedDefaults();
    docA["device"]["name"] = "A";
    SaveStepE const steps[] = {SaveStepE::BackupWrite, SaveStepE::TempWrite, SaveStepE::TempSync, SaveStepE::Rename,
                               SaveStepE::DirectorySync};
    int caseNo = 0;
    for (bool const currentIsGood : {true, false}) {
        for (SaveStepE const step : steps) {
            for (SaveFaultE const kind : {SaveFaultE::Fail, SaveFaultE::Crash}) {
                SCOPED_TRACE("good=" + std::to_string(currentIsGood) + " step=" +
                             std::to_string(static_cast<int>(step)) + " kind=" + std::to_string(static_cast<int>(kind)));
                fs::path const dir = m_dir / std::to_string(caseNo++);
                fs::create_directories(dir);
                fs::path const path = dir / "config.json";
                if (currentIsGood) {
                    writeFile(path, docA.dump(4));
                } else {
                    writeFile(path, docA.dump(4).substr(0, 100));
                    writeFile(path.string() + ".backup", docA.dump(4));
                }

                // First run: the station renames itself to B and the save meets the fault.
                s_faultStep = step;
                s_faultKind = kind;
                int const saved = inChildProcess([&path] {
                    ConfigManager& config = ConfigManager::instance();
                    if (config.init(path) != ErrorE::Ok || config.getSection("device")["name"] != "A") {
                        return 100;
                    }
                    (*config.edit("device"))["name"] = "B";
                    stl::parser::setSaveFaultHook(&injectFault);
                    return static_cast<int>(config.saveIfDirty());
                });
                bool const reached = currentIsGood || step != SaveStepE::BackupWrite;
                bool const renamed = !reached || step == SaveStepE::DirectorySync;
                EXPECT_NE(saved, 100);
                if (kind == SaveFaultE::Crash && reached) {
                    EXPECT_EQ(saved, static_cast<int>(ErrorE::OperationCanceled));
                }

                // Second run: what does the restarted station hold? 1: A, 2: B, 3: anything else.
                int const loaded = inChildProcess([&path] {
                    ConfigManager& config = ConfigManager::instance();
                    if (config.init(path) != ErrorE::Ok) {
                        return 4;
                    }
                    json const name = config.getSection("device")["name"];
                    return name == "A" ? 1 : name == "B" ? 2 : 3;
                });
                EXPECT_EQ(loaded, renamed ? 2 : 1);
            }
        }
    }
}

} // namespace
