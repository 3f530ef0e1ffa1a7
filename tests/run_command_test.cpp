// The station as the run command (scripts/run.sh) starts it for a new user: its own configuration
// file with one simulated charging point, a fresh folder, then a second start in the same folder.
// Each start is the real binary as a child process, bound to loopback like every test.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "support/curl_client.h"
#include "support/serial_pty.h"
#include "support/shell_command.h"
#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using qelt::test::StationProcess;
using Clock = std::chrono::steady_clock;

constexpr char kStartedText[] = "[Main] QELT service started";
constexpr char kChargingStartedText[] = "[GeneralCPManager] Charging started on CP 100001";
// The simulator's first progress line of a session (15 s of charging), with the energy so far.
constexpr char kProgressText[] = " kWh";

// The automatic scenario of the simulated point, in simulated seconds that the tick runs in real
// time: idle at most 15, vehicle arriving 8, waiting for authorization 20, authorizing 5, before
// the current flows 8; the first progress line follows 15 s of charging. Generous on top of that
// for a loaded machine, within the time a test may take.
constexpr std::chrono::seconds kUntilChargingLimit{56 + 25};
constexpr std::chrono::seconds kUntilProgressLimit{15 + 10};

std::vector<std::string> const kRunArgs = {"--config", "./config.json", "--db", "./database"};

std::string readText(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path const kRunScript = fs::path(QELT_SOURCE_DIR) / "scripts/run.sh";

// Runs `steps` of the run command (its functions, sourced from scripts/run.sh) in `folder`.
qelt::test::ShellResult runSteps(fs::path const& folder, std::string const& steps)
{
    return qelt::test::runShell("cd '" + folder.string() + "' && bash -c 'source \"" + kRunScript.string() +
                                "\" && " + steps + "'");
}

// The run command's first-start preparation of its folder: its configuration file, owner-only.
void writeRunCommandConfig(fs::path const& work)
{
    qelt::test::ShellResult const result = runSteps(work, "write_first_config");
    ASSERT_EQ(result.status, 0) << result.text();
    ASSERT_TRUE(fs::exists(work / "config.json"));
}

// The files a start leaves in its folder, for the next start of the same folder.
void carryOver(fs::path const& from, fs::path const& to)
{
    for (fs::directory_entry const& entry : fs::directory_iterator(from)) {
        if (entry.is_regular_file()) {
            fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
        }
    }
}

// The log lines at any of `levels` (the four letters a line shows, "erro", "debu" ...).
std::vector<std::string> linesAt(std::string const& out, std::vector<std::string> const& levels)
{
    std::string const plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < plain.size()) {
        std::size_t end = plain.find('\n', start);
        if (end == std::string::npos) {
            end = plain.size();
        }
        std::string const line = plain.substr(start, end - start);
        for (std::string const& level : levels) {
            if (line.find("][" + level + "][") != std::string::npos) {
                lines.push_back(line);
                break;
            }
        }
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> linesAt(std::string const& out, char const* level)
{
    return linesAt(out, std::vector<std::string>{level});
}

// The log lines at level error or critical; each becomes an incident sent to the operator.
std::vector<std::string> faultLines(std::string const& out)
{
    return linesAt(out, {"erro", "crit"});
}

std::string joined(std::vector<std::string> const& lines)
{
    std::string text;
    for (std::string const& line : lines) {
        text += line + "\n";
    }
    return text;
}

// Energy of every finished session row of the point [Wh].
std::vector<double> sessionEnergiesWh(fs::path const& database)
{
    std::vector<double> energies;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << database;
        sqlite3_close(db);
        return energies;
    }
    sqlite3_stmt* statement = nullptr;
    char const* const sql = "SELECT stop_energy - start_energy FROM charging_reports WHERE evse_id = 100001";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            energies.push_back(sqlite3_column_double(statement, 0));
        }
    } else {
        ADD_FAILURE() << sqlite3_errmsg(db);
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return energies;
}

struct FileStamp {
    ino_t inode = 0;
    struct timespec modified {};
};

FileStamp stampOf(fs::path const& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return FileStamp{st.st_ino, st.st_mtim};
}

bool sameStamp(FileStamp const& a, FileStamp const& b)
{
    return a.inode == b.inode && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

class RunCommand : public ::testing::Test {
protected:
    // The run command sets no machine serial: the station finds none (empty counts as unset), as on
    // a development machine without a device certificate.
    void SetUp() override { setenv("QELT_MACHINE_SERIAL", "", 1); }
    void TearDown() override { unsetenv("QELT_MACHINE_SERIAL"); }
};

// A first start in a fresh folder charges the simulated point: its settings' breakers (32 A) reach
// current limiting, so the session's history row holds the energy delivered (more than 0 Wh); and
// a fresh station, without device certificate or LED zones, logs no error.
TEST_F(RunCommand, FirstStartChargesTheSimulatedPoint)
{
    StationProcess station(kRunArgs, [](fs::path const& work, fs::path const&) { writeRunCommandConfig(work); });
    ASSERT_TRUE(station.waitForOut(kStartedText)) << station.out() << station.err();
    ASSERT_TRUE(station.waitForOut(kChargingStartedText, kUntilChargingLimit)) << station.out();
    // no energy figure is logged before the session's first progress line
    ASSERT_TRUE(station.waitForOut(kProgressText, kUntilProgressLimit)) << station.out();
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();

    std::vector<double> const energies = sessionEnergiesWh(station.workDir() / "database");
    ASSERT_EQ(energies.size(), 1u) << station.out();
    EXPECT_GT(energies.front(), 0.0) << station.out();
    EXPECT_EQ(faultLines(station.out()), std::vector<std::string>()) << joined(faultLines(station.out()));
    std::string const incidents = readText(station.workDir() / "incident_spool.jsonl");
    EXPECT_EQ(incidents.find("\"type\":\"log_"), std::string::npos) << incidents;
}

// The second start of the same folder logs no error either, and writes no configuration: the file
// already holds every section the start would generate, so the file and its backup stay as they are.
// The first start saved the log level in force, info ("log_level_max"), so the second one logs no
// debug line either once it has set its level (the open-file limit is logged at debug before that).
TEST_F(RunCommand, SecondStartLogsNoErrorAndRewritesNothing)
{
    StationProcess first(kRunArgs, [](fs::path const& work, fs::path const&) { writeRunCommandConfig(work); });
    ASSERT_TRUE(first.waitForOut(kStartedText)) << first.out() << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.waitExit(), 0) << first.out();
    ASSERT_TRUE(fs::exists(first.workDir() / "config.json.backup"));

    FileStamp config;
    FileStamp backup;
    StationProcess second(kRunArgs, [&](fs::path const& work, fs::path const&) {
        carryOver(first.workDir(), work);
        config = stampOf(work / "config.json");
        backup = stampOf(work / "config.json.backup");
    });
    ASSERT_TRUE(second.waitForOut(kStartedText)) << second.out() << second.err();
    second.signal(SIGTERM);
    ASSERT_EQ(second.waitExit(), 0) << second.out();

    EXPECT_EQ(faultLines(second.out()), std::vector<std::string>()) << joined(faultLines(second.out()));
    nlohmann::json const saved = nlohmann::json::parse(readText(second.workDir() / "config.json"));
    EXPECT_EQ(saved.at("device").at("log_level_max"), "info");
    std::size_t const levelSet = second.out().find("[Main] Initializing required libraries");
    ASSERT_NE(levelSet, std::string::npos);
    std::vector<std::string> const debug = linesAt(second.out().substr(levelSet), "debu");
    EXPECT_EQ(debug, std::vector<std::string>()) << joined(debug);
    EXPECT_TRUE(sameStamp(stampOf(second.workDir() / "config.json"), config)) << "config.json was written";
    EXPECT_TRUE(sameStamp(stampOf(second.workDir() / "config.json.backup"), backup)) << "the backup was written";
}

// A station whose main meter sits on the RS485 bus: the second start reads the meter's id from the
// settings before the bus is up. The meter is built once the bus runs, so no start reports the bus
// of a meter as missing.
TEST_F(RunCommand, MainMeterOnTheBusIsNoErrorAtTheNextStart)
{
    qelt::test::SerialPty meterPort;
    auto const prepare = [&meterPort](fs::path const& work, fs::path const& host) {
        fs::create_directories(host / "dev");
        fs::create_symlink(meterPort.slavePath(), host / "dev/ttyQ0");
        if (fs::exists(work / "config.json")) {
            return;
        }
        std::ofstream(work / "config.json") << R"({
  "version": "1.0",
  "rs485": {"channels": [{"channel_id": 1, "serial_port": "/dev/ttyQ0", "baud_rate": 9600}]},
  "energymeters": [
    {"internal_id": 200001, "manufacturer": "eastron", "model": "sdm630", "communication": "modbus_rtu_rs485",
     "usage": "enet_monitor", "enable": true, "rs485_id": 1, "rs485_channel_id": 1}
  ]
})";
        fs::permissions(work / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    };
    StationProcess first(kRunArgs, prepare);
    ASSERT_TRUE(first.waitForOut(kStartedText)) << first.out() << first.err();
    first.signal(SIGTERM);
    ASSERT_EQ(first.waitExit(), 0) << first.out();
    std::string const settings = readText(first.workDir() / "config.json");
    ASSERT_NE(settings.find("\"main_energymeter_internal_id\": 200001"), std::string::npos) << settings;

    StationProcess second(kRunArgs, [&](fs::path const& work, fs::path const& host) {
        carryOver(first.workDir(), work);
        prepare(work, host);
    });
    ASSERT_TRUE(second.waitForOut(kStartedText)) << second.out() << second.err();
    second.signal(SIGTERM);
    ASSERT_EQ(second.waitExit(), 0) << second.out();
    for (StationProcess const* station : {&first, &second}) {
        EXPECT_EQ(faultLines(station->out()), std::vector<std::string>()) << joined(faultLines(station->out()));
    }
}

// A scratch folder of its own, removed at the end.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-run-XXXXXX").string();
        char* made = ::mkdtemp(pattern.data());
        if (made == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
        } else {
            m_path = made;
        }
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    ScratchFolder(ScratchFolder const&) = delete;
    ScratchFolder& operator=(ScratchFolder const&) = delete;
    fs::path const& path() const { return m_path; }

private:
    fs::path m_path;
};

void writeText(fs::path const& path, std::string const& text)
{
    std::ofstream(path) << text;
}

// What the README says starts over: deleting config.json alone does not (the station would load
// config.json.backup, and the run command writes no first configuration beside a backup);
// removing the run folder (`rm -rf run`, the README's command) does, and the next run writes the
// simulated point's configuration again.
TEST(RunCommandFolder, RemovingTheRunFolderStartsOver)
{
    ScratchFolder top;
    fs::path const run = top.path() / "run";
    fs::create_directories(run / "host");
    std::string const used = R"({"version": "1.0", "protocols": {"ocpp": {"enabled": true, "server_url": "ws://127.0.0.1:9"}}})";
    writeText(run / "config.json", used);
    writeText(run / "config.json.backup", used);
    writeText(run / "database", "rows");

    fs::remove(run / "config.json");
    ASSERT_EQ(runSteps(run, "write_first_config").status, 0);
    EXPECT_FALSE(fs::exists(run / "config.json")) << "written beside the backup the station would load";

    qelt::test::ShellResult const removed = qelt::test::runShell("cd '" + top.path().string() + "' && rm -rf run");
    ASSERT_EQ(removed.status, 0) << removed.text();
    fs::create_directories(run / "host");
    ASSERT_EQ(runSteps(run, "write_first_config").status, 0);
    nlohmann::json const fresh = nlohmann::json::parse(readText(run / "config.json"));
    EXPECT_FALSE(fresh.contains("protocols")) << fresh;
    ASSERT_EQ(fresh.at("charging_points").size(), 1u) << fresh;
    EXPECT_EQ(fresh.at("charging_points").at(0).at("internal_id"), 100001);
    EXPECT_EQ(fs::status(run / "config.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

// A run with the local central system starts the station on a copy of config.json pointed at it,
// made afresh for each such run: config.json stays byte for byte as it was, so a later plain run
// is not pointed at a central system that is gone. QELT_OCPP_URL's run points config.json itself.
TEST(RunCommandFolder, LocalCentralSystemLeavesConfigJsonAsItWas)
{
    ScratchFolder run;
    ASSERT_EQ(runSteps(run.path(), "write_first_config").status, 0);
    std::string const before = readText(run.path() / "config.json");
    for (char const* url : {"ws://127.0.0.1:41001", "ws://127.0.0.1:41002"}) {
        SCOPED_TRACE(url);
        qelt::test::ShellResult const made = runSteps(run.path(), std::string("local_cs_config ") + url);
        ASSERT_EQ(made.status, 0) << made.text();
        EXPECT_EQ(made.lines, std::vector<std::string>{"config.local_cs.json"});
        EXPECT_EQ(readText(run.path() / "config.json"), before);
        nlohmann::json const copy = nlohmann::json::parse(readText(run.path() / "config.local_cs.json"));
        EXPECT_EQ(copy.at("protocols").at("ocpp"),
                  (nlohmann::json{{"enabled", true}, {"version", "1.6"}, {"server_url", url}, {"station_id", "QELT-RUN"}}));
        EXPECT_EQ(copy.at("charging_points"), nlohmann::json::parse(before).at("charging_points"));
        EXPECT_EQ(fs::status(run.path() / "config.local_cs.json").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }

    ASSERT_EQ(runSteps(run.path(), "write_ocpp_config config.json config.json ws://127.0.0.1:9000").status, 0);
    EXPECT_EQ(nlohmann::json::parse(readText(run.path() / "config.json")).at("protocols").at("ocpp").at("server_url"),
              "ws://127.0.0.1:9000");
}

// The port the station reports once its HTTP API is bound.
int httpPort(StationProcess& station)
{
    static std::regex const line("HTTP server listens on 0\\.0\\.0\\.0:([0-9]+)[^0-9]");
    auto const deadline = Clock::now() + qelt::test::kStationWaitLimit;
    std::smatch match;
    std::string out = station.out();
    while (!std::regex_search(out, match, line) && Clock::now() < deadline) {
        station.waitForOut("\n[never logged]", std::chrono::milliseconds(200));
        out = station.out();
    }
    return std::regex_search(out, match, line) ? std::stoi(match[1]) : 0;
}

// As the README says: the run command's station serves its HTTP API on every address (here
// reached on 127.0.0.2, which a listener on 127.0.0.1 alone would not answer), and so bound it
// refuses /system/exec to every client, one on loopback too.
TEST_F(RunCommand, ApiListensOnEveryAddressAndRefusesExec)
{
    StationProcess station(kRunArgs, [](fs::path const& work, fs::path const&) { writeRunCommandConfig(work); });
    int const port = httpPort(station);
    ASSERT_GT(port, 0) << station.out();
    std::string const portText = std::to_string(port);
    qelt::test::CurlResponse const pong = qelt::test::curl("GET", "http://127.0.0.2:" + portText + "/ping");
    EXPECT_EQ(pong.status, 200) << pong.error;
    qelt::test::CurlResponse const exec =
        qelt::test::curl("POST", "http://127.0.0.1:" + portText + "/system/exec", R"({"command":"true"})");
    EXPECT_EQ(exec.status, 403);
    EXPECT_EQ(nlohmann::json::parse(exec.body).at("error"), "exec disabled: server not bound to loopback");
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
}


} // namespace
