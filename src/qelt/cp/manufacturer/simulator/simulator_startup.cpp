#include "qelt/cp/manufacturer/simulator/simulator_startup.h"

#include <string>

#include "log/logger.h"
#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_factory.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"

namespace qelt {
namespace cp {
namespace simulator {

void registerSimulatorFactory(CPFactoryRegistry& registry)
{
    registry.registerFactory(&SimulatorFactory::instance());
}

void registerSimulatorVendorManager()
{
    GeneralCPManager::instance().registerVendorManager(&SimulatorVendorManager::instance());
    nlohmann::json const report = SimulatorManager::instance().getAllCPsJSON();
    for (nlohmann::json const& cp : report) {
        LOG_INFO("[Simulator] Simulated charging point {} ({}) registered: {}, vehicle {}",
                 cp.at("internal_id").get<uint32_t>(), cp.at("name").get<std::string>(),
                 cp.at("simulation").at("scenario_phase").get<std::string>(),
                 cp.at("status").at("vehicle_state").get<std::string>());
    }
}

void stopSimulatorManager()
{
    SimulatorManager::instance().stop();
}

void startSimulatorBackend()
{
    GeneralCPManager& core = GeneralCPManager::instance();
    core.addFactoryRegistration(&registerSimulatorFactory);
    core.registerFactories();
    {
        GeneralCPManager::MainLock lock(core);
        if (core.configLoad() != stl::ErrorE::Ok) {
            LOG_WARN("[Main] No charging-point settings loaded");
        }
    }
    // Takes the main lock itself for each charging point it registers.
    if (core.bootstrapFromConfig() != stl::ErrorE::Ok) {
        LOG_WARN("[Main] No charging points created from the configuration");
    }
    registerSimulatorVendorManager();
}

void stopSimulatorBackend()
{
    GeneralCPManager::instance().finalizeAllActiveSessions();
    LOG_INFO("[Main] Stopping simulator manager .. ");
    SimulatorManager::instance().stop();
    LOG_INFO("[Main] Simulator manager stopped");
}

} // namespace simulator
} // namespace cp
} // namespace qelt
