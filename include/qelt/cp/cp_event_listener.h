#pragma once
// Receiver of every charging-point event (the OCPP services implement it).

#include "qelt/cp/cp_event.h"

namespace qelt {
namespace cp {

class CPEventListener {
public:
    virtual ~CPEventListener() = default;

    // Called after the core released its main lock, under its listener lock: record and queue work
    // only, return promptly, never call back into the core from here, and copy what is kept beyond
    // the call.
    virtual void onCPEvent(CPEventData const& event) = 0;
};

} // namespace cp
} // namespace qelt
