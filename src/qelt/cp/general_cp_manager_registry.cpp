// The registry side of the charging-point manager: the records, registration and removal, vendor
// managers, factory registrars, lookups and the power figures over all charging points.

#include <algorithm>
#include <mutex>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_led_strip_manager.h"

namespace qelt {
namespace cp {

namespace {

constexpr uint32_t kAcPowerMaxW = 22000;
constexpr uint32_t kAcPowerDefaultW = 11000;
constexpr uint32_t kDcPowerMaxW = 150000;
constexpr uint32_t kDcPowerDefaultW = 50000;

} // namespace

GeneralCPManager::MainLock::MainLock(GeneralCPManager& manager) : m_manager(manager)
{
    lock();
}

GeneralCPManager::MainLock::~MainLock()
{
    unlock();
}

void GeneralCPManager::MainLock::lock()
{
    if (!m_held) {
        m_manager.mutex.lock();
        m_held = true;
    }
}

void GeneralCPManager::MainLock::unlock()
{
    if (m_held) {
        m_held = false;
        m_manager._releaseMainLock();
    }
}

GeneralCPManager& GeneralCPManager::instance()
{
    static GeneralCPManager manager;
    return manager;
}

GeneralCPManager::GeneralCPManager() = default;

GeneralCPManager::~GeneralCPManager() = default;

RegisteredCP* GeneralCPManager::_find(InternalId id)
{
    auto const it = cps.find(id);
    return it == cps.end() ? nullptr : &it->second;
}

RegisteredCP* GeneralCPManager::findCPNoLock(InternalId id)
{
    return _find(id);
}

void GeneralCPManager::_showEffect(RegisteredCP const& record, PersistentEffectE effect)
{
    pendingEffects.push_back(PendingEffect{record.config.led_zone_index.get(), static_cast<uint32_t>(effect), false});
}

void GeneralCPManager::_showTemporaryEffect(RegisteredCP const& record, TemporaryEffectE effect)
{
    pendingEffects.push_back(PendingEffect{record.config.led_zone_index.get(), static_cast<uint32_t>(effect), true});
}

void GeneralCPManager::_releaseMainLock()
{
    std::vector<PendingMetrics> metricsJobs;
    metricsJobs.swap(pendingMetrics);
    if (pendingEffects.empty()) {
        mutex.unlock();
    } else {
        std::vector<PendingEffect> effects;
        effects.swap(pendingEffects);
        // Taken before the main lock goes, so the next hold's effects cannot overtake these.
        std::unique_lock<stl::Mutex> effectLock(effectMutex);
        mutex.unlock();
        LEDStripManager& leds = LEDStripManager::instance();
        for (PendingEffect const& pending : effects) {
            if (pending.temporary) {
                leds.setTemporaryEffectIfZoned(pending.zone, static_cast<TemporaryEffectE>(pending.effect));
            } else {
                leds.setPersistentEffectIfZoned(pending.zone, static_cast<PersistentEffectE>(pending.effect));
            }
        }
    }
    if (!metricsJobs.empty()) {
        _storeMetrics(metricsJobs);
    }
}

stl::ErrorE GeneralCPManager::_registerLocked(InternalId id, common::CurrentFlowE currentFlow,
                                              CurrentConsumerBase* consumer)
{
    if (cps.count(id) != 0) {
        LOG_WARN("[GeneralCPManager] CP {} already registered", id.toString());
        return stl::ErrorE::ItemAlreadyExists;
    }
    RegisteredCP record;
    record.id = id;
    record.currentFlow = currentFlow;
    record.consumer = consumer;
    record.info.current_flow.set(currentFlow);
    record.info.current_flow.markChanged();
    bool const ac = currentFlow == common::CurrentFlowE::AC;
    record.config.charging_power_max.set(ac ? kAcPowerMaxW : kDcPowerMaxW);
    record.config.charging_power_default.set(ac ? kAcPowerDefaultW : kDcPowerDefaultW);
    record.config.charging_power_limit.set(ac ? kAcPowerMaxW : kDcPowerMaxW);
    record.info.charging_power_max.set(ac ? kAcPowerMaxW : kDcPowerMaxW);

    InternalId::reserve(id);
    RegisteredCP& stored = cps.emplace(id, std::move(record)).first->second;
    propagatePowerLimitToConsumer(stored);
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::registerCP(InternalId id, common::CurrentFlowE currentFlow, CurrentConsumerBase* consumer)
{
    MainLock lock(*this);
    stl::ErrorE const result = _registerLocked(id, currentFlow, consumer);
    if (result == stl::ErrorE::Ok) {
        LOG_INFO("[GeneralCPManager] Registered CP {} ({})", id.toString(), common::currentFlowToString(currentFlow));
    }
    return result;
}

stl::ErrorE GeneralCPManager::registerCPNoLock(InternalId id, common::CurrentFlowE currentFlow,
                                               CurrentConsumerBase* consumer)
{
    stl::ErrorE const result = _registerLocked(id, currentFlow, consumer);
    if (result == stl::ErrorE::Ok) {
        _showEffect(cps.at(id), PersistentEffectE::Init);
        LOG_INFO("[GeneralCPManager] Registered CP {} ({})", id.toString(), common::currentFlowToString(currentFlow));
    }
    return result;
}

stl::ErrorE GeneralCPManager::removeCP(InternalId id, bool force)
{
    {
        MainLock lock(*this);
        RegisteredCP* record = _find(id);
        if (record == nullptr) {
            LOG_WARN("[GeneralCPManager] CP {} not found for removal", id.toString());
            return stl::ErrorE::NotFound;
        }
        if (record->sessionActive) {
            if (!force) {
                LOG_WARN("[GeneralCPManager] Cannot remove CP {} - has active session", id.toString());
                return stl::ErrorE::DeviceNotReadyForOperation;
            }
            endChargingSession(id);
        }
        InternalId::release(id);
        cps.erase(id);
        LOG_INFO("[GeneralCPManager] Removed CP {}", id.toString());
        configSave();
    }
    // The device manager's lock and the database are taken after the main lock is gone.
    addEvseTombstone(id);
    return stl::ErrorE::Ok;
}

void GeneralCPManager::unregisterCP(InternalId id)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        LOG_WARN("[GeneralCPManager] CP {} not found for unregistration", id.toString());
        return;
    }
    if (record->sessionActive) {
        endChargingSession(id);
    }
    _showEffect(*record, PersistentEffectE::None);
    if (id.isValid()) {
        InternalId::release(id);
    }
    cps.erase(id);
    LOG_INFO("[GeneralCPManager] Unregistered CP {}", id.toString());
}

void GeneralCPManager::addFactoryRegistration(stl::Function<void(CPFactoryRegistry&)> registrar)
{
    factoryRegistrars.push_back(std::move(registrar));
}

void GeneralCPManager::registerFactories()
{
    LOG_INFO("[GeneralCPManager] Registering CP factories...");
    CPFactoryRegistry& registry = CPFactoryRegistry::instance();
    for (auto const& registrar : factoryRegistrars) {
        if (registrar) {
            registrar(registry);
        }
    }
    if (registry.factoryCount() > 0) {
        LOG_INFO("[GeneralCPManager] CP factories registered successfully");
    } else {
        LOG_WARN("[GeneralCPManager] No CP factories were registered");
    }
}

void GeneralCPManager::registerVendorManager(IVendorManager* manager)
{
    if (manager == nullptr) {
        return;
    }
    MainLock lock(*this);
    vendorManagers.push_back(manager);
}

IVendorManager* GeneralCPManager::findVendorManager(InternalId id)
{
    std::vector<IVendorManager*> managers;
    {
        MainLock lock(*this);
        managers = vendorManagers;
    }
    for (IVendorManager* manager : managers) {
        if (manager->ownsCP(id)) {
            return manager;
        }
    }
    return nullptr;
}

stl::Optional<InternalId> GeneralCPManager::findByConnectorId(uint32_t connectorId)
{
    MainLock lock(*this);
    for (auto const& entry : cps) {
        if (entry.second.config.connector_id.get() == connectorId) {
            return entry.first;
        }
    }
    return stl::Optional<InternalId>();
}

bool GeneralCPManager::_connectorIdUsedLocked(uint32_t connectorId) const
{
    if (claimedConnectorIds.count(connectorId) != 0) {
        return true;
    }
    for (auto const& entry : cps) {
        if (entry.second.config.connector_id.get() == connectorId) {
            return true;
        }
    }
    return false;
}

uint32_t GeneralCPManager::_firstFreeConnectorIdLocked() const
{
    uint32_t candidate = 1;
    while (_connectorIdUsedLocked(candidate)) {
        ++candidate;
    }
    return candidate;
}

uint32_t GeneralCPManager::firstFreeConnectorId()
{
    MainLock lock(*this);
    return _firstFreeConnectorIdLocked();
}

uint32_t GeneralCPManager::claimFreeConnectorId()
{
    MainLock lock(*this);
    uint32_t const connectorId = _firstFreeConnectorIdLocked();
    claimedConnectorIds.insert(connectorId);
    return connectorId;
}

uint32_t GeneralCPManager::claimConnectorId(uint32_t connectorId)
{
    MainLock lock(*this);
    if (connectorId == 0 || _connectorIdUsedLocked(connectorId)) {
        return 0;
    }
    claimedConnectorIds.insert(connectorId);
    return connectorId;
}

void GeneralCPManager::releaseConnectorClaim(uint32_t connectorId)
{
    MainLock lock(*this);
    claimedConnectorIds.erase(connectorId);
}

uint32_t GeneralCPManager::getConnectorId(InternalId const& id)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    return record == nullptr ? 0 : record->config.connector_id.get();
}

std::vector<InternalId> GeneralCPManager::getIds()
{
    MainLock lock(*this);
    std::vector<InternalId> ids;
    ids.reserve(cps.size());
    for (auto const& entry : cps) {
        ids.push_back(entry.first);
    }
    return ids;
}

CPList GeneralCPManager::list()
{
    MainLock lock(*this);
    CPList result;
    result.items.reserve(cps.size());
    for (auto const& entry : cps) {
        result.items.push_back(CPListItem{entry.first, entry.second.currentFlow, entry.second.config.manufacturer.get()});
    }
    return result;
}

uint32_t GeneralCPManager::getMaxChargingPowerW()
{
    MainLock lock(*this);
    uint32_t highest = 0;
    for (auto const& entry : cps) {
        highest = std::max(highest, entry.second.info.charging_power_max.get());
    }
    return highest;
}

uint32_t GeneralCPManager::getMinChargingPowerW()
{
    MainLock lock(*this);
    if (cps.empty()) {
        return 0;
    }
    uint32_t lowest = cps.begin()->second.info.charging_power_min.get();
    for (auto const& entry : cps) {
        lowest = std::min(lowest, entry.second.info.charging_power_min.get());
    }
    return lowest;
}

uint32_t GeneralCPManager::getTotalChargingPowerW()
{
    MainLock lock(*this);
    uint32_t total = 0;
    for (auto const& entry : cps) {
        total += entry.second.info.charging_power_max.get();
    }
    return total;
}

} // namespace cp
} // namespace qelt
