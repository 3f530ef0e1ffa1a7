#pragma once
// Restart of the station's computer a short time after a request (the cloud's reboot command, an
// OCPP hard reset), so that the requester gets its answer first.

#include <cstdint>
#include <string>

namespace qelt {

// Written next to the abnormal-restart marker just before the reboot: the reason on its first line,
// the kernel's id of the boot that wrote it on the second. The next start then knows the previous
// run ended on purpose, but only when the machine really restarted in between (a run that crashed
// after writing it, or a reboot that did not happen, is still an abnormal end).
inline constexpr char kRebootReasonPath[] = ".reboot_reason";

// The kernel's id of the running boot ("/proc/sys/kernel/random/boot_id", a board path); empty when
// it cannot be read.
std::string currentBootId();

// Reads and removes the reason left by the previous run. True, with `reason`, when that run ended
// by a commanded reboot of the machine: the file is a readable regular file and names a boot other
// than the running one (a file without a boot id, or a running boot that cannot be read, counts as
// rebooted). Anything else at that name is removed too and answers false.
bool takeCommandedReboot(std::string& reason);

// Starts a detached thread that waits `delaySec` [s] and then runs runOsReboot. `reason` is a
// constant text that outlives the call; null allowed.
void scheduleOsReboot(char const* reason, uint32_t delaySec);

// The reboot procedure on the calling thread: wait, log the reason, and only when QELT_ALLOW_REBOOT
// is "1": record the reason, flush every file system to completion, then reboot(2); when that
// returns, the service manager's forced reboot is run. Otherwise the request is logged and nothing
// happens. Returns only when the machine did not restart, and then leaves no recorded reason.
void runOsReboot(char const* reason, uint32_t delaySec);

} // namespace qelt
