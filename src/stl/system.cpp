#include "stl/system.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/reboot.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/logger.h"
#include "stl/host_path.h"

namespace stl {
namespace system {

namespace {

constexpr std::size_t kReadBlock = 4095; // bytes taken from a pipe per read [bytes]
constexpr int kPollStepMs = 100;         // longest wait between checks of the child [ms]
constexpr int kIdleStepMs = 10;          // wait while both pipes are closed [ms]
constexpr int kDrainLimitMs = 1000;      // longest reading of what is left after the end [ms]
constexpr std::size_t kOutputLimit = 4 * 1024 * 1024; // kept of each output stream [bytes]

// What is kept of one output stream of a command: at most kOutputLimit bytes. The rest is still
// read, so the command never blocks on a full pipe, and dropped; the cut is logged once.
struct Capture {
    std::string& text;
    char const* name; // "standard output" or "standard error"
    bool cut = false;
};

// One read of up to kReadBlock bytes, appended up to its first zero byte, within the limit.
// Returns the read() result (0 at end of file, -1 with errno on error).
ssize_t readBlock(int fd, Capture& sink)
{
    char buffer[kReadBlock];
    ssize_t count;
    do {
        count = ::read(fd, buffer, sizeof(buffer));
    } while (count < 0 && errno == EINTR);
    if (count > 0) {
        std::size_t length = ::strnlen(buffer, static_cast<std::size_t>(count));
        std::size_t const room = sink.text.size() < kOutputLimit ? kOutputLimit - sink.text.size() : 0;
        if (length > room) {
            length = room;
            if (!sink.cut) {
                sink.cut = true;
                LOG_WARN("[System] Command {} cut at {} bytes, the rest is dropped", sink.name, kOutputLimit);
            }
        }
        sink.text.append(buffer, length);
    }
    return count;
}

// Reads until nothing more comes. A background process of the command that keeps writing
// would keep the pipe full for ever, so the reading ends after kDrainLimitMs.
void drain(int fd, Capture& sink)
{
    auto const limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDrainLimitMs);
    while (readBlock(fd, sink) > 0 && std::chrono::steady_clock::now() < limit) {
    }
}

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void reapBlocking(pid_t pid)
{
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Closes every descriptor above `last`; async-signal-safe.
void closeAbove(int last)
{
    if (::close_range(static_cast<unsigned>(last) + 1, ~0U, 0) == 0) {
        return;
    }
    // A kernel without close_range: every number up to the open-file limit.
    struct rlimit limit {};
    int top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1048576) {
        top = static_cast<int>(limit.rlim_cur);
    }
    for (int fd = last + 1; fd < top; ++fd) {
        ::close(fd);
    }
}

// Runs in the forked child: only async-signal-safe calls until exec.
// `file`: the program, looked up in PATH when it holds no '/'; `argv` ends with a null pointer.
[[noreturn]] void runChild(int outFd, int errFd, char const* file, char* const* argv)
{
    // A process group of its own, so a time-out can end the shell and everything it started.
    ::setpgid(0, 0);

    // The station ignores SIGPIPE and may block signals in its threads; a command must not
    // inherit either.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    // The pipe ends may sit on 0..2 when the station runs with closed standard streams: move
    // them out of the way first, so the dup2 calls below cannot overwrite one another.
    outFd = ::fcntl(outFd, F_DUPFD_CLOEXEC, 3);
    errFd = ::fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    if (outFd < 0 || errFd < 0) {
        ::_exit(127);
    }
    // The command gets no input of the station's.
    int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd >= 0) {
        ::dup2(nullFd, STDIN_FILENO);
    }
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    // dup2 onto itself keeps close-on-exec, which would close the stream at exec.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        ::fcntl(fd, F_SETFD, 0);
    }
    // The command gets none of the station's files and sockets, also none that a library opened
    // without close-on-exec.
    closeAbove(STDERR_FILENO);
    ::execvp(file, argv);
    ::_exit(127);
}

stl::ErrorE runWithOutput(char const* file, char* const* argv, uint32_t timeoutMs, std::string& output, std::string& errorOutput,
                          int32_t& exitCode)
{
    // Close-on-exec keeps these pipes out of commands that other threads start meanwhile.
    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        return stl::ErrorE::UnknownError;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return stl::ErrorE::UnknownError;
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) {
            ::close(fd);
        }
        return stl::ErrorE::UnknownError;
    }
    if (pid == 0) {
        runChild(outPipe[1], errPipe[1], file, argv);
    }

    // Also from this side, so the group exists before any kill below, whoever runs first.
    ::setpgid(pid, pid);

    ::close(outPipe[1]);
    ::close(errPipe[1]);
    int outFd = outPipe[0];
    int errFd = errPipe[0];
    ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
    ::fcntl(errFd, F_SETFL, ::fcntl(errFd, F_GETFL) | O_NONBLOCK);
    output.clear();
    errorOutput.clear();
    Capture outSink{output, "standard output"};
    Capture errSink{errorOutput, "standard error"};

    using Clock = std::chrono::steady_clock;
    Clock::time_point const deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);

    // Pipes that reached end of file are no longer polled (they would report at once forever).
    bool outOpen = true;
    bool errOpen = true;
    bool ended = false;
    int status = 0;
    for (;;) {
        Clock::time_point const now = Clock::now();
        if (now >= deadline) {
            if (::kill(-pid, SIGKILL) != 0) {
                ::kill(pid, SIGKILL);
            }
            reapBlocking(pid);
            closeFd(outFd);
            closeFd(errFd);
            exitCode = -1;
            // What the command wrote so far stays, on both streams: the result says the time-out.
            return stl::ErrorE::OperationTimedOut;
        }
        long long const leftMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;

        pollfd fds[2];
        nfds_t count = 0;
        int outIndex = -1;
        int errIndex = -1;
        if (outOpen) {
            outIndex = static_cast<int>(count);
            fds[count++] = pollfd{outFd, POLLIN, 0};
        }
        if (errOpen) {
            errIndex = static_cast<int>(count);
            fds[count++] = pollfd{errFd, POLLIN, 0};
        }
        int const step = count > 0 ? kPollStepMs : kIdleStepMs;
        int const waitMs = static_cast<int>(leftMs < step ? leftMs : step);
        int ready = ::poll(count > 0 ? fds : nullptr, count, waitMs);
        if (ready > 0) {
            if (outIndex >= 0 && (fds[outIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t got = readBlock(outFd, outSink);
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    outOpen = false;
                }
            }
            if (errIndex >= 0 && (fds[errIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t got = readBlock(errFd, errSink);
                if (got == 0 || (got < 0 && errno != EAGAIN)) {
                    errOpen = false;
                }
            }
        }

        pid_t waited = ::waitpid(pid, &status, WNOHANG);
        if (waited == pid) {
            ended = true;
            break;
        }
        if (waited < 0 && errno != EINTR) {
            break;
        }
    }

    if (ended) {
        // What the command wrote just before it ended may still be in the pipes.
        drain(outFd, outSink);
        drain(errFd, errSink);
    }
    closeFd(outFd);
    closeFd(errFd);

    if (ended && WIFEXITED(status)) {
        exitCode = WEXITSTATUS(status);
    } else if (ended && WIFSIGNALED(status)) {
        exitCode = -WTERMSIG(status);
    } else {
        exitCode = -1;
    }
    return stl::ErrorE::Ok;
}

} // namespace

stl::ErrorE executeWithOutput(std::string const& command, uint32_t timeoutMs, std::string& output,
                              std::string& errorOutput, int32_t& exitCode)
{
    // Built before the fork: the child may not allocate.
    std::string shell = "sh";
    std::string option = "-c";
    std::string text = command;
    char* const argv[] = {shell.data(), option.data(), text.data(), nullptr};
    return runWithOutput("/bin/sh", argv, timeoutMs, output, errorOutput, exitCode);
}

stl::ErrorE executeProgramWithOutput(std::vector<std::string> const& argv, uint32_t timeoutMs, std::string& output,
                                     std::string& errorOutput, int32_t& exitCode)
{
    if (argv.empty() || argv[0].empty()) {
        return stl::ErrorE::InvalidArgument;
    }
    std::vector<std::string> copies(argv);
    std::vector<char*> pointers;
    pointers.reserve(copies.size() + 1);
    for (std::string& element : copies) {
        pointers.push_back(element.data());
    }
    pointers.push_back(nullptr);
    return runWithOutput(copies[0].c_str(), pointers.data(), timeoutMs, output, errorOutput, exitCode);
}

stl::ErrorE execute(std::string const& command, int32_t& status)
{
    status = std::system(command.c_str());
    return stl::ErrorE::Ok;
}

stl::ErrorE rebootPossible()
{
    std::string const path = stl::filesystem::hostPath("/sbin/reboot");
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
        return stl::ErrorE::FileNotOpen;
    }
    return (info.st_mode & S_IXUSR) != 0 ? stl::ErrorE::Ok : stl::ErrorE::PermissionError;
}

stl::ErrorE reboot()
{
    stl::ErrorE possible = rebootPossible();
    if (possible != stl::ErrorE::Ok) {
        return possible;
    }
    // Only the station's service unit allows a real restart of the machine.
    char const* allow = std::getenv("QELT_ALLOW_REBOOT");
    if (allow == nullptr || std::strcmp(allow, "1") != 0) {
        LOG_WARN("[System] Reboot requested; not performed (QELT_ALLOW_REBOOT is not \"1\")");
        return stl::ErrorE::NotAuthorized;
    }
    ::sync();
    if (::reboot(RB_AUTOBOOT) != 0) {
        return stl::ErrorE::UnknownError;
    }
    return stl::ErrorE::Ok;
}

} // namespace system
} // namespace stl
