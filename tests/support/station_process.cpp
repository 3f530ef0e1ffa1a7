#include "station_process.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qelt::test {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

} // namespace

StationProcess::StationProcess(std::vector<std::string> const& args, Prepare const& prepare)
    : StationProcess(args, prepare, Options{})
{
}

StationProcess::StationProcess(std::vector<std::string> const& args, Prepare const& prepare, Options const& options)
{
    std::string pattern = (fs::temp_directory_path() / "qelt-main-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    m_dir = pattern;
    fs::create_directories(m_dir / "work");
    fs::create_directories(m_dir / "host");
    if (prepare) {
        prepare(m_dir / "work", m_dir / "host");
    }

    std::vector<std::string> argStrings{QELT_STATION_BIN};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    // Names the options set: neither inherited nor defaulted.
    auto const overridden = [&options](std::string const& entry) {
        std::string const name = entry.substr(0, entry.find('='));
        for (std::string const& own : options.environment) {
            if (own.substr(0, own.find('=')) == name) {
                return true;
            }
        }
        return false;
    };
    auto const given = [&overridden](char const* name) {
        return std::getenv(name) != nullptr || overridden(std::string(name) + "=");
    };
    std::vector<std::string> envStrings;
    for (char** env = environ; *env != nullptr; ++env) {
        if (std::string(*env).rfind("QELT_HOST_ROOT=", 0) != 0 && !overridden(*env)) {
            envStrings.emplace_back(*env);
        }
    }
    envStrings.push_back("QELT_HOST_ROOT=" + (m_dir / "host").string());
    envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
    // Stations of tests running side by side each take free ports for their HTTP API and their
    // websocket service, unless the test chose them.
    if (!given("QELT_HTTP_PORT")) {
        envStrings.push_back("QELT_HTTP_PORT=0");
    }
    if (!given("QELT_WEBSOCKET_PORT")) {
        envStrings.push_back("QELT_WEBSOCKET_PORT=0");
    }
    // The same for the Modbus TCP server, when a test enables it.
    if (!given("QELT_MODBUS_PORT")) {
        envStrings.push_back("QELT_MODBUS_PORT=0");
    }
    // A provisioned station knows its serial number; the scratch tree holds no device certificate.
    if (!given("QELT_MACHINE_SERIAL")) {
        envStrings.push_back("QELT_MACHINE_SERIAL=TEST-STATION-0001");
    }
    // Discovery of a test station stays on loopback: no multicast join or packet reaches a real
    // interface (a station in a network namespace of the test's own is given an empty value).
    if (!given("QELT_DISCOVERY_INTERFACE")) {
        envStrings.push_back("QELT_DISCOVERY_INTERFACE=127.0.0.1");
    }
    // The sunrise/sunset service of a test station is on loopback, where nothing answers.
    if (!given("QELT_SUNSET_HOST")) {
        envStrings.push_back("QELT_SUNSET_HOST=127.0.0.1");
    }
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

    int netns = -1;
    if (!options.networkNamespace.empty()) {
        netns = ::open(options.networkNamespace.c_str(), O_RDONLY | O_CLOEXEC);
        if (netns < 0) {
            ADD_FAILURE() << "cannot open " << options.networkNamespace;
            return;
        }
    }
    pid_t const parent = ::getpid();

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2 failed";
        return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
        // Only async-signal-safe calls between fork and exec. The child starts with the default
        // signal dispositions, whatever the test process set for itself.
        struct sigaction defaults {};
        sigemptyset(&defaults.sa_mask);
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &defaults, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (netns >= 0) {
            // A station of a test bed never outlives the test, even one killed by a time-out.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent || ::setns(netns, CLONE_NEWNET) != 0) {
                ::_exit(127);
            }
        }
        int const devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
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
    if (netns >= 0) {
        ::close(netns);
    }
    m_out = outPipe[0];
    m_err = errPipe[0];
    if (m_pid < 0) {
        ADD_FAILURE() << "fork failed";
    }
}

StationProcess::~StationProcess()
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

void StationProcess::signal(int sig)
{
    ASSERT_EQ(::kill(m_pid, sig), 0) << "signal " << sig;
}

bool StationProcess::waitForOut(std::string const& text, std::chrono::milliseconds limit)
{
    return waitFor(m_outText, text, limit);
}

bool StationProcess::waitForErr(std::string const& text, std::chrono::milliseconds limit)
{
    return waitFor(m_errText, text, limit);
}

int StationProcess::waitExit(std::chrono::seconds limit)
{
    auto const deadline = Clock::now() + limit;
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

bool StationProcess::stopAndWait()
{
    if (::kill(m_pid, SIGSTOP) != 0) {
        return false;
    }
    auto const deadline = Clock::now() + kStationWaitLimit;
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

uint64_t StationProcess::ignoredSignals() const
{
    std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    ADD_FAILURE() << "no SigIgn line for process " << m_pid;
    return 0;
}

void StationProcess::drain()
{
    while (m_out >= 0 || m_err >= 0) {
        pollfd fds[2];
        nfds_t n = 0;
        if (m_out >= 0) {
            fds[n++] = pollfd{m_out, POLLIN, 0};
        }
        if (m_err >= 0) {
            fds[n++] = pollfd{m_err, POLLIN, 0};
        }
        if (::poll(fds, n, 0) <= 0) {
            return;
        }
        pump(Clock::now() + std::chrono::milliseconds(1));
    }
}

bool StationProcess::waitFor(std::string const& buffer, std::string const& text, std::chrono::milliseconds limit)
{
    auto const deadline = Clock::now() + limit;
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

bool StationProcess::pump(Clock::time_point deadline)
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

} // namespace qelt::test
