#include "qelt/cloud/wire_log.h"

#include <atomic>

namespace qelt::wire {

namespace {
std::atomic<LogFunction> g_logger{nullptr};
}

void setLogger(LogFunction function) { g_logger.store(function); }

void logMessage(LogLevel level, char const* format, ...)
{
    LogFunction const function = g_logger.load();
    if (function == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    function(level, format, args);
    va_end(args);
}

} // namespace qelt::wire
