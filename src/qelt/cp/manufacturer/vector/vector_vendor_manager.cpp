#include "qelt/cp/manufacturer/vector/vector_vendor_manager.h"

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/manufacturer/vector/vector_vsecc_factory.h"

namespace qelt::cp::vector::vsecc {

VectorVendorManager& VectorVendorManager::instance()
{
    static VectorVendorManager manager;
    return manager;
}

uint32_t VectorVendorManager::findConnectorId(InternalId id) const
{
    return VectorVSECCFactory::instance().connectorOf(id);
}

bool VectorVendorManager::ownsCP(InternalId id) const
{
    return VectorVSECCFactory::instance().exists(id);
}

stl::ErrorE VectorVendorManager::authorize(InternalId id, stl::String const& /*token*/,
                                           common::AuthorizedByE /*source*/)
{
    uint32_t const connector = findConnectorId(id);
    if (connector == 0) {
        return stl::ErrorE::NotFound;
    }
    // Nothing can be sent to the controller: say so instead of pretending the vehicle may charge.
    LOG_INFO("[VectorVendorManager] Authorize requested for connector {} - not supported", connector);
    return stl::ErrorE::NotSupported;
}

stl::ErrorE VectorVendorManager::deauthorize(InternalId id)
{
    uint32_t const connector = findConnectorId(id);
    if (connector == 0) {
        return stl::ErrorE::NotFound;
    }
    LOG_INFO("[VectorVendorManager] Deauthorize requested for connector {}", connector);
    return stl::ErrorE::Ok;
}

stl::ErrorE VectorVendorManager::deauthorize(stl::String const& /*token*/)
{
    return stl::ErrorE::NotFound;
}

stl::ErrorE VectorVendorManager::pauseCharging(stl::String const& /*token*/)
{
    return stl::ErrorE::NotSupported;
}

stl::ErrorE VectorVendorManager::resumeCharging(stl::String const& /*token*/)
{
    return stl::ErrorE::NotSupported;
}

} // namespace qelt::cp::vector::vsecc
