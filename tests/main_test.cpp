// The station process as its supervisor sees it: command line, exit statuses, stop signals and the
// start banner, on the real binary started as a child process.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/stat.h>

#include "support/station_process.h"

namespace {

namespace fs = std::filesystem;
using qelt::test::StationProcess;
using Clock = std::chrono::steady_clock;

// Every wait for the child is bounded by this; generous for sanitizer builds on a busy machine.
constexpr std::chrono::seconds kWaitLimit{20};

constexpr char kShuttingDownText[] = "\n[Main] Shutting down... (press Ctrl+C again to force)\n";
constexpr char kForcedExitText[] = "\n[Main] Forced exit (second signal)\n";
constexpr char const* kReadyText = qelt::test::kStationReadyText;

std::string usageText(std::string const& program)
{
    return "Usage: " + program +
        " [--config <path>] [--db <path>] [-h|--help]\n"
        "  --config <path>  Path to unified config JSON (default: ./config.json)\n"
        "  --db <path>      Path to SQLite database file (default: ./database)\n";
}

// "-h" and "--help" print the usage to standard error and end with status 0 before anything starts,
// also after options that were already read.
TEST(ProcessEntry, HelpPrintsUsageAndExitsZero)
{
    std::vector<std::vector<std::string>> const cases = {
        {"-h"},
        {"--help"},
        {"--db", "station.db", "-h"},
        {"--config=x.json", "--help", "--bogus"},
    };
    for (auto const& args : cases) {
        StationProcess station(args);
        int const status = station.waitExit();
        EXPECT_EQ(status, 0) << args[0];
        EXPECT_EQ(station.err(), usageText(QELT_STATION_BIN)) << args[0];
        EXPECT_EQ(station.out(), "") << args[0];
    }
}

// An unknown argument, an option without its value, or an option text followed by anything but "="
// prints "Unknown argument: X" and the usage and ends with status 2; nothing starts.
TEST(ProcessEntry, UnknownArgumentExitsTwo)
{
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    std::vector<Case> const cases = {
        {{"--bogus"}, "--bogus"},
        {{"positional"}, "positional"},
        {{"--config"}, "--config"},
        {{"--db"}, "--db"},
        {{"--configx=a.json"}, "--configx=a.json"},
        {{"--dbfile", "x"}, "--dbfile"},
        {{"--db", "x", "-x"}, "-x"},
        {{"--HELP"}, "--HELP"},
    };
    for (Case const& c : cases) {
        StationProcess station(c.args);
        int const status = station.waitExit();
        EXPECT_EQ(status, 2) << c.named;
        EXPECT_EQ(station.err(), "Unknown argument: " + c.named + "\n" + usageText(QELT_STATION_BIN)) << c.named;
        EXPECT_EQ(station.out(), "") << c.named;
    }
}

// Both forms of "--config" and "--db" are accepted, an empty joined value too, and a value that
// begins with "-" is taken as the path; the process starts and a SIGTERM ends it with status 0,
// writing nothing to standard error.
TEST(ProcessEntry, AcceptedOptionsStartAndStopOnSigterm)
{
    std::vector<std::vector<std::string>> const cases = {
        {},
        {"--config", "p.json"},
        {"--config=p.json"},
        {"--db", "p.db"},
        {"--db=p.db"},
        {"--config="},
        {"--db", "-h"},
        {"--config", "c.json", "--db=d.db"},
    };
    for (auto const& args : cases) {
        std::string const name = args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : "");
        StationProcess station(args);
        ASSERT_TRUE(station.waitForOut(kReadyText)) << name << "\n" << station.out() << station.err();
        station.signal(SIGTERM);
        EXPECT_EQ(station.waitExit(), 0) << name;
        EXPECT_EQ(station.err(), "") << name;
        EXPECT_NE(station.out().find("[Main] Stopping QELT service .. "), std::string::npos) << name;
        EXPECT_NE(station.out().find("[Main] QELT service stopped"), std::string::npos) << name;
    }
}

// A first SIGINT writes the shutting-down text once and the process ends with status 0.
TEST(ProcessEntry, SigintStopsWithStatusZero)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kReadyText)) << station.out() << station.err();
    station.signal(SIGINT);
    EXPECT_EQ(station.waitExit(), 0);
    EXPECT_EQ(station.err(), kShuttingDownText);
    EXPECT_NE(station.out().find("[Main] QELT service stopped"), std::string::npos);
}

// A second stop signal of either kind ends the process at once with status 1, without the clean
// stop. Both signals are made pending while the child is stopped, so both reach it before its main
// loop can run again. The kernel picks their order; SIGINT writes the text of its place (first: the
// shutting-down text, second: the forced-exit text) and SIGTERM writes nothing.
TEST(ProcessEntry, SecondSignalExitsOne)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kReadyText)) << station.out() << station.err();
    ASSERT_TRUE(station.stopAndWait());
    station.signal(SIGTERM);
    station.signal(SIGINT);
    station.signal(SIGCONT);
    EXPECT_EQ(station.waitExit(), 1);
    EXPECT_TRUE(station.err() == kShuttingDownText || station.err() == kForcedExitText) << station.err();
    EXPECT_EQ(station.out().find("[Main] Stopping QELT service"), std::string::npos);
}

// A second SIGINT writes the forced-exit text after the shutting-down text and ends with status 1.
// The second signal is sent as soon as the first one was handled. A child that finished its clean
// stop (status 0) before the second signal arrived has behaved correctly too; that attempt is
// repeated with a fresh child.
TEST(ProcessEntry, SecondSigintWritesForcedExitText)
{
    constexpr int kAttempts = 10;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        StationProcess station({});
        ASSERT_TRUE(station.waitForOut(kReadyText)) << station.out() << station.err();
        station.signal(SIGINT);
        ASSERT_TRUE(station.waitForErr(kShuttingDownText));
        station.signal(SIGINT);
        int const status = station.waitExit();
        if (status == 0) {
            ASSERT_EQ(station.err(), kShuttingDownText) << "attempt " << attempt;
            ASSERT_NE(station.out().find("[Main] QELT service stopped"), std::string::npos);
            continue;
        }
        EXPECT_EQ(status, 1) << station.err();
        EXPECT_EQ(station.err(), std::string(kShuttingDownText) + kForcedExitText);
        return;
    }
    FAIL() << "every child stopped before its second signal arrived";
}

// The start banner: twelve lines logged at info as one message, 69 columns wide with six art lines,
// the service version 3.0.0, the local weekday (Monday 0) and the UTC time in whole seconds as
// milliseconds, closed by 138 "#".
TEST(ProcessEntry, StartBannerOnStandardOutput)
{
    auto const weekday = [] {
        std::time_t const now = std::time(nullptr);
        std::tm local {};
        localtime_r(&now, &local);
        return (local.tm_wday + 6) % 7;
    };
    int const weekdayBefore = weekday();
    long long const msBefore = static_cast<long long>(std::time(nullptr)) * 1000;
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kReadyText)) << station.out() << station.err();
    long long const msAfter = static_cast<long long>(std::time(nullptr)) * 1000;
    int const weekdayAfter = weekday();
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0);

    std::vector<std::string> lines;
    std::istringstream in(station.out());
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    std::string const border(69, '#');
    std::size_t first = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first line carries the log prefix: level "info" and then the border.
        if (lines[i].size() > border.size() && lines[i].find("info") != std::string::npos &&
            lines[i].compare(lines[i].size() - border.size(), border.size(), border) == 0 &&
            lines[i][lines[i].size() - border.size() - 1] == ' ') {
            first = i;
            break;
        }
    }
    ASSERT_LT(first + 11, lines.size()) << station.out();
    for (std::size_t i = first + 1; i <= first + 6; ++i) {
        EXPECT_EQ(lines[i].size(), 69u) << lines[i];
        EXPECT_EQ(lines[i].front(), '#') << lines[i];
        EXPECT_EQ(lines[i].back(), '#') << lines[i];
        EXPECT_EQ(lines[i].find('#', 1), 68u) << "only the borders are '#': " << lines[i];
    }
    EXPECT_EQ(lines[first + 7], "#" + std::string(67, ' ') + "#");
    EXPECT_EQ(lines[first + 8], border);
    EXPECT_EQ(lines[first + 9], "# QELT Service [ Version 3.0.0 ]");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[first + 10], match, std::regex(R"(# Start time: weekday (\d) \(UTC: (\d+)\))")))
        << lines[first + 10];
    int const weekdayShown = std::stoi(match[1].str());
    EXPECT_TRUE(weekdayShown == weekdayBefore || weekdayShown == weekdayAfter) << weekdayShown;
    long long const utcMs = std::stoll(match[2].str());
    EXPECT_EQ(utcMs % 1000, 0);
    EXPECT_GE(utcMs, msBefore);
    EXPECT_LE(utcMs, msAfter);
    EXPECT_EQ(lines[first + 11], std::string(138, '#'));
}

} // namespace

// A first start in an empty working directory writes the default configuration (owner-only, since it
// holds secrets) and creates the station database with its five tables in WAL mode.
TEST(ProcessEntry, FirstStartCreatesConfigurationAndDatabase)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kReadyText)) << station.out() << station.err();
    fs::path const config = station.workDir() / "config.json";
    fs::path const database = station.workDir() / "database";
    auto const deadline = Clock::now() + kWaitLimit;
    while ((!fs::exists(config) || !fs::exists(database)) && Clock::now() < deadline) {
        ::poll(nullptr, 0, 10);
    }
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();

    struct stat st {};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(config);
    std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json const doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc.at("version"), "1.0");
    for (char const* section : {"device", "led", "energymeters", "buttons", "rfid", "protocols",
                                "charging_points", "group", "support", "cloud_stream"}) {
        EXPECT_TRUE(doc.contains(section)) << section;
    }
    EXPECT_EQ(text, doc.dump(4)) << "written with an indent of 4";

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> tables;
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name", -1,
                                 &stmt, nullptr), SQLITE_OK);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        tables.emplace_back(reinterpret_cast<char const*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    std::string mode;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    if (sqlite3_step(stmt) == SQLITE_ROW) {
        mode = reinterpret_cast<char const*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_EQ(tables, (std::vector<std::string>{"auth_timers", "charging_reports", "rfid_cards", "sunset_data",
                                                "tombstones"}));
    EXPECT_EQ(mode, "wal");
}

// A station database that cannot be created ends the start with status 255.
TEST(ProcessEntry, DatabaseThatCannotBeOpenedExits255)
{
    StationProcess station({"--db", "missing-dir/sub/database"});
    EXPECT_EQ(station.waitExit(), 255) << station.out() << station.err();
    EXPECT_NE(station.out().find("[DeviceManager] Failed to open database"), std::string::npos) << station.out();
    EXPECT_NE(station.out().find("[Main] Could not start QELT service!"), std::string::npos) << station.out();
    EXPECT_TRUE(fs::exists(station.workDir() / ".running")) << "a failed start keeps the marker";
    // what had started was stopped again
    EXPECT_NE(station.out().find("Device manager services stopped"), std::string::npos) << station.out();
}

// SIGPIPE is ignored from the start of the process (SIGINT and SIGTERM are not), so a send to a peer
// that has gone fails on its socket instead of ending the station with status 141.
TEST(ProcessEntry, IgnoresSigpipeFromTheStart)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kReadyText)) << station.out() << station.err();
    uint64_t const ignored = station.ignoredSignals();
    station.signal(SIGTERM);
    EXPECT_EQ(station.waitExit(), 0);
    auto const bit = [](int sig) { return uint64_t{1} << (sig - 1); };
    EXPECT_NE(ignored & bit(SIGPIPE), 0u) << std::hex << ignored;
    EXPECT_EQ(ignored & (bit(SIGINT) | bit(SIGTERM)), 0u) << std::hex << ignored;
}

// A factory-fresh start in an empty working directory is the expected "no file yet" case: it logs no
// error or critical line (each would become a false incident).
TEST(ProcessEntry, FirstStartLogsNoError)
{
    StationProcess station({});
    // The stop request is seen only after the configuration and the database have been set up.
    ASSERT_TRUE(station.waitForOut(kReadyText)) << station.out() << station.err();
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    EXPECT_TRUE(fs::exists(station.workDir() / "config.json"));
    // The device manager stores its default settings on a first start; a backup then holds the
    // defaults written just before, never anything else.
    if (fs::exists(station.workDir() / "config.json.backup")) {
        std::ifstream backup(station.workDir() / "config.json.backup");
        EXPECT_EQ(nlohmann::json::parse(backup, nullptr, false).value("version", ""), "1.0");
    }
    std::string const plain = std::regex_replace(station.out(), std::regex("\x1b\\[[0-9;]*m"), "");
    EXPECT_EQ(plain.find("[erro]"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("[crit]"), std::string::npos) << plain;
    EXPECT_NE(plain.find("[info]"), std::string::npos) << "the level names are found in the plain text";
}

namespace {

constexpr char kStartedText[] = "[Main] QELT service started";

std::string readFile(fs::path const& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<nlohmann::json> spoolRecords(fs::path const& workDir)
{
    std::vector<nlohmann::json> records;
    std::ifstream in(workDir / "incident_spool.jsonl");
    for (std::string line; std::getline(in, line);) {
        records.push_back(nlohmann::json::parse(line));
    }
    return records;
}

std::size_t countType(std::vector<nlohmann::json> const& records, std::string const& type)
{
    std::size_t n = 0;
    for (nlohmann::json const& record : records) {
        if (record.value("type", "") == type) {
            ++n;
        }
    }
    return n;
}

// Waits until the spool holds a record of `type` (the reporter writes it on its own thread).
bool waitForSpoolType(fs::path const& workDir, std::string const& type)
{
    auto const deadline = Clock::now() + kWaitLimit;
    while (Clock::now() < deadline) {
        std::ifstream in(workDir / "incident_spool.jsonl");
        std::string const text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("\"type\":\"" + type + "\"") != std::string::npos) {
            return true;
        }
        ::poll(nullptr, 0, 10);
    }
    return false;
}

} // namespace

// While the station runs, ".running" holds its start time as decimal Unix seconds with no line
// end; a clean stop removes it and a clean first start reports no abnormal restart.
TEST(ProcessEntry, RunningMarkerHoldsStartTimeAndCleanStopRemovesIt)
{
    long long const before = static_cast<long long>(std::time(nullptr));
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kStartedText)) << station.out() << station.err();
    long long const after = static_cast<long long>(std::time(nullptr));
    std::string const marker = readFile(station.workDir() / ".running");
    ASSERT_TRUE(std::regex_match(marker, std::regex("[0-9]+"))) << marker;
    EXPECT_GE(std::stoll(marker), before);
    EXPECT_LE(std::stoll(marker), after);
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    EXPECT_FALSE(fs::exists(station.workDir() / ".running"));
    EXPECT_EQ(countType(spoolRecords(station.workDir()), "abnormal_restart"), 0u);
}

// The stop of the root service ends with the sunset scheduler, which every start runs: "Stopping
// Sunset Scheduler .." and then "Sunset Scheduler stopped".
TEST(ProcessEntry, StopEndsWithTheSunsetScheduler)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kStartedText)) << station.out() << station.err();
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    std::string const& out = station.out();
    std::size_t const stopping = out.find("] Stopping Sunset Scheduler ..\n");
    std::size_t const stopped = out.find("] Sunset Scheduler stopped\n");
    ASSERT_NE(stopping, std::string::npos) << out;
    ASSERT_NE(stopped, std::string::npos) << out;
    EXPECT_LT(stopping, stopped);
}

// A marker left by the previous run gives exactly one "abnormal_restart" incident in the spool,
// and the marker is written again with the new start time.
TEST(ProcessEntry, LeftoverMarkerReportsOneAbnormalRestart)
{
    StationProcess station({}, [](fs::path const& work, fs::path const&) { std::ofstream(work / ".running") << "123"; });
    ASSERT_TRUE(station.waitForOut(kStartedText)) << station.out() << station.err();
    EXPECT_NE(readFile(station.workDir() / ".running"), "123");
    ASSERT_TRUE(waitForSpoolType(station.workDir(), "abnormal_restart"));
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    std::vector<nlohmann::json> const records = spoolRecords(station.workDir());
    ASSERT_EQ(countType(records, "abnormal_restart"), 1u);
    for (nlohmann::json const& record : records) {
        if (record.at("type") == "abnormal_restart") {
            EXPECT_EQ(record.at("key"), "abnormal_restart");
            EXPECT_EQ(record.at("message"), "previous firmware run terminated abnormally");
            EXPECT_EQ(record.at("count_delta"), 1);
        }
    }
}

// A previous run that rebooted the machine on request left its reason beside the marker: the next
// start logs the commanded reboot instead of reporting an abnormal restart, and drops the reason.
// The reason counts only when the machine restarted since it was written (it names another boot,
// or none): with the boot that wrote it still running, the reboot did not happen and the run ended
// some other way, so the start reports an abnormal restart.
TEST(ProcessEntry, CommandedRebootIsNoAbnormalRestart)
{
    std::string const runningBoot = "6f1c2d8e-0a4b-4e51-9d3c-2b7e8f90a1c4";
    struct Case {
        char const* name;
        std::string reasonFile;
        bool commanded;
    };
    Case const cases[] = {
        {"no boot recorded", "OCPP 1.6 Hard reset", true},
        {"another boot", "OCPP 1.6 Hard reset\n0d9e8c7b-6a5f-4e3d-8c2b-1a0f9e8d7c6b\n", true},
        {"this boot", "OCPP 1.6 Hard reset\n" + runningBoot + "\n", false},
    };
    for (Case const& c : cases) {
        StationProcess station({}, [&](fs::path const& work, fs::path const& host) {
            std::ofstream(work / ".running") << "123";
            std::ofstream(work / ".reboot_reason") << c.reasonFile;
            fs::create_directories(host / "proc/sys/kernel/random");
            std::ofstream(host / "proc/sys/kernel/random/boot_id") << runningBoot << "\n";
        });
        ASSERT_TRUE(station.waitForOut(kStartedText)) << c.name << station.out() << station.err();
        if (!c.commanded) {
            EXPECT_TRUE(waitForSpoolType(station.workDir(), "abnormal_restart")) << c.name;
        }
        station.signal(SIGTERM);
        ASSERT_EQ(station.waitExit(), 0) << c.name << station.out();
        bool const logged =
            station.out().find("[Main] Previous run ended by a commanded reboot: OCPP 1.6 Hard reset") != std::string::npos;
        EXPECT_EQ(logged, c.commanded) << c.name << station.out();
        EXPECT_EQ(countType(spoolRecords(station.workDir()), "abnormal_restart"), c.commanded ? 0u : 1u) << c.name;
        EXPECT_FALSE(fs::exists(station.workDir() / ".reboot_reason")) << c.name;
    }
}

// A FIFO (which waits for a writer for ever) or another non-regular file at the name of a file the
// station reads at start does not hold the start up: the station starts and stops as if the file
// were absent. The device certificate is read only without a serial number from the environment.
TEST(ProcessEntry, NonRegularStartFilesDoNotHoldTheStart)
{
    struct Case {
        char const* name;
        bool onHost; // a board path under the host root, else in the working directory
    };
    Case const cases[] = {
        {".running", false},
        {".reboot_reason", false},
        {"incident_spool.jsonl", false},
        {"proc/device-tree/model", true},
        {"etc/qelt/machine_platform", true},
        {"data/config/update_channel", true},
        {"etc/qelt/machine_model", true},
        {"data/config/machine_version", true},
        {"proc/cpuinfo", true},
        {"data/cert/client/device.crt", true},
    };
    char const* const serial = std::getenv("QELT_MACHINE_SERIAL");
    std::string const savedSerial = serial != nullptr ? serial : "";
    ::setenv("QELT_MACHINE_SERIAL", "", 1);
    for (Case const& c : cases) {
        StationProcess station({}, [&](fs::path const& work, fs::path const& host) {
            fs::path const path = (c.onHost ? host : work) / c.name;
            fs::create_directories(path.parent_path());
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        });
        EXPECT_TRUE(station.waitForOut(kStartedText)) << c.name << "\n" << station.out() << station.err();
        station.signal(SIGTERM);
        EXPECT_EQ(station.waitExit(), 0) << c.name;
    }
    if (serial != nullptr) {
        ::setenv("QELT_MACHINE_SERIAL", savedSerial.c_str(), 1);
    } else {
        ::unsetenv("QELT_MACHINE_SERIAL");
    }
}

// The audit log is set up under the board's "/data/logs/audit": directory and an empty, owner-only
// "audit.log". When "/data/logs" is a plain file the station starts without it, with a warning.
TEST(ProcessEntry, AuditLogUnderDataLogs)
{
    {
        StationProcess station({});
        ASSERT_TRUE(station.waitForOut(kStartedText)) << station.out() << station.err();
        fs::path const audit = station.hostRoot() / "data/logs/audit/audit.log";
        ASSERT_TRUE(fs::exists(audit)) << station.out();
        EXPECT_EQ(fs::file_size(audit), 0u);
        struct stat st {};
        ASSERT_EQ(::stat(audit.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        station.signal(SIGTERM);
        EXPECT_EQ(station.waitExit(), 0);
    }
    StationProcess blocked({}, [](fs::path const&, fs::path const& host) {
        fs::create_directories(host / "data");
        std::ofstream(host / "data/logs") << "not a directory";
    });
    ASSERT_TRUE(blocked.waitForOut(kStartedText)) << blocked.out() << blocked.err();
    blocked.signal(SIGTERM);
    EXPECT_EQ(blocked.waitExit(), 0);
    EXPECT_NE(blocked.out().find("[AuditLogger] Cannot create log directory"), std::string::npos) << blocked.out();
    EXPECT_NE(blocked.out().find("[Main] Audit logger not initialized — audit logging disabled"), std::string::npos);
}

// The root service starts its steps in their fixed order and stops them in theirs; the websocket
// and HTTP services run and are stopped, services that are not part of the station do not run, so
// their stop steps say so.
TEST(ProcessEntry, RootServiceStartAndStopOrder)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kStartedText)) << station.out() << station.err();
    station.signal(SIGTERM);
    ASSERT_EQ(station.waitExit(), 0) << station.out();
    std::vector<std::string> const order = {
        "[Main] Starting QELT service .. ",
        "Initializing ConfigManager ..",
        "ConfigManager initialized",
        "Starting Websocket service ..",
        "Starting device manager services...",
        "[DeviceManager] All services started",
        "Starting discovery server ..",
        "Starting discovery client ..",
        "Starting HTTP service ..",
        "Initializing Protocol Proxy Manager ..",
        "Starting protocol services ..",
        "Starting Station Coordination service ..",
        "Starting Sunset Scheduler ..",
        "Sunset scheduler started - will fetch sunset times once per week (retry after 1h on failure)",
        "Starting Status Ticker ..",
        "Status Ticker started (interval: 15s)",
        "QELT service started successfully",
        "[Main] QELT service started",
        "[Main] Stopping QELT service .. ",
        "Stopping Status Ticker ..",
        "Status Ticker stopped",
        "Stopping device manager services...",
        "[DeviceManager] Device manager stopped",
        "Device manager services stopped",
        "Stopping protocol services ..",
        "Protocol services stopped",
        "Stopping Websocket service ..",
        "Websocket service stopped",
        "Stopping HTTP service ..",
        "HTTP service stopped",
        "Stopping discovery client ..",
        "Discovery client stopped",
        "Stopping discovery server ..",
        "Discovery server stopped",
        "Sunset scheduler stopped",
        "[Main] QELT service stopped",
    };
    std::size_t at = 0;
    for (std::string const& line : order) {
        std::size_t const found = station.out().find("] " + line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << station.out();
        at = found;
    }
}

// A configuration that cannot be loaded fails the start before any service starts: status 255,
// and the stop that follows runs its unconditional steps.
TEST(ProcessEntry, ConfigurationThatFailsToLoadExits255)
{
    StationProcess station({"--config", "."});
    EXPECT_EQ(station.waitExit(), 255) << station.out() << station.err();
    std::string const& out = station.out();
    EXPECT_NE(out.find("Failed to initialize ConfigManager: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting device manager services..."), std::string::npos) << out;
    EXPECT_NE(out.find("Stopping device manager services..."), std::string::npos) << out;
    EXPECT_NE(out.find("Protocol services stopped"), std::string::npos) << out;
    EXPECT_NE(out.find("[Main] Could not start QELT service!"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(station.workDir() / ".running"));
}

// SIGINT then SIGTERM ends a running station with status 1 and leaves the marker, so the next
// start reports an abnormal restart.
TEST(ProcessEntry, SigintThenSigtermKeepsMarker)
{
    StationProcess station({});
    ASSERT_TRUE(station.waitForOut(kStartedText)) << station.out() << station.err();
    ASSERT_TRUE(station.stopAndWait());
    station.signal(SIGINT);
    station.signal(SIGTERM);
    station.signal(SIGCONT);
    EXPECT_EQ(station.waitExit(), 1);
    EXPECT_TRUE(fs::exists(station.workDir() / ".running"));
}
