#pragma once
// Crash-safe replacement of a file: the text goes to a unique temporary file (O_EXCL) in the
// target's directory with `mode`, is flushed to disk and renamed over the target. A reader never
// sees half a file, and a symbolic link planted at the target is replaced, never followed.

#include <sys/types.h>

#include <string>

namespace ocpp::helpers {

// False when it cannot be written; nothing is left behind then.
bool replaceFile(std::string const& path, std::string const& text, mode_t mode);

} // namespace ocpp::helpers
