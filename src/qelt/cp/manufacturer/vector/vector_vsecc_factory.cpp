#include "qelt/cp/manufacturer/vector/vector_vsecc_factory.h"

#include <algorithm>
#include <string>

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"

namespace qelt::cp {

namespace {

bool textOf(nlohmann::json const& config, char const* key, std::string& out)
{
    auto it = config.find(key);
    if (it == config.end() || !it->is_string()) {
        return false;
    }
    out = it->get<std::string>();
    return true;
}

} // namespace

VectorVSECCFactory& VectorVSECCFactory::instance()
{
    static VectorVSECCFactory factory;
    return factory;
}

bool VectorVSECCFactory::canCreate(nlohmann::json const& config) const
{
    if (!config.is_object()) {
        return false;
    }
    std::string text;
    if (textOf(config, "manufacturer", text) && !text.empty()) {
        return stl::String(text.c_str()).ciCompare("vector") == 0;
    }
    return textOf(config, "current_flow", text) && stl::String(text.c_str()).ciCompare("dc") == 0;
}

CPCreationResult VectorVSECCFactory::create(CPCreationContext const& context)
{
    LOG_INFO("VectorVSECCFactory::create - Creating Vector vSECC CP");
    CPCreationResult result;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (m_count + m_pending >= kMaxCount) {
            result.code = stl::ErrorE::MaximumItemCountReached;
            result.message = "Maximum Vector vSECC CP count reached";
            LOG_ERROR("Cannot create Vector CP - maximum count reached ({})", kMaxCount);
            return result;
        }
        ++m_pending;
    }
    InternalId id = context.id;
    if (id.isValid()) {
        InternalId::reserve(id);
    } else {
        id = InternalId::generate();
    }
    GeneralCPManager& core = GeneralCPManager::instance();
    if (!context.restoring) {
        core.registerCP(id, common::CurrentFlowE::DC, nullptr);
    }
    if (context.config.is_object() && !context.config.empty()) {
        general::DeveloperConfig settings;
        settings.deserialize(context.config);
        settings.manufacturer.set(stl::String("vector"));
        if (!context.restoring) {
            core.developerSetConfig(id, settings, nullptr);
        }
        LOG_INFO("VectorVSECCFactory: Populated config for CP {} - name: {}, outlet_type: {}, outlet_standard: {}",
                 id.value(), settings.name.get(), settings.outlet_type.get(), settings.outlet_standard.get());
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        --m_pending;
        m_ids.push_back(id);
        ++m_count;
    }
    result.id = id;
    LOG_INFO("VectorVSECCFactory: Created Vector vSECC CP with internal_id {}", id.value());
    return result;
}

stl::ErrorE VectorVSECCFactory::remove(InternalId id, bool force)
{
    LOG_INFO("VectorVSECCFactory::remove - Removing Vector CP {}", id.value());
    if (!exists(id)) {
        LOG_ERROR("Vector CP {} not found for removal", id.value());
        return stl::ErrorE::NotFound;
    }
    stl::ErrorE const removed = GeneralCPManager::instance().removeCP(id, force);
    if (removed != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to remove Vector CP from GeneralCPManager: {}", static_cast<uint32_t>(removed));
        return removed;
    }
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        auto it = std::find(m_ids.begin(), m_ids.end(), id);
        if (it != m_ids.end()) {
            m_ids.erase(it);
            --m_count;
        }
    }
    LOG_INFO("VectorVSECCFactory: Removed Vector CP {}", id.value());
    return stl::ErrorE::Ok;
}

stl::ErrorE VectorVSECCFactory::update(InternalId id, nlohmann::json const& changes, PrivilegesE privilege)
{
    LOG_INFO("VectorVSECCFactory::update - Updating Vector CP {}", id.value());
    if (!exists(id)) {
        LOG_ERROR("Vector CP {} not found for update", id.value());
        return stl::ErrorE::NotFound;
    }
    return GeneralCPManager::instance().updateCP(id, changes, privilege);
}

bool VectorVSECCFactory::exists(InternalId id) const
{
    return connectorOf(id) != 0;
}

std::size_t VectorVSECCFactory::count() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_count;
}

uint32_t VectorVSECCFactory::connectorOf(InternalId id) const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    auto it = std::find(m_ids.begin(), m_ids.end(), id);
    return it == m_ids.end() ? 0 : static_cast<uint32_t>(it - m_ids.begin()) + 1;
}

} // namespace qelt::cp
