#include "qelt/cp/cp_factory_registry.h"

#include <string>

#include "log/logger.h"

namespace qelt {
namespace cp {

CPFactoryRegistry& CPFactoryRegistry::instance()
{
    static CPFactoryRegistry registry;
    return registry;
}

void CPFactoryRegistry::registerFactory(ICPFactory* factory)
{
    if (factory == nullptr) {
        LOG_WARN("Attempted to register null factory");
        return;
    }
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    VendorE const vendor = factory->vendor();
    if (m_factories.find(vendor) != m_factories.end()) {
        LOG_WARN("Factory for vendor {} already registered", factory->vendorName());
        return;
    }
    m_factories[vendor] = factory;
    LOG_INFO("Registered CP factory for vendor: {}", factory->vendorName());
}

ICPFactory* CPFactoryRegistry::getFactory(VendorE vendor) const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const it = m_factories.find(vendor);
    return it == m_factories.end() ? nullptr : it->second;
}

ICPFactory* CPFactoryRegistry::findFactory(nlohmann::json const& config) const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    if (config.contains("manufacturer")) {
        std::string const& name = config.at("manufacturer").get_ref<std::string const&>();
        VendorE const vendor = stringToVendor(stl::String(name.c_str(), name.size()));
        if (vendor != VendorE::Unknown) {
            auto const it = m_factories.find(vendor);
            if (it != m_factories.end()) {
                return it->second;
            }
        }
    }
    for (auto const& entry : m_factories) {
        if (entry.second->canCreate(config)) {
            return entry.second;
        }
    }
    return nullptr;
}

CPCreationResult CPFactoryRegistry::createCP(CPCreationContext const& context)
{
    ICPFactory* const factory = findFactory(context.config);
    if (factory != nullptr) {
        return factory->create(context);
    }
    LOG_ERROR("No factory found for CP creation");
    CPCreationResult result;
    result.code = stl::ErrorE::NotFound;
    result.message = stl::String("No factory found for this configuration");
    return result;
}

std::size_t CPFactoryRegistry::factoryCount() const
{
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    return m_factories.size();
}

} // namespace cp
} // namespace qelt
