#pragma once
// The one place where the station keeps its charging points: the registry with the settings, live
// status and session of every charging point, the handling of the back-ends' events, the
// authorization rules for every source, and what each charging point asks of current limiting.
//
// A process-wide object without a thread of its own: back-ends, the HTTP API, the protocol
// services, the RFID manager, the cloud client and the station runtime call it on their threads.
//
// Locks. The main lock guards the registry, every record and the vendor-manager list. While it is
// held the manager changes its records and calls only code that never comes back into it: the
// consumers' setters and the current-limit manager (main lock before the current-limit manager's
// lock before consumer locks), the station database, the configuration manager, the identifier and
// factory registries. Everything else waits until the lock is released:
// - LED effects are queued under the lock and shown when the lock is released (MainLock), in the
//   order of the holds that queued them;
// - listeners and the event callback run next, under the listener lock, which is never held
//   together with the main lock;
// - the metrics blobs of sessions closed under the hold are built and stored right after it is
//   released, on the releasing thread;
// - vendor-manager calls (authorize, deauthorize, ownsCP) come last, on the calling thread, with no
//   lock held, so a back-end may call the core again from inside them.
// Code outside the manager that must hold the main lock (back-ends writing into their record,
// start-up around configLoad) holds it through MainLock. Start-up creates the configured charging
// points without it (a back-end's locks come before it) and registers each under one hold of it,
// since the first creation may already have started a back-end's thread.

#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <set>
#include <vector>

#include "qelt/cp/cp_enums.h"
#include "qelt/cp/cp_event.h"
#include "qelt/cp/cp_event_listener.h"
#include "qelt/cp/cp_factory_registry.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/i_vendor_manager.h"
#include "qelt/cp/internal_id.h"
#include "qelt/cp/privileges.h"
#include "qelt/cp/registered_cp.h"
#include "qelt/metrics/metrics_blob.h"
#include "qelt/qelt_led_zone.h"
#include "stl/error.h"
#include "stl/event/event_base.h"
#include "stl/event/event_channel.h"
#include "stl/function.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/string.h"

namespace qelt {

class CurrentConsumerBase;

namespace cp {

class GeneralCPManager {
public:
    // One call owed to a vendor manager, made after the locks are released.
    struct DeferredVendorAction {
        InternalId id;
        stl::String token; // empty for a deauthorization
        common::AuthorizedByE source = common::AuthorizedByE::NotCharging;
        bool authorize = false; // true: authorize(id, token, source); false: deauthorize(id)
    };

    // Holds the main lock for its scope. Releasing it shows the LED effects queued while it was
    // held; a thread must not take it again while it holds it.
    class MainLock {
    public:
        explicit MainLock(GeneralCPManager& manager);
        ~MainLock();
        MainLock(MainLock const&) = delete;
        MainLock& operator=(MainLock const&) = delete;

        void unlock();
        void lock();

    private:
        GeneralCPManager& m_manager;
        bool m_held = false;
    };

    // Created on first use, destroyed after main returns.
    static GeneralCPManager& instance();
    virtual ~GeneralCPManager();

    GeneralCPManager(GeneralCPManager const&) = delete;
    GeneralCPManager& operator=(GeneralCPManager const&) = delete;

    // --- Registry ---------------------------------------------------------------------------

    // Adds a charging point with the power defaults of its flow; ItemAlreadyExists for a known id.
    stl::ErrorE registerCP(InternalId id, common::CurrentFlowE currentFlow, CurrentConsumerBase* consumer);
    // The same with the main lock held by the caller; also shows the Init effect on its zone.
    stl::ErrorE registerCPNoLock(InternalId id, common::CurrentFlowE currentFlow, CurrentConsumerBase* consumer);
    // Deletes a charging point for good (deletion marker, identifier released, settings saved).
    // An open session refuses with DeviceNotReadyForOperation unless `force`, which closes it first.
    stl::ErrorE removeCP(InternalId id, bool force);
    // Drops a charging point without marker or save, closing an open session first.
    void unregisterCP(InternalId id);

    // Appended by the station runtime before registerFactories runs.
    void addFactoryRegistration(stl::Function<void(CPFactoryRegistry&)> registrar);
    // Start-up: runs the factory registrars, loads "charging_points" and creates the charging
    // points; failures are logged, never returned.
    void init();
    // Runs every registrar on the factory registry.
    void registerFactories();
    // Appends a vendor manager; null is ignored, duplicates are not checked.
    void registerVendorManager(IVendorManager* manager);
    // The first registered vendor manager whose ownsCP accepts the id, or null. Takes the main lock
    // only to copy the list: ownsCP is asked without it, so the caller must not hold the main lock.
    IVendorManager* findVendorManager(InternalId id);

    // First charging point, in id order, whose setting "connector_id" equals the number.
    stl::Optional<InternalId> findByConnectorId(uint32_t connectorId);
    // Smallest number from 1 up that no charging point uses and nobody has claimed.
    uint32_t firstFreeConnectorId();
    // Chooses and takes a connector number under one hold of the lock, so two charging points
    // created at the same time never get the same number: the smallest free number, or the given
    // one when it is free (0 when it is not). The claimer writes the number into the new charging
    // point's settings and then releases the claim, or releases it when the creation failed.
    uint32_t claimFreeConnectorId();
    uint32_t claimConnectorId(uint32_t connectorId);
    void releaseConnectorClaim(uint32_t connectorId);
    // The setting "connector_id"; 0 for an unknown id.
    uint32_t getConnectorId(InternalId const& id);
    std::vector<InternalId> getIds();
    CPList list();
    // Over all charging points [W]; 0 without any.
    uint32_t getMaxChargingPowerW();
    uint32_t getMinChargingPowerW();
    uint32_t getTotalChargingPowerW();

    // The record of a charging point, or null; the caller holds the main lock and keeps the
    // pointer only while it holds it.
    RegisteredCP* findCPNoLock(InternalId id);

    // --- Configuration ("charging_points") ---------------------------------------------------

    // Writes the "charging_points" section from the records, keeping the entries that could not be
    // created at start-up; the caller holds the main lock.
    stl::ErrorE configSave();
    // An entry added to the section for a charging point that is not created yet: every save
    // writes it back unchanged until a charging point with its id is registered and its entry is
    // dropped. Takes the main lock; the caller must not hold it.
    void keepUncreatedEntry(nlohmann::json const& entry);
    void dropUncreatedEntry(InternalId id);
    // Applies the section's entries to charging points already registered; caller holds the lock.
    stl::ErrorE configLoad();
    // Creates the section's charging points through their factories, which run without the main
    // lock; each registration and the filling of its record is one hold of it, so the caller must
    // not hold it. An entry that fails (no factory, a key of the wrong type, a refused creation)
    // fails alone.
    stl::ErrorE bootstrapFromConfig();
    // Copies the persisted settings keys into the back-end record; caller holds the lock.
    void syncDeveloperFieldsToVendorJson(RegisteredCP& record);
    // Applies the keys the level may change, stamps and saves. A key of the wrong type gives
    // ParserError and changes nothing: the change is taken whole or not at all.
    stl::ErrorE updateCP(InternalId id, nlohmann::json const& patch, PrivilegesE privilege);
    stl::ErrorE userSetConfig(InternalId id, general::UserConfig const& settings);
    stl::ErrorE developerSetConfig(InternalId id, general::DeveloperConfig const& settings, nlohmann::json const* extra);
    stl::ErrorE userGetConfig(InternalId id, general::UserConfig& out);
    stl::ErrorE developerGetConfig(InternalId id, general::DeveloperConfig& out);
    // --- Service-level settings (the technician's view) ---
    // A copy of the stored user-level part and the five service-level fields, each with its
    // changed flag; NotFound for an unknown id (`out` unchanged).
    stl::ErrorE serviceGetConfig(InternalId id, general::ServiceConfig& out);
    // Replaces the stored user-level part and the five service-level fields by the given ones,
    // mirrors the power maximum and the phase count into the capability summary, passes the limit
    // on to the consumer and saves; NotFound for an unknown id (nothing changed). Nothing else is
    // checked: the limit is not capped at the new maximum.
    stl::ErrorE serviceSetConfig(InternalId id, general::ServiceConfig const& settings);
    stl::ErrorE userGetInfo(InternalId id, general::GeneralInfo& out);
    // A copy of the back-end record; an empty object for an unknown id.
    nlohmann::json vendorConfigJsonGet(InternalId id);
    // Writes the keys into the entry the core rewrites the charging point's configuration from, as
    // they are, and saves: keys only stored (a board's channel, a simulated point's scenario
    // switch) stay through later saves, while the settings the core holds are written from its
    // record at every save. A charging point not created yet has its kept entry changed; NotFound
    // when neither holds the id.
    stl::ErrorE storeEntryKeys(InternalId id, nlohmann::json const& keys);
    // Merges each object into its charging point's back-end record, then saves once.
    stl::ErrorE updateVendorConfigsAndSave(std::vector<std::pair<InternalId, nlohmann::json>> const& configs);

    // --- Back-end events --------------------------------------------------------------------

    // Applies one event of a back-end to its charging point, then tells the listeners and the
    // event callback, then makes the vendor calls it owes. Events for unknown ids are dropped.
    void handleCPEvent(CPEventData const& event);
    void addEventListener(CPEventListener* listener);
    void removeEventListener(CPEventListener* listener);
    // Told of every event after the listeners; set once by the station runtime.
    void setEventCallback(stl::Function<void(CPEventData const&)> callback);
    // The receiver that the station runtime subscribes to the RFID manager's events, with
    // rfidEventFilter as the filter.
    stl::event::channel::EventReceiver& rfidReceiver();
    // Logs the event's type and refuses it: nothing is ever queued on the receiver.
    static bool rfidEventFilter(stl::event::EventBase& event);

    // --- Authorization ----------------------------------------------------------------------

    // Authorizes `target`, or without one the waiting car, or pre-authorizes idle charging points.
    // `chosen`, when given, receives the charging point authorized for a waiting car.
    stl::ErrorE authorizeSession(stl::String const& token, common::AuthorizedByE source,
                                 stl::Optional<InternalId> target, bool ignoreEco,
                                 stl::Optional<InternalId>* chosen);
    stl::ErrorE authorizeByConnectorId(uint32_t connectorId, stl::String const& token, common::AuthorizedByE source,
                                       bool ignoreEco);
    // Direct authorization through the vendor manager, whatever the vehicle state.
    stl::ErrorE authorize(InternalId const& id, stl::String const& token, common::AuthorizedByE source);
    // The refusal that authorize, authorizeSession and the Authorized event meet, for a back-end
    // whose own driver authorizes: DeviceNotReadyForOperation, logged, while the point is
    // deactivated or out of operation; NotFound for an unknown id; else Ok.
    stl::ErrorE authorizationAllowed(InternalId const& id, common::AuthorizedByE source);
    // The same rule asked quietly, for a back-end that authorizes by itself on every poll: true
    // while the point is deactivated or out of operation; false for an unknown id.
    bool refusesAuthorization(InternalId const& id);
    // Ends the authorization when `source` may: unknown and remote always, others only their own.
    stl::ErrorE deauthorize(InternalId const& id, common::AuthorizedByE source,
                            common::AuthorizedByE actor = common::AuthorizedByE::Unknown);
    stl::ErrorE deauthorize(stl::String const& token, common::AuthorizedByE source);
    stl::ErrorE deauthorizeByConnectorId(uint32_t connectorId, common::AuthorizedByE source,
                                         common::AuthorizedByE actor = common::AuthorizedByE::Unknown);
    // Ends every authorization of a protocol that is being switched off.
    void deauthorizeBySource(common::AuthorizedByE source);
    // A central system's availability: while `inoperative` the charging point takes no
    // authorization of any source, also none its back-end reports by itself (Authorized events are
    // refused and withdrawn from the back-end, a session that starts anyway is stopped); what it
    // holds is withdrawn: a pre-authorization, an authorization waiting for its session, and a
    // running session, which is stopped with reason remote by ocpp. NotFound for an unknown id.
    stl::ErrorE setInoperative(InternalId const& id, bool inoperative);
    // The first half of setInoperative(id, true), quick enough for a thread that answers the
    // central system: from now on no authorization is taken; nothing held is withdrawn yet.
    stl::ErrorE takeOutOfOperation(InternalId const& id);
    // One periodic pass: maintenance, timer windows, automatic authorization, expiry of
    // authorizations that waited 60 s without a vehicle.
    void checkAuthTimers(bool autoAuthorize, bool maintenance);
    std::vector<InternalId> getCPsWithToken(stl::String const& token, common::AuthorizedByE source);
    void showRfidAcceptedEffect(std::vector<InternalId> const& ids);
    void showRfidRejectedEffect();

    // --- Power limits, pause claims, live measurements ---------------------------------------

    // Tells the consumer what the charging point may ask for; the caller holds the main lock.
    void propagatePowerLimitToConsumer(RegisteredCP& record);
    // Takes or releases a named pause claim; the first claim pauses, the last release resumes.
    void setEmergencyPause(InternalId id, bool acquire, stl::String const& reason);
    // One board poll's readings [V, A, W, degC, Hz]; also derives the station phase voltage.
    void updateCPLiveMeasurement(InternalId id, float const* voltages, float const* currents, float activePowerW,
                                 float evseTemperature, float externalTemperature, float const* frequencies);

    // --- Status -----------------------------------------------------------------------------

    // Replaces the stored status by a back-end's, keeping what the manager owns.
    void updateCPStatus(InternalId id, general::GeneralStatus const& status);
    // A completed copy of the status; NotFound for an unknown id.
    stl::ErrorE userGetStatus(InternalId id, general::GeneralStatus& out);

    // --- Sessions ---------------------------------------------------------------------------

    // Closes the open session of a charging point that goes away; the caller holds the main lock.
    void endChargingSession(InternalId id);
    // The stop reading to record [Wh]: a reading below the start is replaced by start + accumulated.
    float guardedStopEnergyWh(RegisteredCP const& record, float stopReading);

    // The energy register of a charging point's latest session, as its history row counts it: the
    // readings of the source the session took at its start, its last reading standing while that
    // source is silent.
    struct SessionRegister {
        bool active = false;    // the session is still open
        float startWh = 0.0f;   // the row's start reading [Wh]
        float readingWh = 0.0f; // the row's stop reading so far, or at its close [Wh]
    };
    // False when the charging point is unknown or has had no session since the process started.
    bool sessionRegister(InternalId id, SessionRegister& out);
    // The station's stop: every open session closed with reason soft_reset, nothing else told.
    void finalizeAllActiveSessions();
    // Energy cap [Wh] and price overrides for the charging point's next (or open) session.
    stl::ErrorE applySessionOverrides(InternalId id, stl::Optional<uint64_t> maxEnergyWh,
                                      RegisteredCP::SessionPricing const& overrides);

    // --- Restart ----------------------------------------------------------------------------

    // Restores the sessions a restart interrupted onto their charging points, or closes their rows
    // with reason reboot (restoration off, or down longer than maxDowntimeSec when that is > 0).
    void restoreInterruptedSessions(bool enabled, int64_t maxDowntimeSec);
    // Turns metric spools no live session owns into their rows' blobs.
    void recoverMetricsSpools();
    // The last-session values of every charging point from the 32 newest history rows.
    void refreshLastSessionsFromDb();

private:
    struct PendingEffect {
        stl::Optional<unsigned int> zone;
        uint32_t effect = 0;
        bool temporary = false;
    };
    // The metrics of a closed session, taken from its sampler under the main lock; the blob is built
    // (gzip level 9: up to half a second for a long session) and stored after the lock is released.
    struct PendingMetrics {
        stl::String cpId;
        uint64_t recordId = 0; // 0: nothing to store, only the spool to remove
        std::vector<metrics::MetricSample> samples;
        uint64_t startMs = 0; // [UTC ms]
        metrics::BlobMeta meta;
        stl::String spoolPath;
    };
    // Builds and stores the blobs, then removes the spools whose samples are safe; no lock held.
    static void _storeMetrics(std::vector<PendingMetrics>& jobs);

    GeneralCPManager();

    RegisteredCP* _find(InternalId id);
    stl::ErrorE _registerLocked(InternalId id, common::CurrentFlowE currentFlow, CurrentConsumerBase* consumer);
    bool _connectorIdUsedLocked(uint32_t connectorId) const;
    uint32_t _firstFreeConnectorIdLocked() const;

    // Queues an effect on the record's zone; shown when the main lock is released.
    void _showEffect(RegisteredCP const& record, PersistentEffectE effect);
    void _showTemporaryEffect(RegisteredCP const& record, TemporaryEffectE effect);
    static PersistentEffectE _restingEffect(RegisteredCP const& record);
    // Called by MainLock with the main lock held: releases it and shows the queued effects.
    void _releaseMainLock();

    // After a back-end accepted an authorization: withdraws it again (vendor deauthorize, no lock
    // held) when the point was taken out of operation meanwhile and returns the refusal; else runs
    // `stand` on the record under the same hold of the main lock (so no change of operation comes
    // between the check and the record) and returns Ok.
    stl::ErrorE _withdrawIfBlocked(InternalId id, common::AuthorizedByE source,
                                   std::function<void(RegisteredCP&)> const& stand = {});
    static void _authorizeInStatus(RegisteredCP& record, stl::String const& token, common::AuthorizedByE source);
    static void _clearAuthorization(RegisteredCP& record);
    // Step 5 of deauthorize by id: the back-end accepted the stop.
    void _applyDeauthorized(InternalId id);
    // Notes the stop reason of a deauthorization when none is noted; the caller holds the lock.
    static void _noteStop(RegisteredCP& record, common::StopReasonE reason, common::AuthorizedByE actor);

    void notifyEventListeners(CPEventData const& event);
    void _runDeferredActions(std::vector<DeferredVendorAction> const& actions);
    void _handleEventLocked(RegisteredCP& record, CPEventData const& event, std::vector<DeferredVendorAction>& actions);
    void _vehicleConnected(RegisteredCP& record, std::vector<DeferredVendorAction>& actions);
    void _vehicleDisconnected(RegisteredCP& record, CPEventData const& event);

    // Session hooks, called with the main lock held by the event handler.
    void handleChargingStarted(RegisteredCP& record, CPEventData const& event);
    void handleChargingUpdate(RegisteredCP& record, CPEventData const& event, std::vector<DeferredVendorAction>& actions);
    void handleChargingStopped(RegisteredCP& record, CPEventData const& event);
    // Metric samples of the open session: one offered per charging update, stored at the close.
    void _takeMetricSample(RegisteredCP& record, uint64_t nowMs);
    void _finishMetrics(RegisteredCP& record);
    // Spool of a session without a history row: a name no other session shares.
    static stl::String rowlessSpoolPath(InternalId id, uint64_t startMs);
    // The section entry of one charging point.
    static nlohmann::json _configEntry(RegisteredCP const& record);

    stl::Mutex mutex{stl::String("GeneralCPManager")}; // the main lock
    stl::Mutex listenerMutex{stl::String("GeneralCPManager.listeners")};
    std::map<InternalId, RegisteredCP> cps; // ascending id
    std::set<CPEventListener*> listeners;   // not owned
    std::vector<stl::Function<void(CPFactoryRegistry&)>> factoryRegistrars;
    std::vector<IVendorManager*> vendorManagers; // registration order; not owned
    stl::Function<void(CPEventData const&)> onEvent;
    stl::event::channel::EventReceiver rfidEvents;

    // Keeps the queued LED effects in the order of the main-lock holds that queued them: taken
    // before the main lock is released and held while they are shown (main lock before it, before
    // the LED manager's lock).
    stl::Mutex effectMutex{stl::String("GeneralCPManager.effects")};
    std::vector<PendingEffect> pendingEffects; // guarded by the main lock
    std::vector<PendingMetrics> pendingMetrics; // guarded by the main lock; run when it is released
    std::set<uint32_t> claimedConnectorIds;    // guarded by the main lock
    // "charging_points" entries that could not be created at start-up, written back unchanged by
    // every save; guarded by the main lock
    std::vector<nlohmann::json> unbootstrappedEntries;
};

} // namespace cp
} // namespace qelt
