// Hand-driven steps of a simulated charging point: each changes the record at once and tells the
// core at once, without waiting for the next tick.

#include <cmath>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "stl/optional.h"
#include "stl/time.h"

namespace qelt {
namespace cp {
namespace simulator {

namespace {

int64_t nowUtcMs()
{
    return stl::time::getUTCTimestamp().value();
}

void clearAuthorization(SimulatedCP& cp)
{
    cp.authorized = false;
    cp.token = stl::String();
    cp.authorizedBy = common::AuthorizedByE::Remote;
    cp.dcTargetReachedHold = false;
}

} // namespace

bool SimulatorManager::applyAction(InternalId id, SimAction const& action)
{
    return performAction(id, action) != SimActionResultE::NotFound;
}

SimActionResultE SimulatorManager::performAction(InternalId id, SimAction const& action)
{
    std::lock_guard<std::recursive_mutex> delivery(m_deliveryMutex);
    SimActionResultE outcome = SimActionResultE::Done;
    uint32_t const suppliedPhases = CurrentLimitManager::instance().powerModel().phaseCount;
    bool hasEvent = false;
    CPEventE eventType = CPEventE::Unknown;
    common::StopReasonE stopReason = common::StopReasonE::Unknown;
    CurrentConsumerBase* consumer = nullptr;
    bool wasActive = false;
    bool isActive = false;
    bool saveScenario = false;
    bool autoScenario = false;
    stl::Optional<float> meterBeforeResetWh; // [Wh]
    {
        stl::LockGuard<stl::Mutex> lock(m_mutex);
        auto const it = m_cps.find(id);
        if (it == m_cps.end()) {
            return SimActionResultE::NotFound;
        }
        SimulatedCP& cp = it->second;
        cp.suppliedPhases = suppliedPhases;
        consumer = cp.consumer.get();
        wasActive = cp.active();
        int64_t const now = nowUtcMs();

        switch (static_cast<SimActionTypeE>(action.type)) {
        case SimActionTypeE::ConnectVehicle:
            cp.vehicleConnected = true;
            cp.connectedSeconds = 0;
            cp.connectedAtMs = now;
            cp.sessionEnergyWh = 0.0f;
            cp.chargingSeconds = 0;
            cp.powerSeries.clear();
            hasEvent = true;
            eventType = CPEventE::VehicleConnected;
            break;
        case SimActionTypeE::DisconnectVehicle:
            stopReason = cp.chargingActive ? common::StopReasonE::EvDisconnected : common::StopReasonE::Unknown;
            cp.vehicleConnected = false;
            clearAuthorization(cp);
            stopPower(cp);
            hasEvent = true;
            eventType = CPEventE::VehicleDisconnected;
            break;
        case SimActionTypeE::Authorize:
            cp.authorized = true;
            cp.token = action.token;
            cp.authorizedBy = action.authorizedBy;
            hasEvent = true;
            eventType = CPEventE::Authorized;
            break;
        case SimActionTypeE::Deauthorize: {
            bool const running = cp.chargingActive;
            clearAuthorization(cp);
            stopPower(cp);
            if (running) {
                hasEvent = true;
                eventType = CPEventE::ChargingStopped;
                stopReason = common::StopReasonE::Deauthorized;
            }
            break;
        }
        case SimActionTypeE::StartCharging:
            if (!cp.vehicleConnected) {
                outcome = SimActionResultE::NoVehicle;
            } else if (!cp.authorized) {
                outcome = SimActionResultE::NotAuthorized;
            } else {
                cp.chargingActive = true;
                if (action.power != 0) {
                    cp.targetPowerW = action.power;
                }
                cp.powerSeries.clear();
                hasEvent = true;
                eventType = CPEventE::ChargingStarted;
            }
            break;
        case SimActionTypeE::StopCharging:
            stopPower(cp);
            hasEvent = true;
            eventType = CPEventE::ChargingStopped;
            stopReason = common::StopReasonE::Remote;
            break;
        case SimActionTypeE::InjectError:
            cp.errors.push_back(action.error);
            hasEvent = true;
            eventType = CPEventE::ErrorRaised;
            break;
        case SimActionTypeE::ClearErrors:
            cp.errors.clear();
            hasEvent = true;
            eventType = CPEventE::ErrorsCleared;
            break;
        case SimActionTypeE::InjectWarning:
            cp.warnings.push_back(action.warning);
            hasEvent = true;
            eventType = CPEventE::WarningRaised;
            break;
        case SimActionTypeE::ClearWarnings:
            cp.warnings.clear();
            hasEvent = true;
            eventType = CPEventE::WarningsCleared;
            break;
        case SimActionTypeE::SetSoc:
            if (cp.currentFlow != common::CurrentFlowE::DC) {
                break;
            }
            if (!std::isfinite(action.soc) || action.soc < 0.0f || action.soc > 100.0f) {
                LOG_ERROR("[SIM] {} -- set_soc refused: state of charge {} is outside 0..100 %", cpPrefix(cp),
                          action.soc);
                break;
            }
            cp.batterySoc = action.soc;
            if (action.soc > static_cast<float>(cp.dcTargetSoc)) {
                cp.dcTargetSoc = static_cast<uint32_t>(action.soc);
            }
            break;
        case SimActionTypeE::Reset:
            // The core still holds the vehicle, the authorization and an open session: the vehicle
            // leaving ends all three there, and the session's history row with it.
            if (cp.vehicleConnected || cp.authorized) {
                hasEvent = true;
                eventType = CPEventE::VehicleDisconnected;
                stopReason = cp.chargingActive ? common::StopReasonE::HardReset : common::StopReasonE::Unknown;
                meterBeforeResetWh = cp.sessionEnergyWh; // the session's stop reading
            }
            cp.vehicleConnected = false;
            clearAuthorization(cp);
            stopPower(cp);
            cp.sessionEnergyWh = 0.0f;
            cp.chargingSeconds = 0;
            cp.connectedSeconds = 0;
            cp.connectedAtMs = 0;
            cp.errors.clear();
            cp.warnings.clear();
            cp.powerSeries.clear();
            if (cp.currentFlow == common::CurrentFlowE::DC) {
                cp.batterySoc = 20.0f;
            }
            cp.autoScenario = true;
            setPhase(cp, ScenarioPhaseE::Idle, randomInt(5, 15));
            cp.phaseChargingSeconds = 0;
            cp.scenarioIndex = 0;
            cp.jitterTicksLeft = 0;
            cp.lastProgressLogAt = 0;
            cp.powerJitter = 1.0f;
            cp.powerJitterTarget = 1.0f;
            break;
        case SimActionTypeE::EnableAuto:
            cp.autoScenario = true;
            setPhase(cp, ScenarioPhaseE::Idle, randomInt(3, 10));
            log(cp, "Auto-scenario enabled");
            saveScenario = true;
            autoScenario = true;
            break;
        case SimActionTypeE::DisableAuto:
            cp.autoScenario = false;
            log(cp, "Auto-scenario disabled");
            saveScenario = true;
            autoScenario = false;
            break;
        default:
            break;
        }
        isActive = cp.active();
    }

    if (consumer != nullptr && isActive != wasActive) {
        if (isActive) {
            CurrentLimitManager::instance().registerConsumer(*consumer);
        } else {
            CurrentLimitManager::instance().unregisterConsumer(*consumer);
        }
    }

    GeneralCPManager& core = GeneralCPManager::instance();
    if (hasEvent) {
        general::GeneralStatus status;
        CPEventData event;
        bool present = false;
        {
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            auto const it = m_cps.find(id);
            if (it != m_cps.end()) {
                present = true;
                int64_t const now = nowUtcMs();
                status = buildGeneralStatus(it->second, now);
                event = buildEvent(it->second, eventType, stopReason, now);
                if (eventType == CPEventE::ErrorRaised && !it->second.errors.empty()) {
                    event.faultText = it->second.errors.back();
                }
                if (meterBeforeResetWh.hasValue()) {
                    event.session.energy = meterBeforeResetWh.value();
                }
            }
        }
        if (present) {
            core.updateCPStatus(id, status);
            core.handleCPEvent(event);
        }
        if (eventType == CPEventE::Authorized) {
            // A refusing core has taken the authorization back through the vendor manager by now.
            stl::LockGuard<stl::Mutex> lock(m_mutex);
            auto const it = m_cps.find(id);
            if (it != m_cps.end() && !it->second.authorized) {
                outcome = SimActionResultE::Refused;
            }
        }
    }

    if (saveScenario) {
        // Under the core's main lock alone: start-up holds that lock while it asks the simulator
        // for its records, so the simulator's lock must never be waited for inside it.
        GeneralCPManager::MainLock coreLock(core);
        RegisteredCP* record = core.findCPNoLock(id);
        if (record != nullptr) {
            if (!record->vendorConfig.is_object() || record->vendorConfig.empty()) {
                // Created since the last start: its entry starts from its settings, so the other
                // keys are kept when the scenario setting is added.
                record->vendorConfig = record->config.serialize();
            }
            record->vendorConfig["auto_scenario"] = autoScenario;
            core.configSave();
        }
    }
    return outcome;
}

} // namespace simulator
} // namespace cp
} // namespace qelt
