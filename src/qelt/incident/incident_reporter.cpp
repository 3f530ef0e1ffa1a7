#include "qelt/incident/incident_reporter.h"

#include <atomic>

namespace qelt::incident {

namespace {

std::atomic<IncidentReporter*> g_instance{nullptr};

} // namespace

IncidentReporter::IncidentReporter()
{
    g_instance.store(this);
}

IncidentReporter::~IncidentReporter()
{
    IncidentReporter* self = this;
    g_instance.compare_exchange_strong(self, nullptr);
}

IncidentReporter* IncidentReporter::instance()
{
    return g_instance.load();
}

void IncidentReporter::report(stl::String const& key, stl::String const& type, stl::String const& message)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    for (Incident& incident : m_incidents) {
        if (incident.key == key) {
            incident.message = message;
            ++incident.count;
            return;
        }
    }
    m_incidents.push_back(Incident{key, type, message, 1});
}

std::vector<IncidentReporter::Incident> IncidentReporter::incidents() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_incidents;
}

} // namespace qelt::incident
