// The authorization rules of the charging-point manager: who may charge where, pre-authorizations
// that wait for a vehicle, withdrawal by id, token, connector and source, the periodic timer,
// maintenance and expiry pass, and the RFID feedback effects.

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "stl/mask.h"
#include "stl/time.h"

namespace qelt {
namespace cp {

namespace {

// An authorization or pre-authorization that saw no vehicle for this long ends [ms].
constexpr int64_t kAuthWithoutVehicleMs = 60000;
constexpr int64_t kAuthWithoutVehicleSec = kAuthWithoutVehicleMs / 1000;

int64_t nowUtcMs()
{
    return stl::time::getUTCTimestamp().value();
}

stl::String const& sourceName(common::AuthorizedByE source)
{
    return common::authorizedByToString(source);
}

bool vehiclePresent(RegisteredCP const& record)
{
    return record.status.vehicle_state.get() != common::VehicleStateE::NotConnected;
}

bool chargingDone(RegisteredCP const& record)
{
    return record.status.charging_state.get() == "charging_done";
}

// A car is connected and nothing lets it charge yet.
bool waitingForAuthorization(RegisteredCP const& record)
{
    return record.config.enable.get() && !record.inoperative && vehiclePresent(record) && !record.status.authorized.get() &&
           !record.sessionActive && !chargingDone(record);
}

// As waitingForAuthorization, for the periodic pass: no enable check, and a pre-authorization
// does not count as waiting.
bool waitingForPeriodicAuthorization(RegisteredCP const& record)
{
    return !record.inoperative && !record.status.authorized.get() && !record.status.auth_pending.get() &&
           !record.sessionActive && vehiclePresent(record) && !chargingDone(record);
}

common::StopReasonE stopReasonFor(common::AuthorizedByE source)
{
    switch (source) {
    case common::AuthorizedByE::Remote:
    case common::AuthorizedByE::OCPP:
        return common::StopReasonE::Remote;
    case common::AuthorizedByE::RFID:
        return common::StopReasonE::Local;
    default:
        return common::StopReasonE::Deauthorized;
    }
}

// Direct authorizations being asked of a back-end, one at a time per charging point, without the
// main lock: the back-end may take long to answer. A second request for the same charging point
// waits for the first to be answered and recorded, so a repeat with the same token and source
// finds it authorized and asks the back-end nothing. A back-end that authorizes the same charging
// point again from inside its call (same thread) passes. The gate's lock is never held together
// with another lock.
class AuthorizeGate {
public:
    static AuthorizeGate& instance()
    {
        static AuthorizeGate gate;
        return gate;
    }

    void enter(InternalId id)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        std::thread::id const self = std::this_thread::get_id();
        m_changed.wait(lock, [&] {
            auto const it = m_busy.find(id);
            return it == m_busy.end() || it->second.owner == self;
        });
        Holder& holder = m_busy[id];
        holder.owner = self;
        ++holder.depth;
    }

    void leave(InternalId id)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto const it = m_busy.find(id);
            if (it == m_busy.end() || --it->second.depth > 0) {
                return;
            }
            m_busy.erase(it);
        }
        m_changed.notify_all();
    }

private:
    struct Holder {
        std::thread::id owner;
        int depth = 0;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<InternalId, Holder> m_busy;
};

class AuthorizeTurn {
public:
    explicit AuthorizeTurn(InternalId id) : m_id(id) { AuthorizeGate::instance().enter(id); }
    ~AuthorizeTurn() { AuthorizeGate::instance().leave(m_id); }
    AuthorizeTurn(AuthorizeTurn const&) = delete;
    AuthorizeTurn& operator=(AuthorizeTurn const&) = delete;

private:
    InternalId m_id;
};

// Deactivated or out of operation: no source authorizes the point. `caller` names the operation in
// the log line.
stl::ErrorE refusal(RegisteredCP const& record, char const* caller, common::AuthorizedByE source)
{
    char const* const block = record.authorizationBlock();
    if (block == nullptr) {
        return stl::ErrorE::Ok;
    }
    LOG_WARN("[GeneralCPManager] {}: CP {} is {} \u2014 rejecting (by {})", caller, record.id.toString(), block,
             sourceName(source));
    return stl::ErrorE::DeviceNotReadyForOperation;
}

} // namespace

stl::ErrorE GeneralCPManager::_withdrawIfBlocked(InternalId id, common::AuthorizedByE source,
                                                 std::function<void(RegisteredCP&)> const& stand)
{
    {
        MainLock lock(*this);
        RegisteredCP* record = _find(id);
        if (record == nullptr) {
            return stl::ErrorE::Ok; // removed meanwhile: nothing stands
        }
        if (stl::ErrorE const refused = refusal(*record, "authorize", source); refused == stl::ErrorE::Ok) {
            if (stand) {
                stand(*record);
            }
            return stl::ErrorE::Ok;
        }
        _clearAuthorization(*record);
    }
    if (IVendorManager* manager = findVendorManager(id)) {
        (void)manager->deauthorize(id);
    }
    return stl::ErrorE::DeviceNotReadyForOperation;
}

void GeneralCPManager::_authorizeInStatus(RegisteredCP& record, stl::String const& token, common::AuthorizedByE source)
{
    record.status.authorized.set(true);
    record.status.authorized_by.set(source);
    record.status.token.set(token);
    record.authorizedBy = source;
}

void GeneralCPManager::_clearAuthorization(RegisteredCP& record)
{
    record.status.authorized.set(false);
    record.status.authorized_by.set(common::AuthorizedByE::NotCharging);
    record.status.token.set(stl::String());
    record.authorizedBy = common::AuthorizedByE::NotCharging;
}

void GeneralCPManager::_noteStop(RegisteredCP& record, common::StopReasonE reason, common::AuthorizedByE actor)
{
    if (record.pendingStopReason == common::StopReasonE::Unknown) {
        record.pendingStopReason = reason;
        record.pendingStopActor = actor;
    }
}

stl::ErrorE GeneralCPManager::authorizeSession(stl::String const& token, common::AuthorizedByE source,
                                               stl::Optional<InternalId> target, bool ignoreEco,
                                               stl::Optional<InternalId>* chosen)
{
    std::vector<DeferredVendorAction> actions;
    {
        MainLock lock(*this);
        auto authorizeWaiting = [&](RegisteredCP& record) {
            _authorizeInStatus(record, token, source);
            if (chosen != nullptr) {
                *chosen = record.id;
            }
            actions.push_back(DeferredVendorAction{record.id, token, source, true});
            _showEffect(record, PersistentEffectE::AuthorizationNotRequired);
        };

        if (target.hasValue()) {
            RegisteredCP* record = _find(*target);
            if (record == nullptr) {
                return stl::ErrorE::NotFound;
            }
            if (stl::ErrorE const refused = refusal(*record, "authorizeSession", source); refused != stl::ErrorE::Ok) {
                return refused;
            }
            if (vehiclePresent(*record) && !record->sessionActive) {
                _authorizeInStatus(*record, token, source);
                if (record->consumer != nullptr) {
                    record->consumer->setIgnoreEco(ignoreEco);
                }
                if (chargingDone(*record)) {
                    record->status.charging_state.set(stl::String("not_charging"));
                }
                if (chosen != nullptr) {
                    *chosen = *target;
                }
                actions.push_back(DeferredVendorAction{record->id, token, source, true});
                _showEffect(*record, PersistentEffectE::AuthorizationNotRequired);
                LOG_INFO("[GeneralCPManager] CP {} authorized by {} (car connected)", record->id.toString(),
                         sourceName(source));
            } else if (!record->status.authorized.get() && !record->sessionActive) {
                record->status.auth_pending.set(true);
                record->status.authorized_by.set(source);
                record->status.token.set(token);
                record->authorizedBy = source;
                if (record->consumer != nullptr) {
                    record->consumer->setIgnoreEco(ignoreEco);
                }
                LOG_INFO("[GeneralCPManager] CP {} pending auth by {}", record->id.toString(), sourceName(source));
            }
        } else {
            std::vector<RegisteredCP*> waiting;
            for (auto& entry : cps) {
                if (waitingForAuthorization(entry.second)) {
                    waiting.push_back(&entry.second);
                }
            }
            if (waiting.size() == 1) {
                authorizeWaiting(*waiting.front());
                LOG_INFO("[GeneralCPManager] CP {} authorized by {} (car was waiting)", waiting.front()->id.toString(),
                         sourceName(source));
            } else if (waiting.size() >= 2 && source == common::AuthorizedByE::RFID) {
                // A card tap cannot tell which of the cars it is meant for.
                LOG_WARN("[GeneralCPManager] {} eligible connectors for RFID auth; rejecting (ambiguous target)",
                         waiting.size());
                return stl::ErrorE::RequestDenied;
            } else if (waiting.size() >= 2) {
                RegisteredCP* first = waiting.front();
                for (RegisteredCP* candidate : waiting) {
                    if (candidate->config.connector_id.get() < first->config.connector_id.get()) {
                        first = candidate;
                    }
                }
                authorizeWaiting(*first);
                LOG_INFO("[GeneralCPManager] CP {} (connector {}) authorized by {} (sequential: first of {} waiting cars)",
                         first->id.toString(), first->config.connector_id.get(), sourceName(source), waiting.size());
            } else {
                for (auto& entry : cps) {
                    RegisteredCP& record = entry.second;
                    if (!record.config.enable.get() || record.inoperative || record.status.authorized.get() ||
                        record.sessionActive ||
                        record.status.auth_pending.get() || vehiclePresent(record) || chargingDone(record)) {
                        continue;
                    }
                    record.status.auth_pending.set(true);
                    record.status.authorized_by.set(source);
                    record.status.token.set(token);
                    record.authorizedBy = source;
                    LOG_INFO("[GeneralCPManager] CP {} pending auth by {}", record.id.toString(), sourceName(source));
                }
            }
        }
    }
    // The zone already shows the authorization: an effect the back-end causes from inside the call
    // (charging starts) must not be overwritten afterwards.
    _runDeferredActions(actions);
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::authorizeByConnectorId(uint32_t connectorId, stl::String const& token,
                                                     common::AuthorizedByE source, bool ignoreEco)
{
    stl::Optional<InternalId> const id = findByConnectorId(connectorId);
    if (!id.hasValue()) {
        LOG_WARN("[GeneralCPManager] authorizeByConnectorId: connector {} not found", connectorId);
        return stl::ErrorE::NotFound;
    }
    return authorizeSession(token, source, id, ignoreEco, nullptr);
}

stl::ErrorE GeneralCPManager::authorize(InternalId const& id, stl::String const& token, common::AuthorizedByE source)
{
    AuthorizeTurn const turn(id);
    {
        MainLock lock(*this);
        RegisteredCP* record = _find(id);
        if (record == nullptr) {
            LOG_WARN("[GeneralCPManager] authorize: CP {} not found", id.toString());
            return stl::ErrorE::NotFound;
        }
        if (stl::ErrorE const refused = refusal(*record, "authorize", source); refused != stl::ErrorE::Ok) {
            return refused;
        }
        if (record->status.authorized.get() && record->authorizedBy == source && record->status.token.get() == token) {
            LOG_INFO("[GeneralCPManager] CP {} already authorized by {} with same token; treating as success",
                     id.toString(), sourceName(source));
            return stl::ErrorE::Ok;
        }
    }
    IVendorManager* manager = findVendorManager(id);
    if (manager == nullptr) {
        LOG_WARN("[GeneralCPManager] authorize: no vendor manager for CP {}", id.toString());
        return stl::ErrorE::NotFound;
    }
    stl::ErrorE const result = manager->authorize(id, token, source);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    // Taken out of operation while the back-end was asked: its authorization does not stand.
    return _withdrawIfBlocked(id, source, [&](RegisteredCP& record) {
        _authorizeInStatus(record, token, source);
        if (record.consumer != nullptr) {
            record.consumer->setIgnoreEco(false);
        }
        if (chargingDone(record)) {
            record.status.charging_state.set(stl::String("not_charging"));
        }
        if (record.status.charging.get()) {
            _showEffect(record, PersistentEffectE::Charging);
        } else if (vehiclePresent(record)) {
            _showEffect(record, PersistentEffectE::AuthorizationNotRequired);
        }
        LOG_INFO("[GeneralCPManager] CP {} authorized by {} with token {}", id.toString(), sourceName(source),
                 stl::maskSecret(token));
    });
}

stl::ErrorE GeneralCPManager::authorizationAllowed(InternalId const& id, common::AuthorizedByE source)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    return refusal(*record, "authorizationAllowed", source);
}

bool GeneralCPManager::refusesAuthorization(InternalId const& id)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    return record != nullptr && record->authorizationBlock() != nullptr;
}

stl::ErrorE GeneralCPManager::takeOutOfOperation(InternalId const& id)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    if (!record->inoperative) {
        record->inoperative = true;
        LOG_INFO("[GeneralCPManager] CP {} out of operation: authorizations refused", id.toString());
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::setInoperative(InternalId const& id, bool inoperative)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    if (record->inoperative != inoperative) {
        record->inoperative = inoperative;
        LOG_INFO("[GeneralCPManager] CP {} {}", id.toString(),
                 inoperative ? "out of operation: authorizations refused" : "back in operation");
    }
    if (!inoperative) {
        return stl::ErrorE::Ok;
    }
    if (record->status.auth_pending.get() && !record->status.authorized.get()) {
        // A pre-authorization waiting for its car would let that car charge.
        record->status.auth_pending.set(false);
        _clearAuthorization(*record);
        return stl::ErrorE::Ok;
    }
    if (record->sessionActive && (record->status.authorized.get() || record->status.charging.get())) {
        // Current flows, or is about to, on a connector the central system has just taken out of
        // operation: the session ends as a stop of the central system's.
        LOG_INFO("[GeneralCPManager] CP {} out of operation \u2014 stopping its session (by {})", id.toString(),
                 sourceName(record->authorizedBy));
        _noteStop(*record, common::StopReasonE::Remote, common::AuthorizedByE::OCPP);
        lock.unlock();
        IVendorManager* manager = findVendorManager(id);
        if (manager != nullptr && manager->deauthorize(id) == stl::ErrorE::Ok) {
            _applyDeauthorized(id);
        }
        return stl::ErrorE::Ok;
    }
    if (!record->status.authorized.get() || record->sessionActive) {
        return stl::ErrorE::Ok;
    }
    // Authorized with no session yet: the back-end would start one on the connector the central
    // system has just taken out of operation.
    LOG_INFO("[GeneralCPManager] CP {} out of operation \u2014 withdrawing its authorization (by {})", id.toString(),
             sourceName(record->authorizedBy));
    _clearAuthorization(*record);
    _showEffect(*record, _restingEffect(*record));
    lock.unlock();
    if (IVendorManager* manager = findVendorManager(id)) {
        (void)manager->deauthorize(id);
    }
    return stl::ErrorE::Ok;
}

void GeneralCPManager::_applyDeauthorized(InternalId id)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return;
    }
    _clearAuthorization(*record);
    if (record->consumer != nullptr) {
        record->consumer->setIgnoreEco(false);
    }
    bool const vehicle = vehiclePresent(*record);
    if (vehicle) {
        record->status.charging_state.set(stl::String("charging_done"));
        record->status.charging.set(false);
        _showEffect(*record, PersistentEffectE::ChargingDone);
    }
    LOG_INFO("[GeneralCPManager] CP {} deauthorized", id.toString());
}

stl::ErrorE GeneralCPManager::deauthorize(InternalId const& id, common::AuthorizedByE source, common::AuthorizedByE actor)
{
    {
        MainLock lock(*this);
        RegisteredCP* record = _find(id);
        if (record == nullptr) {
            return stl::ErrorE::NotFound;
        }
        if (!record->status.authorized.get()) {
            // A pre-authorization still waiting for its vehicle is withdrawn by the source that
            // gave it, or the car that comes later would charge on an authorization taken back.
            if (record->status.auth_pending.get() && source != common::AuthorizedByE::Unknown &&
                record->authorizedBy == source) {
                record->status.auth_pending.set(false);
                _clearAuthorization(*record);
                if (record->consumer != nullptr) {
                    record->consumer->setIgnoreEco(false);
                }
                LOG_INFO("[GeneralCPManager] Cleared pending auth for CP {} (by {})", id.toString(), sourceName(source));
            }
            return stl::ErrorE::Ok;
        }
        bool const allowed = source == common::AuthorizedByE::Unknown || source == common::AuthorizedByE::Remote ||
                             record->authorizedBy == common::AuthorizedByE::NotCharging ||
                             record->authorizedBy == source;
        if (!allowed) {
            LOG_WARN("[GeneralCPManager] Deauthorize rejected for CP {}: requestSource={} does not match "
                     "authorizationSource={}",
                     id.toString(), sourceName(source), sourceName(record->authorizedBy));
            return stl::ErrorE::RequestDenied;
        }
        _noteStop(*record, stopReasonFor(source), actor != common::AuthorizedByE::Unknown ? actor : source);
    }
    IVendorManager* manager = findVendorManager(id);
    if (manager == nullptr) {
        return stl::ErrorE::NotFound;
    }
    stl::ErrorE const result = manager->deauthorize(id);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    _applyDeauthorized(id);
    return stl::ErrorE::Ok;
}

stl::ErrorE GeneralCPManager::deauthorize(stl::String const& token, common::AuthorizedByE source)
{
    // Every idle charging point holds the empty token: it names no session.
    if (token.empty()) {
        return stl::ErrorE::NotFound;
    }
    stl::Optional<InternalId> target;
    bool clearedPending = false;
    {
        MainLock lock(*this);
        for (auto& entry : cps) {
            RegisteredCP& record = entry.second;
            if (!(record.status.token.get() == token)) {
                continue;
            }
            if (record.status.auth_pending.get()) {
                record.status.auth_pending.set(false);
                _clearAuthorization(record);
                if (record.consumer != nullptr) {
                    record.consumer->setIgnoreEco(false);
                }
                LOG_INFO("[GeneralCPManager] Cleared pending auth for CP {} (token {})", record.id.toString(),
                         stl::maskSecret(token));
                clearedPending = true;
            }
            if (!target.hasValue() && (record.status.authorized.get() || record.sessionActive)) {
                target = record.id;
            }
        }
    }
    if (target.hasValue()) {
        return deauthorize(*target, source, common::AuthorizedByE::Unknown);
    }
    return clearedPending ? stl::ErrorE::Ok : stl::ErrorE::NotFound;
}

stl::ErrorE GeneralCPManager::deauthorizeByConnectorId(uint32_t connectorId, common::AuthorizedByE source,
                                                       common::AuthorizedByE actor)
{
    stl::Optional<InternalId> const id = findByConnectorId(connectorId);
    if (!id.hasValue()) {
        LOG_WARN("[GeneralCPManager] deauthorizeByConnectorId: connector {} not found", connectorId);
        return stl::ErrorE::NotFound;
    }
    return deauthorize(*id, source, actor);
}

void GeneralCPManager::deauthorizeBySource(common::AuthorizedByE source)
{
    std::vector<InternalId> ids;
    {
        MainLock lock(*this);
        for (auto const& entry : cps) {
            if (entry.second.status.authorized.get() && entry.second.status.authorized_by.get() == source) {
                ids.push_back(entry.first);
            }
        }
    }
    for (InternalId const& id : ids) {
        LOG_INFO("[GeneralCPManager] Deauthorizing CP {} (protocol {} disabled)", id.toString(), sourceName(source));
        {
            MainLock lock(*this);
            RegisteredCP* record = _find(id);
            if (record == nullptr || !record->status.authorized.get()) {
                continue;
            }
            _noteStop(*record, common::StopReasonE::Deauthorized, common::AuthorizedByE::Unknown);
        }
        IVendorManager* manager = findVendorManager(id);
        if (manager == nullptr) {
            continue;
        }
        if (manager->deauthorize(id) == stl::ErrorE::Ok) {
            _applyDeauthorized(id);
        }
    }
    if (!ids.empty()) {
        LOG_INFO("[GeneralCPManager] Stopped {} charging session(s) for disabled protocol {}", ids.size(),
                 sourceName(source));
    }
}

void GeneralCPManager::checkAuthTimers(bool autoAuthorize, bool maintenance)
{
    auto collect = [this](auto const& predicate) {
        std::vector<InternalId> ids;
        MainLock lock(*this);
        for (auto const& entry : cps) {
            if (predicate(entry.second)) {
                ids.push_back(entry.first);
            }
        }
        return ids;
    };

    if (maintenance) {
        auto const ids = collect([](RegisteredCP const& record) {
            return record.status.authorized.get() || record.status.auth_pending.get() || record.sessionActive;
        });
        for (InternalId const& id : ids) {
            LOG_INFO("[GeneralCPManager] Maintenance mode \u2014 deauthorizing CP {}", id.toString());
            deauthorize(id, common::AuthorizedByE::Unknown, common::AuthorizedByE::Unknown);
        }
        return;
    }

    if (AuthTimerManager::enabled()) {
        bool windowOpen = false;
        {
            stl::LockGuard<stl::Mutex> timerLock(AuthTimerManager::m_lock);
            InternalId timerId;
            windowOpen = AuthTimerManager::_mayAuthorize(timerId);
        }
        if (windowOpen) {
            auto const ids = collect(waitingForPeriodicAuthorization);
            for (InternalId const& id : ids) {
                LOG_INFO("[GeneralCPManager] Timer active \u2014 authorizing CP {}", id.toString());
                authorizeSession(stl::String("timer"), common::AuthorizedByE::Timer, id, false, nullptr);
            }
            return;
        }
        auto const ids = collect([](RegisteredCP const& record) {
            return record.authorizedBy == common::AuthorizedByE::Timer &&
                   (record.status.authorized.get() || record.status.auth_pending.get());
        });
        for (InternalId const& id : ids) {
            LOG_INFO("[GeneralCPManager] Timer window ended \u2014 deauthorizing CP {}", id.toString());
            deauthorize(id, common::AuthorizedByE::Timer, common::AuthorizedByE::Unknown);
        }
    }

    if (autoAuthorize) {
        auto const ids = collect(waitingForPeriodicAuthorization);
        for (InternalId const& id : ids) {
            LOG_INFO("[GeneralCPManager] Auto-authorize \u2014 authorizing CP {}", id.toString());
            authorizeSession(stl::String("auto"), common::AuthorizedByE::Auto, id, false, nullptr);
        }
    }

    std::vector<InternalId> expired;
    {
        MainLock lock(*this);
        int64_t const now = nowUtcMs();
        for (auto& entry : cps) {
            RegisteredCP& record = entry.second;
            bool const authorized = record.status.authorized.get();
            bool const pending = record.status.auth_pending.get();
            if ((!authorized && !pending) || record.sessionActive || vehiclePresent(record)) {
                record.authWithoutVehicleSince = 0;
            } else if (record.authWithoutVehicleSince == 0) {
                record.authWithoutVehicleSince = now;
            } else if (now - record.authWithoutVehicleSince < kAuthWithoutVehicleMs) {
                continue;
            } else {
                record.authWithoutVehicleSince = 0;
                if (authorized) {
                    expired.push_back(record.id);
                } else {
                    LOG_WARN("[GeneralCPManager] CP {} pending auth for over {} s with no vehicle \u2014 clearing "
                             "pre-authorization",
                             record.id.toString(), kAuthWithoutVehicleSec);
                    record.status.auth_pending.set(false);
                    record.status.authorized_by.set(common::AuthorizedByE::NotCharging);
                    record.status.token.set(stl::String());
                    record.authorizedBy = common::AuthorizedByE::NotCharging;
                    _showEffect(record, PersistentEffectE::AuthorizationRequired);
                }
            }
        }
    }
    for (InternalId const& id : expired) {
        LOG_WARN("[GeneralCPManager] CP {} pre-authorized for over {} s with no vehicle \u2014 deauthorizing (session "
                 "ended)",
                 id.toString(), kAuthWithoutVehicleSec);
        deauthorize(id, common::AuthorizedByE::Remote, common::AuthorizedByE::Unknown);
    }
}

std::vector<InternalId> GeneralCPManager::getCPsWithToken(stl::String const& token, common::AuthorizedByE source)
{
    std::vector<InternalId> ids;
    MainLock lock(*this);
    for (auto const& entry : cps) {
        RegisteredCP const& record = entry.second;
        if (record.status.token.get() == token && record.authorizedBy == source &&
            (record.status.authorized.get() || record.status.auth_pending.get() || record.sessionActive)) {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

void GeneralCPManager::showRfidAcceptedEffect(std::vector<InternalId> const& ids)
{
    MainLock lock(*this);
    for (InternalId const& id : ids) {
        RegisteredCP const* record = _find(id);
        if (record != nullptr) {
            _showTemporaryEffect(*record, TemporaryEffectE::RFIDAccepted);
        }
    }
}

void GeneralCPManager::showRfidRejectedEffect()
{
    MainLock lock(*this);
    for (auto const& entry : cps) {
        _showTemporaryEffect(entry.second, TemporaryEffectE::RFIDRejected);
    }
}

} // namespace cp
} // namespace qelt
