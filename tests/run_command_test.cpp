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
#include <sqlite3.h>

#include "support/serial_pty.h"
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

// The configuration file that the run command writes before its first start.
std::string runCommandConfig()
{
    std::string const script = readText(fs::path(QELT_SOURCE_DIR) / "scripts/run.sh");
    std::string const opening = "cat > config.json <<'JSON'\n";
    std::size_t const begin = script.find(opening);
    std::size_t const end = script.find("\nJSON\n", begin);
    if (begin == std::string::npos || end == std::string::npos) {
        ADD_FAILURE() << "scripts/run.sh holds no configuration file";
        return "{}";
    }
    return script.substr(begin + opening.size(), end + 1 - begin - opening.size());
}

// The run command's first-start preparation: its configuration file, owner-only.
void writeRunCommandConfig(fs::path const& work)
{
    std::ofstream(work / "config.json") << runCommandConfig();
    fs::permissions(work / "config.json", fs::perms::owner_read | fs::perms::owner_write);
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

// The log lines at level error or critical; each becomes an incident sent to the operator.
std::vector<std::string> faultLines(std::string const& out)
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
        if (line.find("][erro][") != std::string::npos || line.find("][crit][") != std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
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

} // namespace
