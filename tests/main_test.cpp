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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every wait for the child is bounded by this; generous for sanitizer builds on a busy machine.
constexpr std::chrono::seconds kWaitLimit{20};

constexpr char kShuttingDownText[] = "\n[Main] Shutting down... (press Ctrl+C again to force)\n";
constexpr char kForcedExitText[] = "\n[Main] Forced exit (second signal)\n";
constexpr char kReadyText[] = "[Main] Required libraries initialized";

std::string usageText(std::string const& program)
{
    return "Usage: " + program +
        " [--config <path>] [--db <path>] [-h|--help]\n"
        "  --config <path>  Path to unified config JSON (default: ./config.json)\n"
        "  --db <path>      Path to SQLite database file (default: ./database)\n";
}

// The station binary running in its own temporary working directory, with QELT_HOST_ROOT pointing
// at a temporary scratch tree; standard output and standard error are collected through pipes.
class StationProcess {
public:
    explicit StationProcess(std::vector<std::string> const& args)
    {
        std::string pattern = (fs::temp_directory_path() / "qelt-main-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed";
            return;
        }
        m_dir = pattern;
        fs::create_directories(m_dir / "work");
        fs::create_directories(m_dir / "host");

        std::vector<std::string> argStrings{QELT_STATION_BIN};
        argStrings.insert(argStrings.end(), args.begin(), args.end());
        std::vector<std::string> envStrings;
        for (char** env = environ; *env != nullptr; ++env) {
            if (std::string(*env).rfind("QELT_HOST_ROOT=", 0) != 0) {
                envStrings.emplace_back(*env);
            }
        }
        envStrings.push_back("QELT_HOST_ROOT=" + (m_dir / "host").string());
        std::vector<char*> argv;
        for (std::string& s : argStrings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& s : envStrings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::string const workDir = (m_dir / "work").string();

        int outPipe[2];
        int errPipe[2];
        if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2 failed";
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            int const devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(outPipe[1], STDOUT_FILENO);
            ::dup2(errPipe[1], STDERR_FILENO);
            if (::chdir(workDir.c_str()) != 0) {
                ::_exit(127);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        m_out = outPipe[0];
        m_err = errPipe[0];
        if (m_pid < 0) {
            ADD_FAILURE() << "fork failed";
        }
    }

    StationProcess(StationProcess const&) = delete;
    StationProcess& operator=(StationProcess const&) = delete;

    ~StationProcess()
    {
        if (m_pid > 0 && !m_exited) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
        if (m_err >= 0) {
            ::close(m_err);
        }
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    pid_t pid() const { return m_pid; }
    fs::path workDir() const { return m_dir / "work"; }
    std::string const& out() const { return m_outText; }
    std::string const& err() const { return m_errText; }

    void signal(int sig) { ASSERT_EQ(::kill(m_pid, sig), 0) << "signal " << sig; }

    // Reads output until `text` appears on standard output; false when the limit passes first or
    // both pipes close without it.
    bool waitForOut(std::string const& text) { return waitFor(m_outText, text); }
    bool waitForErr(std::string const& text) { return waitFor(m_errText, text); }

    // Waits for the end of the child, collecting its remaining output; the exit status, or -1 when
    // it did not exit normally within the limit (a signal death gives 128 + the signal).
    int waitExit()
    {
        auto const deadline = Clock::now() + kWaitLimit;
        while (m_out >= 0 || m_err >= 0) {
            if (!pump(deadline)) {
                break;
            }
        }
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t const r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_exited = true;
                if (WIFEXITED(status)) {
                    return WEXITSTATUS(status);
                }
                if (WIFSIGNALED(status)) {
                    return 128 + WTERMSIG(status);
                }
                return -1;
            }
            ::poll(nullptr, 0, 10);
        }
        return -1;
    }

    // Stops the child (SIGSTOP) and waits until the kernel reports it stopped.
    bool stopAndWait()
    {
        if (::kill(m_pid, SIGSTOP) != 0) {
            return false;
        }
        auto const deadline = Clock::now() + kWaitLimit;
        while (Clock::now() < deadline) {
            std::ifstream stat("/proc/" + std::to_string(m_pid) + "/stat");
            std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            std::size_t const close = content.rfind(')');
            if (close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'T') {
                return true;
            }
            ::poll(nullptr, 0, 5);
        }
        return false;
    }

private:
    bool waitFor(std::string const& buffer, std::string const& text)
    {
        auto const deadline = Clock::now() + kWaitLimit;
        while (buffer.find(text) == std::string::npos) {
            if (m_out < 0 && m_err < 0) {
                return false;
            }
            if (!pump(deadline)) {
                return false;
            }
        }
        return true;
    }

    // One poll of both pipes up to the deadline; false when the deadline has passed.
    bool pump(Clock::time_point deadline)
    {
        auto const now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        int const timeoutMs =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        pollfd fds[2];
        nfds_t n = 0;
        if (m_out >= 0) {
            fds[n++] = pollfd{m_out, POLLIN, 0};
        }
        if (m_err >= 0) {
            fds[n++] = pollfd{m_err, POLLIN, 0};
        }
        int const ready = ::poll(fds, n, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            bool const isOut = fds[i].fd == m_out;
            char chunk[4096];
            ssize_t const got = ::read(fds[i].fd, chunk, sizeof(chunk));
            if (got > 0) {
                (isOut ? m_outText : m_errText).append(chunk, static_cast<std::size_t>(got));
            } else {
                ::close(fds[i].fd);
                (isOut ? m_out : m_err) = -1;
            }
        }
        return true;
    }

    fs::path m_dir;
    pid_t m_pid = -1;
    bool m_exited = false;
    int m_out = -1;
    int m_err = -1;
    std::string m_outText;
    std::string m_errText;
};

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
            ASSERT_EQ(station.err(), kShuttingDownText);
            ASSERT_NE(station.out().find("[Main] QELT service stopped"), std::string::npos);
            continue;
        }
        EXPECT_EQ(status, 1);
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
    EXPECT_NE(station.out().find("[Main] Could not open the station database"), std::string::npos) << station.out();
}
