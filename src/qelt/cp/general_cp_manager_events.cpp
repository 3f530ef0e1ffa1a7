// The charging-point manager's handling of the back-ends' events: the status and authorization
// changes of every event code, the listeners and the event callback, and the vendor calls owed.

#include <algorithm>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/rate_limited_log.h"
#include "stl/time.h"

namespace qelt {
namespace cp {

namespace {

int64_t nowUtcMs()
{
    return stl::time::getUTCTimestamp().value();
}

bool isChargingDone(general::GeneralStatus const& status)
{
    return status.charging_state.get() == "charging_done";
}

// A back-end retries its own authorization (the simulated scenario every half minute), and the
// HTTP API can ask for it: one line per charging point and minute.
RateLimitedLog& authorizedEventRefusals()
{
    static RateLimitedLog log;
    return log;
}

} // namespace

PersistentEffectE GeneralCPManager::_restingEffect(RegisteredCP const& record)
{
    general::GeneralStatus const& status = record.status;
    if (status.charging.get()) {
        return PersistentEffectE::Charging;
    }
    if (status.vehicle_state.get() == common::VehicleStateE::NotConnected) {
        return PersistentEffectE::AuthorizationRequired;
    }
    return status.authorized.get() ? PersistentEffectE::AuthorizationNotRequired : PersistentEffectE::AuthorizationRequired;
}

void GeneralCPManager::handleCPEvent(CPEventData const& event)
{
    std::vector<DeferredVendorAction> actions;
    bool refused = false;
    {
        MainLock lock(*this);
        RegisteredCP* record = _find(event.id);
        if (record == nullptr) {
            LOG_WARN("[GeneralCPManager] Event for unregistered CP {}", event.id.toString());
            return;
        }
        if (event.type == CPEventE::ChargingUpdate) {
            LOG_TRACE("[GeneralCPManager] CP {} event: ChargingUpdate", event.id.toString());
        } else {
            LOG_DEBUG("[GeneralCPManager] CP {} event: {}", event.id.toString(), static_cast<uint32_t>(event.type));
        }
        char const* const block = event.type == CPEventE::Authorized ? record->authorizationBlock() : nullptr;
        if (block != nullptr) {
            // A back-end that authorized by itself (a simulated driver's card) meets the refusal of
            // every other source: the core records nothing, tells no listener (a protocol would
            // start a transaction on it) and takes the authorization back from the back-end.
            authorizedEventRefusals().refuse("authorized-event", event.id.toString().c_str(),
                                             [&](std::string const& more) {
                                                 LOG_WARN("[GeneralCPManager] Authorization by {} on CP {} refused: it "
                                                          "is {}{}",
                                                          common::authorizedByToString(event.session.authorizedBy),
                                                          event.id.toString(), block, more);
                                             });
            actions.push_back(DeferredVendorAction{record->id, stl::String(), common::AuthorizedByE::NotCharging, false});
            refused = true;
        } else {
            _handleEventLocked(*record, event, actions);
        }
    }
    if (!refused) {
        notifyEventListeners(event);
    }
    _runDeferredActions(actions);
}

void GeneralCPManager::_handleEventLocked(RegisteredCP& record, CPEventData const& event,
                                          std::vector<DeferredVendorAction>& actions)
{
    general::GeneralStatus& status = record.status;
    switch (event.type) {
    case CPEventE::VehicleConnected:
        _vehicleConnected(record, actions);
        break;
    case CPEventE::VehicleDisconnected:
        _vehicleDisconnected(record, event);
        break;
    case CPEventE::ChargingStarted:
        handleChargingStarted(record, event);
        _showEffect(record, PersistentEffectE::Charging);
        if (record.inoperative) {
            // The back-end began before it learnt that the point went out of operation: the
            // session is recorded, and ends at once as a stop of the central system's.
            LOG_INFO("[GeneralCPManager] CP {} is out of operation \u2014 stopping the session it started",
                     record.id.toString());
            _noteStop(record, common::StopReasonE::Remote, common::AuthorizedByE::OCPP);
            _clearAuthorization(record);
            actions.push_back(DeferredVendorAction{record.id, stl::String(), common::AuthorizedByE::NotCharging, false});
        }
        break;
    case CPEventE::ChargingUpdate:
        handleChargingUpdate(record, event, actions);
        break;
    case CPEventE::ChargingPaused:
        status.charging.set(false);
        status.charging_state.set(stl::String("paused"));
        _showEffect(record, PersistentEffectE::ChargingDone);
        LOG_INFO("[GeneralCPManager] Charging paused on CP {}", record.id.toString());
        break;
    case CPEventE::ChargingResumed:
        status.charging.set(true);
        status.charging_state.set(
            stl::String(record.currentFlow == common::CurrentFlowE::DC ? "charging_dc" : "charging_1f"));
        _showEffect(record, PersistentEffectE::Charging);
        LOG_INFO("[GeneralCPManager] Charging resumed on CP {}", record.id.toString());
        break;
    case CPEventE::ChargingStopped:
    case CPEventE::ChargingEnded:
        handleChargingStopped(record, event);
        propagatePowerLimitToConsumer(record);
        _showEffect(record, PersistentEffectE::ChargingDone);
        break;
    case CPEventE::Authorized:
        status.authorized.set(true);
        if (record.authorizedBy == common::AuthorizedByE::Unknown ||
            record.authorizedBy == common::AuthorizedByE::NotCharging) {
            if (event.session.authorizedBy != common::AuthorizedByE::NotCharging) {
                status.authorized_by.set(event.session.authorizedBy);
                record.authorizedBy = event.session.authorizedBy;
            }
        } else {
            status.authorized_by.set(record.authorizedBy);
        }
        if (!event.session.token.empty()) {
            status.token.set(event.session.token);
        }
        _showEffect(record, PersistentEffectE::AuthorizationNotRequired);
        break;
    case CPEventE::Deauthorized:
    case CPEventE::AuthorizationCleared:
        _clearAuthorization(record);
        if (record.consumer != nullptr) {
            record.consumer->setIgnoreEco(false);
        }
        _showEffect(record, PersistentEffectE::AuthorizationRequired);
        break;
    case CPEventE::ConnectionStateChanged:
        if (status.connection_state.get() != event.connectionState) {
            status.connection_state.set(event.connectionState);
            _showEffect(record, _restingEffect(record));
        }
        break;
    case CPEventE::ErrorRaised:
        if (event.error != ac::ErrorE::Ok) {
            stl::String const& name = ac::errorToString(event.error);
            // A board repeats its raised error on every poll: listed once, the list stays bounded.
            if (std::find(status.errors.begin(), status.errors.end(), name) == status.errors.end()) {
                status.errors.push_back(name);
            }
        }
        status.out_of_service.set(event.fault);
        if (event.fault && !event.faultText.empty()) {
            status.fault_reason.set(event.faultText);
        }
        _showEffect(record, PersistentEffectE::GeneralError);
        break;
    case CPEventE::WarningRaised:
        if (event.warning != ac::WarningE::None) {
            stl::String const& name = ac::warningToString(event.warning);
            if (std::find(status.warnings.begin(), status.warnings.end(), name) == status.warnings.end()) {
                status.warnings.push_back(name);
            }
        }
        break;
    case CPEventE::ErrorsCleared:
        status.errors.clear();
        status.out_of_service.set(false);
        status.fault_reason.set(stl::String());
        _showEffect(record, _restingEffect(record));
        break;
    case CPEventE::WarningsCleared:
        status.warnings.clear();
        break;
    case CPEventE::WarningsList:
        status.warnings.clear();
        for (ac::WarningE warning : event.warnings) {
            if (warning != ac::WarningE::None) {
                status.warnings.push_back(ac::warningToString(warning));
            }
        }
        break;
    case CPEventE::ErrorsList:
        status.errors.clear();
        for (ac::ErrorE error : event.errors) {
            if (error != ac::ErrorE::Ok) {
                status.errors.push_back(ac::errorToString(error));
            }
        }
        _showEffect(record, status.errors.empty() ? _restingEffect(record) : PersistentEffectE::GeneralError);
        break;
    case CPEventE::PowerAllocation:
        status.requested_power.set(event.requestedPower);
        status.available_power.set(event.availablePower);
        break;
    case CPEventE::InsufficientCurrent:
        _showEffect(record, PersistentEffectE::InsufficientCurrent);
        LOG_WARN("[GeneralCPManager] CP {} has insufficient current", record.id.toString());
        break;
    default:
        break;
    }
}

void GeneralCPManager::_vehicleConnected(RegisteredCP& record, std::vector<DeferredVendorAction>& actions)
{
    general::GeneralStatus& status = record.status;
    status.vehicle_state.set(common::VehicleStateE::Connected);
    if (!(isChargingDone(status) && !status.charging.get())) {
        status.charging_state.set(stl::String("not_charging"));
    }
    propagatePowerLimitToConsumer(record);
    LOG_INFO("[GeneralCPManager] Vehicle connected on CP {}", record.id.toString());

    status.last_session_start.set(nowUtcMs());
    status.session_start.set(0);
    status.session_duration.set(0);
    status.session_energy.set(0.0f);
    record.sessionEnergyCapWh = RegisteredCP::kNoEnergyCapWh;

    if (status.auth_pending.get()) {
        status.auth_pending.set(false);
        status.authorized.set(true);
        LOG_INFO("[GeneralCPManager] Promoted pending auth to authorized on CP {}", record.id.toString());
        actions.push_back(DeferredVendorAction{record.id, status.token.get(), status.authorized_by.get(), true});
        for (auto& entry : cps) {
            RegisteredCP& other = entry.second;
            if (other.id == record.id || !other.status.auth_pending.get()) {
                continue;
            }
            other.status.auth_pending.set(false);
            other.status.authorized_by.set(common::AuthorizedByE::NotCharging);
            other.status.token.set(stl::String());
            other.authorizedBy = common::AuthorizedByE::NotCharging;
            LOG_INFO("[GeneralCPManager] Cleared pending auth on CP {} \u2014 car connected to CP {}",
                     other.id.toString(), record.id.toString());
        }
    }

    if (status.authorized.get()) {
        for (auto& entry : cps) {
            RegisteredCP& other = entry.second;
            if (other.id == record.id || !other.status.authorized.get() ||
                other.status.vehicle_state.get() != common::VehicleStateE::NotConnected || other.sessionActive) {
                continue;
            }
            _clearAuthorization(other);
            actions.push_back(DeferredVendorAction{other.id, stl::String(), common::AuthorizedByE::NotCharging, false});
            // Its zone may still show the authorization it just lost.
            _showEffect(other, _restingEffect(other));
            LOG_INFO("[GeneralCPManager] Deauthorized CP {} \u2014 car connected to CP {}", other.id.toString(),
                     record.id.toString());
        }
    }

    _showEffect(record, status.authorized.get() ? PersistentEffectE::AuthorizationNotRequired
                                                : PersistentEffectE::AuthorizationRequired);
}

void GeneralCPManager::_vehicleDisconnected(RegisteredCP& record, CPEventData const& event)
{
    general::GeneralStatus& status = record.status;
    LOG_INFO("[GeneralCPManager] Vehicle disconnected from CP {}", record.id.toString());
    if (record.sessionActive) {
        if (record.pendingStopReason == common::StopReasonE::Unknown) {
            record.pendingStopReason = common::StopReasonE::EvDisconnected;
        }
        handleChargingStopped(record, event);
    }

    status.vehicle_state.set(common::VehicleStateE::NotConnected);
    status.charging_state.set(stl::String("not_charging"));
    status.authorized.set(false);
    status.auth_pending.set(false);
    status.authorized_by.set(common::AuthorizedByE::NotCharging);
    status.token.set(stl::String());
    record.authorizedBy = common::AuthorizedByE::NotCharging;
    if (record.consumer != nullptr) {
        record.consumer->setIgnoreEco(false);
    }
    status.charging.set(false);
    record.sessionEnergyCapWh = RegisteredCP::kNoEnergyCapWh;
    record.pricing.clear();
    status.last_session_end.set(nowUtcMs());

    propagatePowerLimitToConsumer(record);
    _showEffect(record, PersistentEffectE::AuthorizationRequired);
}

void GeneralCPManager::addEventListener(CPEventListener* listener)
{
    stl::LockGuard<stl::Mutex> lock(listenerMutex);
    listeners.insert(listener);
}

void GeneralCPManager::removeEventListener(CPEventListener* listener)
{
    stl::LockGuard<stl::Mutex> lock(listenerMutex);
    listeners.erase(listener);
}

void GeneralCPManager::setEventCallback(stl::Function<void(CPEventData const&)> callback)
{
    stl::LockGuard<stl::Mutex> lock(listenerMutex);
    onEvent = std::move(callback);
}

void GeneralCPManager::notifyEventListeners(CPEventData const& event)
{
    stl::LockGuard<stl::Mutex> lock(listenerMutex);
    for (CPEventListener* listener : listeners) {
        if (listener != nullptr) {
            listener->onCPEvent(event);
        }
    }
    if (onEvent) {
        onEvent(event);
    }
}

void GeneralCPManager::_runDeferredActions(std::vector<DeferredVendorAction> const& actions)
{
    for (DeferredVendorAction const& action : actions) {
        IVendorManager* manager = findVendorManager(action.id);
        if (manager == nullptr) {
            continue;
        }
        stl::ErrorE result = stl::ErrorE::Ok;
        if (action.authorize) {
            LOG_INFO("[GeneralCPManager] Deferred vendor authorize on CP {}", action.id.toString());
            result = manager->authorize(action.id, action.token, action.source);
            if (result == stl::ErrorE::Ok && _withdrawIfBlocked(action.id, action.source) != stl::ErrorE::Ok) {
                continue; // taken out of operation while the back-end was asked
            }
        } else {
            result = manager->deauthorize(action.id);
        }
        if (result != stl::ErrorE::Ok) {
            // A refused stop (an energy cap) is asked again by the next update; say it failed.
            LOG_WARN("[GeneralCPManager] Deferred vendor {} on CP {} failed: {}",
                     action.authorize ? "authorize" : "deauthorize", action.id.toString(), static_cast<uint32_t>(result));
        }
    }
}

stl::event::channel::EventReceiver& GeneralCPManager::rfidReceiver()
{
    return rfidEvents;
}

bool GeneralCPManager::rfidEventFilter(stl::event::EventBase& event)
{
    LOG_INFO("[GeneralCPManager] RFID event observed: type={}", event.eventId());
    return false;
}

} // namespace cp
} // namespace qelt
