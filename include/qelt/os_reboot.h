#pragma once
// Restart of the station's computer a short time after a request (the cloud's reboot command, an
// OCPP hard reset), so that the requester gets its answer first.

#include <cstdint>

namespace qelt {

// Written next to the abnormal-restart marker before the reboot, holding the reason: the next
// start then knows the previous run ended on purpose.
inline constexpr char kRebootReasonPath[] = ".reboot_reason";

// Starts a detached thread that waits `delaySec` [s] and then runs runOsReboot. `reason` is a
// constant text that outlives the call; null allowed.
void scheduleOsReboot(char const* reason, uint32_t delaySec);

// The reboot procedure on the calling thread: wait, log the reason, record it, flush every file
// system to completion, then reboot(2) (only when QELT_ALLOW_REBOOT is "1"; otherwise logged and
// nothing happens). When reboot(2) returns, the service manager's forced reboot is run. Returns
// only when the machine did not restart.
void runOsReboot(char const* reason, uint32_t delaySec);

} // namespace qelt
