#include "qelt/device/device_manager_hooks.h"

#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/morvalex_evse_factory.h"
#include "qelt/cp/manufacturer/morvalex/morvalex_vendor_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_startup.h"
#include "qelt/cp/manufacturer/vector/vector_vendor_manager.h"
#include "qelt/cp/manufacturer/vector/vector_vsecc_factory.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_manager.h"

namespace qelt::device {

// One entry per manager call of the device manager's start and stop. An entry left empty is a
// manager that this station does not have yet; fill it here when the manager joins, e.g.
//     hooks.rfidStart = [] { return rfid::RFIDManager::instance().start(); };
StationHooks stationHooks()
{
    StationHooks hooks;
    // Only the grid meter's snapshots (and every grid-meter presence event) reach current limiting:
    // a charging point's own meter going offline pauses that point alone, through its pause claim.
    hooks.energymeterReceiver = [] {
        return EnergymeterManager::instance().eventSource().createReceiver(&CurrentLimitManager::gridMeterEventFilter);
    };
    hooks.energymeterConfigLoad = [] { return EnergymeterManager::instance().configLoad(); };
    hooks.energymeterAllowedStrategies = [] { return EnergymeterManager::instance().supportedChargingStrategies(); };
    hooks.energymeterGridMeter = [] {
        GridMeterLimits limits;
        for (EnergymeterGet const& meter : EnergymeterManager::instance().get()) {
            if (meter.usage.get() == stl::driver::energymeter::UsageE::EnetMonitor) {
                limits.circuitBreakerCurrentA = meter.circuit_breaker_current_max_a.get();
                limits.phaseCount = meter.phase_count.get();
                break;
            }
        }
        return limits;
    };
    hooks.energymeterMigrateCollisionsAtBoot = [] { EnergymeterManager::instance().migrateCollisionsAtBoot(); };
    hooks.energymeterStop = [] { EnergymeterManager::instance().stop(); };
    hooks.rfidStart = [] { return rfid::RFIDManager::instance().start(); };
    hooks.rfidSubscribeChargingPoints = [] {
        rfid::RFIDManager::instance().subscribe(cp::GeneralCPManager::instance().rfidReceiver(),
                                                &cp::GeneralCPManager::rfidEventFilter);
    };
    hooks.rfidRunning = [] { return rfid::RFIDManager::instance().running(); };
    hooks.rfidStop = [] { rfid::RFIDManager::instance().stop(); };
    hooks.registerFactories = [](cp::CPFactoryRegistry& registry) {
        static cp::MorvalexEVSEFactory boardFactory; // stateless: every call goes to the EVSE manager
        registry.registerFactory(&boardFactory);
        registry.registerFactory(&cp::VectorVSECCFactory::instance());
        cp::simulator::registerSimulatorFactory(registry);
    };
    hooks.registerVendorManagers = [] {
        cp::GeneralCPManager::instance().registerVendorManager(&cp::MorvalexVendorManager::instance());
        cp::simulator::registerSimulatorVendorManager();
        cp::GeneralCPManager::instance().registerVendorManager(&cp::vector::vsecc::VectorVendorManager::instance());
    };
    hooks.simulatorStop = [] { cp::simulator::stopSimulatorManager(); };
    return hooks;
}

} // namespace qelt::device
