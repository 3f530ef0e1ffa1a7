#pragma once
// The process-wide record of incidents (faults a technician should see): one entry per key, with
// the number of times it was reported.
//
// The reporter exists only while its owner keeps it; callers that find no instance skip the report.

#include <cstdint>
#include <vector>

#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt::incident {

class IncidentReporter {
public:
    struct Incident {
        stl::String key;
        stl::String type;
        stl::String message;
        uint32_t count = 0; // reports of this key
    };

    // Becomes the process-wide instance until destroyed.
    IncidentReporter();
    ~IncidentReporter();
    IncidentReporter(IncidentReporter const&) = delete;
    IncidentReporter& operator=(IncidentReporter const&) = delete;

    // Null while no reporter exists.
    static IncidentReporter* instance();

    void report(stl::String const& key, stl::String const& type, stl::String const& message);
    std::vector<Incident> incidents() const;

private:
    mutable stl::Mutex m_lock{stl::String("IncidentReporter")};
    std::vector<Incident> m_incidents; // in the order first reported
};

} // namespace qelt::incident
