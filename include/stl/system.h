#pragma once
// Shell commands and the machine restart of the platform library.
//
// executeWithOutput is for callers whose job is to run a command line (the cloud's "execute",
// the diagnostic commands): the text goes to /bin/sh unchanged. Everything else starts
// programs with a fixed argument vector instead.

#include <cstdint>
#include <string>
#include <vector>

#include "stl/error.h"

namespace stl {
namespace system {

// Runs `command` under "/bin/sh -c" in a process group of its own, collecting standard output
// and standard error while it runs; of each stream at most 4 MiB are kept, the rest is read and
// dropped (logged once). The command inherits no descriptor of the station but 0..2.
// `exitCode`: the exit status (127 when the shell could not start), the negative signal number
// when a signal ended it, -1 otherwise.
// OperationTimedOut after `timeoutMs` [ms]: the whole process group is killed and reaped,
// output and errorOutput hold what it wrote until then and exitCode is -1. UnknownError when no pipe or process
// could be created. Ok otherwise, whatever the command's own status.
stl::ErrorE executeWithOutput(std::string const& command, uint32_t timeoutMs, std::string& output,
                              std::string& errorOutput, int32_t& exitCode);

// As executeWithOutput, without a shell: the program argv[0] (looked up in PATH when it holds no
// '/') runs with exactly the arguments `argv`, so no text of theirs is read as shell syntax.
// InvalidArgument for an empty vector; 127 as `exitCode` when the program could not start.
stl::ErrorE executeProgramWithOutput(std::vector<std::string> const& argv, uint32_t timeoutMs, std::string& output,
                                     std::string& errorOutput, int32_t& exitCode);

// system(3) with the raw wait status in `status`; always Ok.
stl::ErrorE execute(std::string const& command, int32_t& status);

// Ok when "/sbin/reboot" (under the host root) exists and its owner may execute it,
// PermissionError when it lacks that permission, FileNotOpen when it is missing.
stl::ErrorE rebootPossible();

// Restarts the machine at once, only when QELT_ALLOW_REBOOT is "1" (otherwise logged and
// NotAuthorized). UnknownError when the kernel refuses.
stl::ErrorE reboot();

} // namespace system
} // namespace stl
