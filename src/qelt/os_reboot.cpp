#include "qelt/os_reboot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log/logger.h"
#include "stl/filesystem.h"
#include "stl/host_path.h"
#include "stl/thread.h"

namespace qelt {

namespace {

constexpr char kFallbackCommand[] = "/run/current-system/sw/bin/systemctl";
constexpr char kBootIdPath[] = "/proc/sys/kernel/random/boot_id";
// The reason file holds a short text and an id; anything larger was not written by this procedure.
constexpr std::size_t kReasonFileLimit = 4096; // [bytes]

// The first line of `text` without trailing blanks and line ends, and the rest after it.
std::string takeLine(std::string& text)
{
    std::size_t const end = text.find('\n');
    std::string line = text.substr(0, end);
    text = end == std::string::npos ? std::string() : text.substr(end + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) {
        line.pop_back();
    }
    return line;
}

void recordReason(std::string const& reason)
{
    int const fd = ::open(kRebootReasonPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        LOG_WARN("Cannot record the reboot reason in {}: {}", kRebootReasonPath, std::strerror(errno));
        return;
    }
    std::string const text = reason + "\n" + currentBootId() + "\n";
    ssize_t const written = ::write(fd, text.data(), text.size());
    (void)written;
    ::fsync(fd);
    ::close(fd);
}

// The service manager's forced reboot, with a fixed argument vector (no shell).
void runFallback()
{
    pid_t const pid = ::fork();
    if (pid == 0) {
        char const* argv[] = {kFallbackCommand, "reboot", "--force", "--force", nullptr};
        ::execv(kFallbackCommand, const_cast<char* const*>(argv));
        ::_exit(127);
    }
    if (pid > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

} // namespace

std::string currentBootId()
{
    std::string text;
    if (stl::filesystem::readRegularFile(stl::filesystem::hostPath(kBootIdPath), kReasonFileLimit, text) !=
        stl::ErrorE::Ok) {
        return std::string();
    }
    return takeLine(text);
}

bool takeCommandedReboot(std::string& reason)
{
    std::string text;
    stl::ErrorE const read = stl::filesystem::readRegularFile(kRebootReasonPath, kReasonFileLimit, text);
    if (read == stl::ErrorE::ItemDoesNotExist) {
        return false;
    }
    ::unlink(kRebootReasonPath);
    if (read != stl::ErrorE::Ok) {
        LOG_WARN("[Main] Ignoring {}: not a readable file of a reboot reason", kRebootReasonPath);
        return false;
    }
    std::string const recordedReason = takeLine(text);
    std::string const recordedBoot = takeLine(text);
    std::string const runningBoot = currentBootId();
    if (!recordedBoot.empty() && recordedBoot == runningBoot) {
        LOG_WARN("[Main] Ignoring the reboot reason \"{}\": the machine did not restart since", recordedReason);
        return false;
    }
    reason = recordedReason;
    return true;
}

void runOsReboot(char const* reason, uint32_t delaySec)
{
    stl::thread::sleepFor(static_cast<int64_t>(delaySec) * 1000);
    std::string const text = reason != nullptr ? reason : "";
    LOG_WARN("Rebooting OS via reboot(2): {}", text);

    char const* allow = std::getenv("QELT_ALLOW_REBOOT");
    if (allow == nullptr || std::strcmp(allow, "1") != 0) {
        LOG_WARN("[System] Reboot requested; not performed (QELT_ALLOW_REBOOT is not \"1\")");
        return;
    }
    recordReason(text);
    // Everything written so far reaches the storage device before the machine goes down.
    ::sync();
    if (::reboot(RB_AUTOBOOT) == 0) {
        return;
    }
    int const error = errno;
    LOG_ERROR("reboot(2) returned (errno={}) — CAP_SYS_BOOT missing? falling back to systemctl reboot -ff", error);
    runFallback();
    // Still running: the machine did not restart, so a later end of this run is no commanded reboot.
    ::unlink(kRebootReasonPath);
}

void scheduleOsReboot(char const* reason, uint32_t delaySec)
{
    std::thread([reason, delaySec] {
        try {
            runOsReboot(reason, delaySec);
        } catch (std::exception const& e) {
            LOG_ERROR("[System] Reboot procedure failed: {}", e.what());
        }
    }).detach();
}

} // namespace qelt
