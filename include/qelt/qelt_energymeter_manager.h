#pragma once
// The station's energy meters, as far as the other subsystems ask about them.
//
// So far only the lookup the EVSE board configuration needs; the meter list, its configuration and
// the per-charging-point readings join it with the meter manager itself.

#include <cstdint>

#include "qelt/cp/internal_id.h"

namespace qelt {

class EnergymeterManager {
public:
    static EnergymeterManager& instance();

    EnergymeterManager(EnergymeterManager const&) = delete;
    EnergymeterManager& operator=(EnergymeterManager const&) = delete;

    // Pulses per kWh of the enabled meter paired with the charging point; 0 when there is none
    // (the board then measures with its own data).
    uint32_t getPulsesPerKwh(cp::InternalId const& cp) const;

private:
    EnergymeterManager() = default;
};

} // namespace qelt
