#include "qelt/cp/manufacturer/simulator/simulator_factory.h"

#include <string>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_config.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"

namespace qelt {
namespace cp {
namespace simulator {

namespace {

bool textEquals(nlohmann::json const& config, char const* key, std::initializer_list<char const*> accepted)
{
    auto const it = config.find(key);
    if (it == config.end() || !it->is_string()) {
        return false;
    }
    std::string const& value = it->get_ref<std::string const&>();
    stl::String const text(value.c_str(), value.size());
    for (char const* candidate : accepted) {
        if (text.ciCompare(candidate) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

SimulatorFactory& SimulatorFactory::instance()
{
    static SimulatorFactory factory;
    return factory;
}

VendorE SimulatorFactory::vendor() const
{
    return VendorE::Simulator;
}

char const* SimulatorFactory::vendorName() const
{
    return "simulator";
}

bool SimulatorFactory::canCreate(nlohmann::json const& config) const
{
    return config.is_object() && textEquals(config, "manufacturer", {"qelt_tech", "QELT tech"}) &&
           textEquals(config, "model", {"Simulator"});
}

CPCreationResult SimulatorFactory::create(CPCreationContext const& context)
{
    LOG_INFO("SimulatorFactory::create - Creating simulated CP");
    CPCreationResult result;
    SimulatorManager& manager = SimulatorManager::instance();
    if (manager.count() >= SimulatorManager::kMaxCount) {
        result.code = stl::ErrorE::MaximumItemCountReached;
        result.message = stl::String("Maximum simulator CP count reached");
        LOG_ERROR("Cannot create simulator CP - maximum count reached");
        return result;
    }
    SimulatorCPConfig config;
    stl::String message;
    stl::ErrorE const read = readSimulatorCPConfig(context.config, config, message);
    if (read != stl::ErrorE::Ok) {
        result.code = read;
        result.message = message;
        LOG_ERROR("Cannot create simulator CP - invalid configuration: {}", message);
        return result;
    }
    InternalId const id = manager.addCP(config.currentFlow, config.name, config.outletType, config.outletStandard,
                                        config.chargingMode, config.priority, config.pricePerKwh, config.fee,
                                        context.id, context.restoring, config.autoScenario);
    if (!id.isValid()) {
        // Another creation took the last place meanwhile, or the id is held by one in use.
        bool const full = manager.count() >= SimulatorManager::kMaxCount;
        result.code = full ? stl::ErrorE::MaximumItemCountReached : stl::ErrorE::InvalidConfig;
        result.message = stl::String(full ? "Maximum simulator CP count reached"
                                          : "Simulator CP with this id is in use");
        return result;
    }
    manager.start();
    result.id = id;
    result.consumer = manager.getConsumerPtr(id);
    LOG_INFO("SimulatorFactory: Created simulated CP {}", id.toString());
    return result;
}

stl::ErrorE SimulatorFactory::remove(InternalId id, bool)
{
    LOG_INFO("SimulatorFactory::remove - Removing simulated CP {}", id.toString());
    if (SimulatorManager::instance().removeCP(id)) {
        LOG_INFO("SimulatorFactory: Removed simulated CP {}", id.toString());
        return stl::ErrorE::Ok;
    }
    LOG_ERROR("Simulator CP {} not found for removal", id.toString());
    return stl::ErrorE::NotFound;
}

stl::ErrorE SimulatorFactory::update(InternalId id, nlohmann::json const& changes, PrivilegesE privilege)
{
    if (!SimulatorManager::instance().exists(id)) {
        return stl::ErrorE::NotFound;
    }
    return GeneralCPManager::instance().updateCP(id, changes, privilege);
}

CurrentConsumerBase* SimulatorFactory::getConsumer(InternalId)
{
    return nullptr;
}

bool SimulatorFactory::exists(InternalId id) const
{
    return SimulatorManager::instance().exists(id);
}

std::size_t SimulatorFactory::count() const
{
    return SimulatorManager::instance().count();
}

std::size_t SimulatorFactory::maxCount() const
{
    SimulatorManager::instance();
    return SimulatorManager::kMaxCount;
}

} // namespace simulator
} // namespace cp
} // namespace qelt
