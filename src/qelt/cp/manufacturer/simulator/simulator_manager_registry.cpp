// Creation, removal and reconfiguration of simulated charging points.

#include <utility>

#include "log/logger.h"
#include "qelt/cp/general/developer_config.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_device.h"
#include "stl/memory.h"

namespace qelt {
namespace cp {
namespace simulator {

InternalId SimulatorManager::addCP(common::CurrentFlowE currentFlow, stl::String const& name,
                                   stl::String const& outletType, stl::String const& outletStandard,
                                   stl::String const& chargingMode, uint32_t priority, float pricePerKwh, float fee,
                                   InternalId requestedId, bool callerRegisters, bool autoScenario)
{
    bool const dc = currentFlow == common::CurrentFlowE::DC;
    GeneralCPManager& core = GeneralCPManager::instance();
    if (requestedId.isValid() && !callerRegisters && !exists(requestedId)) {
        // An id the core holds for another back-end's charging point stays that one's.
        bool taken = false;
        {
            GeneralCPManager::MainLock lock(core);
            taken = core.findCPNoLock(requestedId) != nullptr;
        }
        if (taken) {
            LOG_ERROR("[SIM] Cannot create simulated CP {}: the id belongs to another charging point",
                      requestedId.toString());
            return InternalId();
        }
    }
    InternalId id = requestedId;
    if (id.isValid()) {
        InternalId::reserve(id);
    } else {
        id = InternalId::generate();
    }

    SimulatedCP cp;
    cp.id = id;
    cp.currentFlow = currentFlow;
    cp.name = name;
    cp.outletType = outletType;
    cp.outletStandard = outletStandard;
    cp.chargingMode = chargingMode;
    cp.pricePerKwh = pricePerKwh;
    cp.fee = fee;
    cp.targetPowerW = dc ? 50000 : 11000;
    cp.rampStepW = dc ? 2000 : 500;
    cp.autoScenario = autoScenario;
    setPhase(cp, ScenarioPhaseE::Idle, randomInt(5, 15));
    cp.powerJitter = 1.0f;
    cp.powerJitterTarget = 1.0f;
    cp.consumer = stl::makeUnique<CurrentConsumerBase>();
    CurrentConsumerBase* const consumer = cp.consumer.get();

    // Start-up creates the configured charging points while it holds the core's main lock, and
    // the tick thread may then be waiting for that lock inside its delivery: that path must not
    // take the delivery lock, and it never replaces a record.
    std::unique_lock<std::recursive_mutex> delivery(m_deliveryMutex, std::defer_lock);
    if (!callerRegisters) {
        delivery.lock();
    }
    stl::UniquePtr<CurrentConsumerBase> replaced;
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const existing = m_cps.find(id);
        if (existing != m_cps.end() && callerRegisters) {
            LOG_ERROR("[SIM] Cannot create simulated CP {}: it exists already", id.toString());
            return InternalId();
        }
        if (existing != m_cps.end()) {
            // Current limiting holds the old consumer by reference: replacing it now would leave
            // the distribution writing into freed memory.
            if (existing->second.consumer &&
                CurrentLimitManager::instance().consumerRegistered(*existing->second.consumer)) {
                LOG_ERROR("[SIM] Cannot replace simulated CP {}: it is in use (vehicle connected and authorized)",
                          id.toString());
                return InternalId();
            }
            replaced = std::move(existing->second.consumer);
            existing->second = std::move(cp);
        } else {
            if (m_cps.size() >= kMaxCount) {
                LOG_ERROR("Cannot create simulator CP - maximum count reached");
                if (!requestedId.isValid()) {
                    InternalId::release(id);
                }
                return InternalId();
            }
            m_cps.emplace(id, std::move(cp));
        }
    }

    if (!callerRegisters) {
        core.registerCP(id, currentFlow, consumer);

        general::DeveloperConfig settings;
        settings.name.set(name);
        settings.enable.set(true);
        settings.priority.set(priority);
        settings.price_per_kwh.set(pricePerKwh);
        settings.fee.set(fee);
        settings.manufacturer.set(stl::String("qelt_tech"));
        settings.model.set(stl::String("simulator"));
        settings.current_flow.set(stl::String(dc ? "dc" : "ac"));
        settings.outlet_type.set(outletType);
        settings.outlet_standard.set(outletStandard);
        if (dc) {
            settings.charging_power_limit.set(50000);
            settings.charging_power_max.set(50000);
            settings.charging_power_default.set(50000);
            settings.charging_mode.set(stl::String("dc"));
        } else {
            bool const single = chargingMode == "1-phase";
            settings.charging_power_limit.set(22000);
            settings.charging_power_max.set(22000);
            settings.charging_power_default.set(11000);
            settings.phase_count.set(single ? 1u : 3u);
            settings.charging_mode.set(stl::String(single ? "1-phase" : "3-phase"));
        }
        {
            GeneralCPManager::MainLock lock(core);
            RegisteredCP* record = core.findCPNoLock(id);
            if (record != nullptr) {
                // The core kept its record when the id was registered already; it must follow the
                // consumer that now stands for this charging point.
                record->consumer = consumer;
                record->config = settings;
                record->config.sync_version.set(qelt::nextSyncVersion());
                if (record->vendorConfig.is_object()) {
                    core.syncDeveloperFieldsToVendorJson(*record);
                }
                core.propagatePowerLimitToConsumer(*record);
                consumer->setEnabled(record->config.enable.get());
                core.configSave();
            }
        }

        general::GeneralStatus status;
        status.connection_state.set(common::ConnectionStateE::Online);
        status.charging_state.set(stl::String("not_charging"));
        status.vehicle_state.set(common::VehicleStateE::NotConnected);
        status.internal_id.set(id);
        status.current_flow.set(currentFlow);
        core.updateCPStatus(id, status);
    }

    SimulatedCP label;
    label.currentFlow = currentFlow;
    label.chargingMode = chargingMode;
    LOG_INFO("[SIM] {} ADDED {} ({})", cpTypeLabel(label), name, id.toString());
    // `replaced` goes here, after the core has been pointed at the new consumer.
    return id;
}

bool SimulatorManager::removeCP(InternalId id)
{
    bool last = false;
    {
        std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
        stl::UniquePtr<CurrentConsumerBase> consumer;
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            auto const it = m_cps.find(id);
            if (it == m_cps.end()) {
                return false;
            }
            consumer = std::move(it->second.consumer);
            log(it->second, "REMOVED");
            m_cps.erase(it);
            last = m_cps.empty();
        }
        if (consumer) {
            CurrentLimitManager::instance().unregisterConsumer(*consumer);
        }
        qelt::addEvseTombstone(id);
        GeneralCPManager::instance().unregisterCP(id);
        // The consumer is destroyed here, after the core let go of it.
    }
    if (last) {
        stop();
    }
    return true;
}

void SimulatorManager::syncConfig(InternalId id)
{
    general::DeveloperConfig settings;
    if (GeneralCPManager::instance().developerGetConfig(id, settings) != stl::ErrorE::Ok) {
        return;
    }
    stl::LockGuard<stl::Mutex> lock(m_mutex);
    auto const it = m_cps.find(id);
    if (it == m_cps.end()) {
        return;
    }
    SimulatedCP& cp = it->second;
    if (cp.currentFlow == common::CurrentFlowE::AC) {
        stl::String const mode(settings.phase_count.get() == 1 ? "1-phase" : "3-phase");
        if (!(mode == cp.chargingMode)) {
            LOG_INFO("[SIM] {} charging mode changed: {} -> {}", cpPrefix(cp), cp.chargingMode, mode);
            cp.chargingMode = mode;
        }
    }
    if (!settings.outlet_type.get().empty()) {
        cp.outletType = settings.outlet_type.get();
    }
    if (!settings.outlet_standard.get().empty()) {
        cp.outletStandard = settings.outlet_standard.get();
    }
    cp.pricePerKwh = settings.price_per_kwh.get();
    cp.fee = settings.fee.get();
}

} // namespace simulator
} // namespace cp
} // namespace qelt
