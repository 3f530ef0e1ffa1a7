#include "qelt/device/device_manager_hooks.h"

#include "qelt/cp/manufacturer/simulator/simulator_startup.h"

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
    // board-family and vSECC factories and vendor managers: not built yet
    hooks.registerFactories = [](cp::CPFactoryRegistry& registry) { cp::simulator::registerSimulatorFactory(registry); };
    hooks.registerVendorManagers = [] { cp::simulator::registerSimulatorVendorManager(); };
    hooks.simulatorStop = [] { cp::simulator::stopSimulatorManager(); };
    return hooks;
}

} // namespace qelt::device
