#include "qelt/cp/manufacturer/morvalex/evse/evse_records.h"

namespace qelt {

namespace {

bool samePhases(float const (&a)[3], float const (&b)[3])
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

} // namespace

bool EVSEMeasurement::operator==(EVSEMeasurement const& other) const
{
    return samePhases(voltage, other.voltage) && samePhases(current, other.current) &&
           samePhases(externalCurrent, other.externalCurrent) && samePhases(frequency, other.frequency) &&
           sessionEnergy == other.sessionEnergy && overallEnergy == other.overallEnergy &&
           evseTemperature == other.evseTemperature && externalTemperature == other.externalTemperature;
}

} // namespace qelt
