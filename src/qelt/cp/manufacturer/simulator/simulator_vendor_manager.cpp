#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"

#include "qelt/cp/manufacturer/simulator/simulator_manager.h"

namespace qelt {
namespace cp {
namespace simulator {

SimulatorVendorManager& SimulatorVendorManager::instance()
{
    static SimulatorVendorManager manager;
    return manager;
}

bool SimulatorVendorManager::ownsCP(InternalId id) const
{
    return SimulatorManager::instance().exists(id);
}

stl::ErrorE SimulatorVendorManager::authorize(InternalId id, stl::String const& token, common::AuthorizedByE source)
{
    SimAction action;
    action.type = static_cast<uint32_t>(SimActionTypeE::Authorize);
    action.token = token;
    action.authorizedBy = source;
    return SimulatorManager::instance().applyAction(id, action) ? stl::ErrorE::Ok : stl::ErrorE::NotFound;
}

stl::ErrorE SimulatorVendorManager::deauthorize(InternalId id)
{
    SimAction action;
    action.type = static_cast<uint32_t>(SimActionTypeE::Deauthorize);
    return SimulatorManager::instance().applyAction(id, action) ? stl::ErrorE::Ok : stl::ErrorE::NotFound;
}

stl::ErrorE SimulatorVendorManager::deauthorize(stl::String const&)
{
    return stl::ErrorE::NotFound;
}

stl::ErrorE SimulatorVendorManager::pauseCharging(stl::String const&)
{
    return stl::ErrorE::NotFound;
}

stl::ErrorE SimulatorVendorManager::resumeCharging(stl::String const&)
{
    return stl::ErrorE::NotFound;
}

} // namespace simulator
} // namespace cp
} // namespace qelt
