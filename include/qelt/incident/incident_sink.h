#pragma once
// Log sink that turns every error or critical line of the process logger into an incident, keyed
// by the source file name and line. Its own level admits every record; the process logger lets
// error and critical lines through whatever level is configured (see logging::setLevel).

#include <atomic>
#include <memory>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "qelt/incident/incident_reporter.h"

namespace qelt::incident {

class IncidentSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit IncidentSink(std::shared_ptr<IncidentReporter> reporter);

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override;
    void flush_() override {}

private:
    std::shared_ptr<IncidentReporter> m_reporter;
    // a record that reaches the sink while it is reporting is skipped
    std::atomic<bool> m_busy{false};
};

} // namespace qelt::incident
