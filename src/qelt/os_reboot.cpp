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
#include "stl/thread.h"

namespace qelt {

namespace {

constexpr char kFallbackCommand[] = "/run/current-system/sw/bin/systemctl";

void recordReason(std::string const& reason)
{
    int const fd = ::open(kRebootReasonPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        LOG_WARN("Cannot record the reboot reason in {}: {}", kRebootReasonPath, std::strerror(errno));
        return;
    }
    ssize_t const written = ::write(fd, reason.data(), reason.size());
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

void runOsReboot(char const* reason, uint32_t delaySec)
{
    stl::thread::sleepFor(static_cast<int64_t>(delaySec) * 1000);
    std::string const text = reason != nullptr ? reason : "";
    LOG_WARN("Rebooting OS via reboot(2): {}", text);
    recordReason(text);
    // Everything written so far reaches the storage device before the machine goes down.
    ::sync();

    char const* allow = std::getenv("QELT_ALLOW_REBOOT");
    if (allow == nullptr || std::strcmp(allow, "1") != 0) {
        LOG_WARN("[System] Reboot requested; not performed (QELT_ALLOW_REBOOT is not \"1\")");
        return;
    }
    if (::reboot(RB_AUTOBOOT) == 0) {
        return;
    }
    int const error = errno;
    LOG_ERROR("reboot(2) returned (errno={}) — CAP_SYS_BOOT missing? falling back to systemctl reboot -ff", error);
    runFallback();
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
