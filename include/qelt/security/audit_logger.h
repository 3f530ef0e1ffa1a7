#pragma once
// The audit log: a log file of its own beside the process log, "audit.log" in its directory,
// rotated by size. Records hold only their text (no time, level or source).

#include <cstdint>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace qelt::security {

class AuditLogger {
public:
    static AuditLogger& instance();

    // Creates `directory` (with its parents) and opens "<directory>/audit.log" for appending,
    // rotated at `maxSizeBytes` [B] with `maxFiles` older files kept; owner-only. True when the log
    // is ready; a second call after a successful one changes nothing.
    bool init(std::string const& directory, uint64_t maxSizeBytes, uint64_t maxFiles);

    bool initialized() const { return m_initialized; }
    std::shared_ptr<spdlog::logger> logger() const { return m_logger; }

private:
    AuditLogger() = default;

    std::shared_ptr<spdlog::logger> m_logger;
    bool m_initialized = false;
};

} // namespace qelt::security
