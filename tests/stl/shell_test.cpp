#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stl/network/udp_socket.h"
#include "stl/stream/fstream.h"
#include "stl/system.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;

struct CommandRun {
    stl::ErrorE result = stl::ErrorE::UnknownError;
    std::string out;
    std::string err;
    int32_t exitCode = 12345;
};

CommandRun run(std::string const& command, uint32_t timeoutMs = 10000)
{
    CommandRun r;
    r.out = "stale";
    r.err = "stale";
    r.result = stl::system::executeWithOutput(command, timeoutMs, r.out, r.err, r.exitCode);
    return r;
}

// Processes of a group that still run (zombies waiting for their new parent do not run).
std::vector<pid_t> liveMembers(pid_t pgid)
{
    std::vector<pid_t> live;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) {
        return live;
    }
    while (dirent* entry = ::readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // pid (comm) state ppid pgrp ...; comm may hold blanks, so read after the last ')'.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        char state = 0;
        pid_t ppid = 0;
        pid_t pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (pgrp == pgid && state != 'Z' && state != 'X') {
            live.push_back(pid);
        }
    }
    ::closedir(proc);
    return live;
}

// Exit status, standard output and standard error of a finished command are reported as they are.
TEST(ExecuteWithOutputTest, ReportsExitStatusAndOutputs)
{
    struct Case {
        char const* command;
        char const* out;
        char const* err;
        int32_t exitCode;
    };
    Case const cases[] = {
        {"echo hi; exit 3", "hi\n", "", 3},
        {"", "", "", 0},
        {"echo oops >&2; exit 1", "", "oops\n", 1},
        {"printf 'a'; printf 'b' >&2; printf 'c'", "ac", "b", 0},
        {"kill -9 $$", "", "", -9},
        {"kill -TERM $$", "", "", -SIGTERM},
        {"exit 255", "", "", 255},
        {"/nonexistent/program 2>/dev/null", "", "", 127},
        {"printf 'ab\\0cd'", "ab", "", 0}, // text: a block ends at its first zero byte
        {"cat", "", "", 0},                // standard input is empty, not the station's
    };
    for (Case const& c : cases) {
        CommandRun r = run(c.command);
        EXPECT_EQ(r.result, stl::ErrorE::Ok) << c.command;
        EXPECT_EQ(r.out, c.out) << c.command;
        EXPECT_EQ(r.err, c.err) << c.command;
        EXPECT_EQ(r.exitCode, c.exitCode) << c.command;
    }
}

// The command line goes to the shell unchanged: quoting, pipes and variables are the shell's.
TEST(ExecuteWithOutputTest, PassesTextToShellUnchanged)
{
    CommandRun r = run("X='a b'; echo \"$X\" | tr a-z A-Z; echo '$X'");
    EXPECT_EQ(r.result, stl::ErrorE::Ok);
    EXPECT_EQ(r.out, "A B\n$X\n");
}

// Output larger than a pipe holds is read while the command runs: 1 MB on each stream arrives whole.
TEST(ExecuteWithOutputTest, LargeOutputsArriveWhole)
{
    constexpr std::size_t kSize = 1024 * 1024;
    CommandRun r = run("head -c 1048576 /dev/zero | tr '\\0' 'o' & head -c 1048576 /dev/zero | tr '\\0' 'e' >&2; wait",
                60000);
    ASSERT_EQ(r.result, stl::ErrorE::Ok);
    EXPECT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out.size(), kSize);
    ASSERT_EQ(r.err.size(), kSize);
    EXPECT_EQ(r.out, std::string(kSize, 'o'));
    EXPECT_EQ(r.err, std::string(kSize, 'e'));
}

// The time limit: OperationTimedOut, exit code -1; what the command wrote so far to either stream
// stays.
TEST(ExecuteWithOutputTest, TimeLimitEndsCommand)
{
    CommandRun r = run("echo started; echo partial >&2; exec sleep 30", 1000);
    EXPECT_EQ(r.result, stl::ErrorE::OperationTimedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_EQ(r.err, "partial\n");
    EXPECT_EQ(r.out, "started\n");
}

// Waits up to 10 s for an adopted orphan to end: its wait status, -1 while it still runs, -2 when
// it is not (or no longer) a child of this process.
int reapOrphan(pid_t pid)
{
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            return status;
        }
        if (got < 0) {
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

// A time-out ends the whole process group, not only the shell: the shell's children do not run on,
// and the shell itself has been reaped.
TEST(ExecuteWithOutputTest, TimeLimitEndsWholeProcessGroup)
{
    // Orphans of the killed shell come to this process, so their end can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    CommandRun r = run("sleep 30 & echo $!; echo $$; sleep 30", 1000);
    ASSERT_EQ(r.result, stl::ErrorE::OperationTimedOut);
    std::istringstream pids(r.out);
    pid_t background = 0;
    pid_t shell = 0;
    ASSERT_TRUE(pids >> background >> shell) << r.out;

    // The shell was our child and has been waited for.
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(shell, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    // Killed children may stay zombies for a moment, until their new parent reaps them.
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> live = liveMembers(shell);
    while (!live.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        live = liveMembers(shell);
    }
    EXPECT_TRUE(live.empty()) << "process " << (live.empty() ? 0 : live[0]) << " of the group still runs";
    if (::kill(-shell, 0) == 0) {
        // Only zombies may be left, and they take no signals.
        EXPECT_TRUE(liveMembers(shell).empty());
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
    int const backgroundStatus = reapOrphan(background);
    ASSERT_NE(backgroundStatus, -1) << "the shell's background child still runs";
    if (backgroundStatus >= 0) {
        EXPECT_TRUE(WIFSIGNALED(backgroundStatus));
        EXPECT_EQ(WTERMSIG(backgroundStatus), SIGKILL);
    } else {
        // It died first and the dying shell's own wait reaped it.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(background)));
    }
}

// The call ends with the shell: a background process that still holds the pipes open does not
// hold it up (it is still running when the call returns).
TEST(ExecuteWithOutputTest, ShellExitDoesNotWaitForBackground)
{
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    CommandRun r = run("sleep 30 & echo $!; exit 4", 60000);
    EXPECT_EQ(r.result, stl::ErrorE::Ok);
    EXPECT_EQ(r.exitCode, 4);
    pid_t background = std::atoi(r.out.c_str());
    ASSERT_GT(background, 0);
    EXPECT_EQ(::kill(background, SIGKILL), 0);
    EXPECT_GE(reapOrphan(background), 0);
}

// The station ignores SIGPIPE; its commands still get the default action, so a pipeline's
// writer ends quietly when the reader stops.
TEST(ExecuteWithOutputTest, CommandsGetDefaultSigpipe)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    CommandRun r = run("yes | head -c 4");
    ::sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(r.result, stl::ErrorE::Ok);
    EXPECT_EQ(r.out, "y\ny\n");
    EXPECT_EQ(r.err, "");
}

// A station running with its standard streams closed still captures both streams: the pipes
// then land on descriptors 0..2 and must not be mixed up or lost in the child.
TEST(ExecuteWithOutputTest, WorksWithClosedStandardStreams)
{
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int reportFd = ::fcntl(report[1], F_DUPFD, 10);
        ::close(report[0]);
        ::close(report[1]);
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        std::string out;
        std::string err;
        int32_t code = 0;
        stl::ErrorE result = stl::system::executeWithOutput("echo out; echo err >&2; exit 5", 10000, out, err, code);
        std::string text = std::to_string(static_cast<int>(result)) + "|" + out + "|" + err + "|" + std::to_string(code);
        ssize_t written = ::write(reportFd, text.data(), text.size());
        ::_exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(report[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(text, std::to_string(static_cast<int>(stl::ErrorE::Ok)) + "|out\n|err\n|5");
}

// Several threads may run commands at once; each gets its own output.
TEST(ExecuteWithOutputTest, ConcurrentCallsKeepTheirOutputs)
{
    constexpr int kThreads = 6;
    std::vector<CommandRun> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &results] {
            results[i] = run("echo out" + std::to_string(i) + "; sleep 0.2; echo err" + std::to_string(i) + " >&2; exit " +
                             std::to_string(i));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(results[i].result, stl::ErrorE::Ok);
        EXPECT_EQ(results[i].out, "out" + std::to_string(i) + "\n");
        EXPECT_EQ(results[i].err, "err" + std::to_string(i) + "\n");
        EXPECT_EQ(results[i].exitCode, i);
    }
}

// A command inherits no descriptor of the station but its standard streams: not a file or socket
// of the platform library, and not one some library opened without close-on-exec either.
TEST(ExecuteWithOutputTest, CommandInheritsOnlyStandardStreams)
{
    int const plain = ::open("/dev/null", O_RDONLY); // without close-on-exec
    ASSERT_GE(plain, 3);
    stl::stream::FStream file("/dev/null", stl::stream::FStream::Read);
    ASSERT_TRUE(file.isOpen());
    network::ConnectionlessServerSocket socket;
    ASSERT_EQ(socket.open(network::IPVerE::IPv4, network::ComTypeE::Connectionless, network::IPProtoE::UDP),
              stl::ErrorE::Ok);

    std::string command;
    for (int fd : {plain, file.fd(), socket.fd()}) {
        std::string const n = std::to_string(fd);
        command += "[ -e /proc/$$/fd/" + n + " ] && echo 'inherited " + n + "'; ";
    }
    CommandRun r = run(command + "exit 0");
    ::close(plain);
    EXPECT_EQ(r.result, stl::ErrorE::Ok);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.exitCode, 0);
}

// Of each stream at most 4 MiB are kept and the rest is dropped, with one warning per stream; the
// rest is still read, so a command that writes more runs to its end instead of blocking on a full
// pipe until its time limit.
TEST(ExecuteWithOutputTest, OutputIsCutAtFourMebibytes)
{
    constexpr std::size_t kLimit = 4 * 1024 * 1024;
    qelt::test::LogCapture log;
    CommandRun r = run("head -c 6291456 /dev/zero | tr '\\0' o & head -c 5242880 /dev/zero | tr '\\0' e >&2; wait; exit 7",
                       60000);
    EXPECT_EQ(r.result, stl::ErrorE::Ok);
    EXPECT_EQ(r.exitCode, 7);
    ASSERT_EQ(r.out.size(), kLimit);
    ASSERT_EQ(r.err.size(), kLimit);
    EXPECT_EQ(r.out, std::string(kLimit, 'o'));
    EXPECT_EQ(r.err, std::string(kLimit, 'e'));
    EXPECT_EQ(log.count("warning [System] Command standard output cut at 4194304 bytes"), 1u) << log.text();
    EXPECT_EQ(log.count("warning [System] Command standard error cut at 4194304 bytes"), 1u) << log.text();
}

// A command that writes without end keeps no more than the bound until its time limit ends it.
TEST(ExecuteWithOutputTest, EndlessOutputStaysBounded)
{
    qelt::test::LogCapture log;
    CommandRun r = run("exec yes", 1000);
    EXPECT_EQ(r.result, stl::ErrorE::OperationTimedOut);
    EXPECT_EQ(r.out.size(), 4u * 1024 * 1024);
    EXPECT_EQ(log.count("standard output cut"), 1u) << log.text();
}

// execute() hands the line to system(3) and returns its raw wait status.
TEST(ExecuteTest, ReturnsRawStatus)
{
    int32_t status = -1;
    EXPECT_EQ(stl::system::execute("exit 2", status), stl::ErrorE::Ok);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// ---------------------------------------------------------------------------------------------
// Reboot: checked against a scratch host root; the machine itself is never restarted.

class RebootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qelt-root-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "sbin");
        ::setenv("QELT_HOST_ROOT", m_root.c_str(), 1);
        ::unsetenv("QELT_ALLOW_REBOOT");
    }
    void TearDown() override
    {
        ::unsetenv("QELT_HOST_ROOT");
        std::error_code ec;
        fs::remove_all(m_root, ec);
    }
    void makeReboot(mode_t mode)
    {
        fs::path tool = m_root / "sbin" / "reboot";
        std::ofstream(tool) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(tool.c_str(), mode), 0);
    }
    fs::path m_root;
};

// Missing tool: FileNotOpen; present without owner execute: PermissionError; executable: Ok.
TEST_F(RebootTest, PossibleFollowsTheTool)
{
    EXPECT_EQ(stl::system::rebootPossible(), stl::ErrorE::FileNotOpen);
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::FileNotOpen);
    makeReboot(0644);
    EXPECT_EQ(stl::system::rebootPossible(), stl::ErrorE::PermissionError);
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::PermissionError);
    makeReboot(0744);
    EXPECT_EQ(stl::system::rebootPossible(), stl::ErrorE::Ok);
}

// Without QELT_ALLOW_REBOOT=1 the restart is refused and nothing else happens.
TEST_F(RebootTest, RefusedWithoutPermissionFromEnvironment)
{
    makeReboot(0755);
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::NotAuthorized);
    ::setenv("QELT_ALLOW_REBOOT", "0", 1);
    EXPECT_EQ(stl::system::reboot(), stl::ErrorE::NotAuthorized);
    ::unsetenv("QELT_ALLOW_REBOOT");
}

// A program run without a shell gets its arguments exactly as given: shell syntax in them is text.
// A program that does not exist exits 127; the time limit holds as for a command line.
TEST(ExecuteProgramWithOutputTest, ArgumentsReachTheProgramUnchanged)
{
    std::string out;
    std::string err;
    int32_t exitCode = 0;
    EXPECT_EQ(stl::system::executeProgramWithOutput({"printf", "%s|", "a;b", "$(id)", "'q'", "x > y"}, 5000, out, err,
                                                    exitCode),
              stl::ErrorE::Ok);
    EXPECT_EQ(out, "a;b|$(id)|'q'|x > y|");
    EXPECT_EQ(exitCode, 0);

    EXPECT_EQ(stl::system::executeProgramWithOutput({"/no/such/program"}, 5000, out, err, exitCode), stl::ErrorE::Ok);
    EXPECT_EQ(exitCode, 127);

    EXPECT_EQ(stl::system::executeProgramWithOutput({"sleep", "30"}, 500, out, err, exitCode),
              stl::ErrorE::OperationTimedOut);
    EXPECT_EQ(exitCode, -1);

    EXPECT_EQ(stl::system::executeProgramWithOutput({}, 500, out, err, exitCode), stl::ErrorE::InvalidArgument);
}

} // namespace
