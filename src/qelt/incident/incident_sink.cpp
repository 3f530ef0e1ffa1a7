#include "qelt/incident/incident_sink.h"

#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace qelt::incident {

IncidentSink::IncidentSink(std::shared_ptr<IncidentReporter> reporter) : m_reporter(std::move(reporter))
{
    set_level(spdlog::level::trace);
}

void IncidentSink::sink_it_(spdlog::details::log_msg const& msg)
{
    if ((msg.level != spdlog::level::err && msg.level != spdlog::level::critical) || !m_reporter) {
        return;
    }
    if (m_busy.exchange(true)) {
        return;
    }
    try {
        std::string key;
        if (msg.source.filename == nullptr) {
            key = "unknown";
        } else {
            char const* slash = std::strrchr(msg.source.filename, '/');
            key = slash != nullptr ? slash + 1 : msg.source.filename;
        }
        key += ":" + std::to_string(msg.source.line);
        m_reporter->report(key, "log_error", std::string(msg.payload.data(), msg.payload.size()));
    } catch (std::exception const&) {
        // a lost incident must not take the log line with it
    }
    m_busy.store(false);
}

} // namespace qelt::incident
