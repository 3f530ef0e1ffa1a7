#pragma once
// The cloud transport's diagnostics. The transport never writes to the process logger itself: it
// logs through one printf-style hook that the station installs at start. Without a hook it logs
// nothing, so the codec and the streams stay usable in tools and tests without a logger.

#include <cstdarg>

namespace qelt::wire {

enum class LogLevel : int { Debug = 0, Info = 1, Warning = 2, Error = 3 };

using LogFunction = void (*)(LogLevel level, char const* format, va_list args);

// Stores the hook atomically; nullptr switches logging off.
void setLogger(LogFunction function);

// Formats nothing itself: hands the format and its values to the hook, if one is set.
void logMessage(LogLevel level, char const* format, ...) __attribute__((format(printf, 2, 3)));

} // namespace qelt::wire
