#pragma once
// One group meter (an energy meter with a group meter id) as group current limiting sees it: the
// breaker below it, where it sits in the site's meter tree and its latest reading.

#include <cstdint>
#include <vector>

#include "stl/string.h"

namespace qelt {
class EnergymeterManager;
}

namespace qelt::coordination {

struct GroupMeterView {
    uint64_t groupMeterId = 0;
    uint64_t parentGroupMeterId = 0; // 0 = a top meter
    stl::String name;
    bool hasChargingPoint = false;   // the meter is assigned to a charging point
    uint64_t chargingPointId = 0;
    uint32_t breakerA = 0;           // [A]
    float bufferA = 0.0f;            // [A]
    uint32_t phases = 0;             // the setting, else the meter's reported count
    bool hostPublished = false;      // read by the station named below, which publishes it
    stl::String hostStationSerial;
    bool online = false;
    float worstPhaseA = 0.0f;        // largest signed phase current [A], while online
    std::vector<float> phaseCurrentA; // first min(phases, 3) phases, negative when feeding back [A]
    std::vector<float> phaseVoltageV; // the same phases [V]
};

// The group meters of the energy meter manager, in its order (meters with group meter id 0 left out).
std::vector<GroupMeterView> groupMeterViews(EnergymeterManager const& meters);

} // namespace qelt::coordination
