#include "qelt/security/audit_logger.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "log/logger.h"
#include "log/open_log_files.h"

namespace qelt::security {

AuditLogger& AuditLogger::instance()
{
    static AuditLogger audit;
    return audit;
}

bool AuditLogger::init(std::string const& directory, uint64_t maxSizeBytes, uint64_t maxFiles)
{
    if (m_initialized) {
        return true;
    }
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        LOG_ERROR("[AuditLogger] Cannot create log directory {}: {}", directory, ec.message());
        return false;
    }
    std::string const file = directory + "/audit.log";
    try {
        // Owner-only and close-on-exec, for the current file and every one a rotation opens.
        spdlog::file_event_handlers handlers;
        // Noted as a log file the station holds, so that no upload replaces it under the writer.
        handlers.after_open = [](spdlog::filename_t const& opened, std::FILE* stream) {
            int const fd = ::fileno(stream);
            ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
            ::fchmod(fd, 0600);
            logging::noteOpenLogFile(opened, fd);
        };
        auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file, static_cast<std::size_t>(maxSizeBytes), static_cast<std::size_t>(maxFiles), false, handlers);
        sink->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("audit", sink);
        logger->set_level(spdlog::level::info);
        logger->flush_on(spdlog::level::info);
        spdlog::register_logger(logger);
        m_logger = logger;
    } catch (std::exception const& e) {
        LOG_ERROR("[AuditLogger] Failed to initialize: {}", e.what());
        return false;
    }
    m_initialized = true;
    LOG_INFO("[AuditLogger] Initialized — writing to {}", file);
    return true;
}

} // namespace qelt::security
