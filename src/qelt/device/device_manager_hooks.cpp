#include "qelt/device/device_manager_hooks.h"

namespace qelt::device {

// One entry per manager call of the device manager's start and stop. An entry left empty is a
// manager that this station does not have yet; fill it here when the manager joins, e.g.
//     hooks.rfidStart = [] { return rfid::RFIDManager::instance().start(); };
StationHooks stationHooks()
{
    StationHooks hooks;
    // energy-meter manager: receiver on its event source, configLoad, allowedStrategies, the first
    // enet_monitor meter of get(), migrateCollisionsAtBoot, stop: not built yet
    // RFID manager: start, subscribe of the charging-point core, worker running flag, stop: not built yet
    // board-family, vSECC and simulator factories and vendor managers, simulator stop: not built yet
    return hooks;
}

} // namespace qelt::device
