#pragma once
// The station device manager: one process-wide object that holds what the station is (identity),
// how it is set up (settings and group settings), how it is (operating state), the pairing window,
// the station sync version and the deletion markers, and that starts and stops every manager that
// faces the station's hardware in a fixed order.
//
// Lock order: m_changeLock (whole settings changes) → any other manager's lock → m_lock → the
// configuration manager's lock. m_lock is held only to copy or change the records; nothing is
// called while it is held except the logger and the configuration save of the sync version's
// reserve. Nobody may draw a sync version or record a deletion while holding the configuration
// lock.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "qelt/device/device_group_config.h"
#include "qelt/device/device_manager_hooks.h"
#include "qelt/device/server_sync_versions.h"
#include "qelt/pair_code_generator.h"
#include "qelt/qelt_button_manager.h"
#include "qelt/qelt_device_info.h"
#include "qelt/rfid/rfid_card_data.h"
#include "stl/atomic.h"
#include "stl/error.h"
#include "stl/function.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/time.h"
#include "stl/version.h"

namespace qelt {

struct TombstoneRecord {
    cp::InternalId internal_id;
    int64_t deleted_at_utc = 0; // [UTC ms]
    uint64_t sync_version = 0;  // drawn for the deletion
};

// The unacknowledged deletions of one entity type.
struct TombstoneList {
    // version of the latest deletion recorded; purging leaves it alone
    uint64_t sync_version = 0;
    std::vector<TombstoneRecord> list; // in the order recorded

    // Appends a record; the list's own sync_version is left alone.
    void add(cp::InternalId const& id, int64_t deletedAtUtc, uint64_t syncVersion);
    // Drops every record whose sync version is at most `syncVersion`.
    void purgeUpTo(uint64_t syncVersion);
    // {"sync_version", "list": [{idKey: id, "deleted_at_utc": whole seconds}]}
    nlohmann::json serialize(char const* idKey) const;
};

class DeviceManager {
public:
    // How many sync versions one write of the configuration file reserves: the file holds a mark
    // this far ahead of the last value handed out, so values are drawn from memory until the mark
    // is reached and a restart (even after a crash) continues above every value handed out.
    static constexpr uint64_t kSyncVersionReserve = 1000;

    // Created on first use; the first call sets the base of uptime().
    static DeviceManager& instance();

    DeviceManager(DeviceManager const&) = delete;
    DeviceManager& operator=(DeviceManager const&) = delete;
    ~DeviceManager() = default;

    // ---- lifecycle ----
    // Brings up the hardware-facing managers in their fixed order; false when a fatal step
    // failed (the steps done stay done; stop() is called all the same).
    bool start();
    // Ends every active charging session first, then stops the managers.
    void stop();
    ButtonManager& buttonManager() { return m_buttonManager; }
    // Since the first call of instance().
    stl::time::Sec uptime() const;
    // The managers that are reached through hooks (see device_manager_hooks.h). Called before
    // start(); replaces the whole table.
    void setStationHooks(device::StationHooks hooks);

    // ---- identity ----
    stl::ErrorE infoLoad();
    stl::ErrorE recomputeHwConfig();

    // ---- settings ----
    stl::ErrorE configLoad();
    stl::ErrorE loadFromConfigManager();
    stl::ErrorE configSave() const;
    stl::ErrorE saveToConfigManager() const;
    DeviceGet deviceGet() const;
    // As deviceGet(), then lowers the changed flags that the delta document carries.
    DeviceGet deviceGetUpdate() const;
    // Applies complete new settings. `stamp` (the HTTP API and the server edits) draws a sync
    // version and clamps the user power cap. A failed save rolls the change back (memory, current
    // limiting and operating state agree with the file again) and returns the failure.
    stl::ErrorE deviceSet(DeviceSet const& change, bool stamp);
    // The same as one read-modify-write: `edit` runs on the live settings under the manager's lock
    // (it must only change the record), so concurrent changes of different fields never lose each
    // other.
    stl::ErrorE deviceUpdate(stl::Function<void(DeviceConfig&)> const& edit, bool stamp);
    void clampUserPowerCapToRange();
    void relinkMainEnergymeter(stl::Optional<cp::InternalId> const& id);

    // ---- operating state ----
    void checkTemporaryDeactivation();
    void checkOcppConnectionLossDeauth();
    void releaseOcppOutagePauses(char const* reason);
    bool autoAuthorize() const;

    // ---- pairing ----
    void pairingStart();
    void pairingStop();
    stl::String pairingCode() const;
    stl::time::Sec pairingRemaining() const;
    device::PairingStatusE pairingStatus();
    device::PairingResponseE lastPairingResponse() const;
    device::PairingResponseE tryPair(std::string const& code);

    // ---- sync versions and deletion markers ----
    // The next value of the station sync version; after 4294967295 it starts again at 1. The
    // caller must not hold the manager's lock nor the configuration lock.
    uint64_t nextSyncVersion();
    // The same with the manager's lock held by the caller.
    uint64_t _nextSyncVersionLocked();
    // The last value handed out.
    uint64_t syncVersion() const;
    // Raised with every value handed out; the cloud stream client clears it.
    bool localChangePending() const { return m_localChangePending.load(); }
    // Reads and lowers it in one step, so a change recorded meanwhile raises it again.
    bool takeLocalChange() { return m_localChangePending.exchange(false); }

    // Records a deletion in `list` under a new sync version and stores the marker in the station
    // database. The caller must not hold the manager's lock nor the configuration lock.
    void _addTombstoneAndPersist(TombstoneList& list, char const* entityType, cp::InternalId const& id);
    // Refills the five lists from the station database (start-up).
    void loadTombstonesFromDB();
    // After a full update was acknowledged: every marker goes.
    void purgeTombstones();
    // After a delta update was acknowledged up to `syncVersion`.
    void purgeTombstonesUpTo(uint64_t syncVersion);

    // Copies of the five marker lists.
    TombstoneList evseTombstones() const;
    TombstoneList timerTombstones() const;
    TombstoneList rfidCardTombstones() const;
    TombstoneList energymeterTombstones() const;
    TombstoneList rfidCardReaderTombstones() const;
    // The highest sync version of any held marker; 0 when there is none.
    uint64_t tombstoneHighWaterMark() const;

    // ---- station cloud document ----
    // The full document. Settings of entities whose version the server acknowledged are left
    // out (a zeroed record includes everything). Hands the connectors' largest power to current
    // limiting as its connector limit. Takes many managers' locks one after another: the caller
    // holds none.
    nlohmann::json getDataJSON(ServerSyncVersions const& versions);
    // Applies the cloud's edit document: station settings ("config", either JSON shape), the log
    // level ("config"."log"."log_level_max") and edits and deletions of existing timers ("timer").
    // A document with a value of the wrong type is refused whole (ParserError, nothing applied).
    // Otherwise the first failure of the settings save, the meter write-through or a timer edit.
    stl::ErrorE applyDataJSON(nlohmann::json const& document);
    // The delta document: what changed since the previous delta, every charging point's status,
    // the unacknowledged deletion markers, the oldest unsent history records (their ids replace
    // `historyIds`) and a new telemetry sample. False, `out` untouched, when there is nothing to
    // send. The change marks it consumes come back with requeueDeltaData().
    bool getDeltaDataJSON(nlohmann::json& out, std::vector<uint64_t>& historyIds);
    // The cloud took the last delta: its cards leave the pending set (unless changed since).
    void deltaDataAcknowledged();
    // The last delta did not reach the cloud: its content travels again in the next one, under
    // whatever changed meanwhile.
    void requeueDeltaData();

    // ---- group settings ----
    DeviceGroupConfig groupConfig() const;
    // Replaces the group settings (an empty key keeps the stored one) and saves.
    stl::ErrorE groupConfigure(DeviceGroupConfig const& config);

private:
    friend void addEvseTombstone(cp::InternalId const& id);
    friend void addTimerTombstone(cp::InternalId const& id);
    friend void addRfidCardTombstone(cp::InternalId const& id);
    friend void addEnergymeterTombstone(cp::InternalId const& id);
    friend void addRfidCardReaderTombstone(cp::InternalId const& id);

    DeviceManager();

    // deviceSet's work once the new settings are in memory; the caller holds m_changeLock.
    stl::ErrorE _applySettings(DeviceConfig const& previous, DeviceConfig const& current, bool stamp);
    // Hands the electrical settings to current limiting (the clamp only when `clamp`).
    void _feedCurrentLimiting(DeviceConfig& settings, bool clamp);
    // Takes the "group" section of the configuration over the group settings; an empty or missing
    // one leaves them as they are.
    void _loadGroupSection();
    // Sets the operating state under the lock.
    void _setState(device::StateE state);
    // A DeviceStatusEvent of the present status to the websocket clients.
    void _publishStatus();
    // Writes the reserve mark when `m_syncVersion` has reached it; the lock is held.
    void _persistSyncReserveLocked();
    device::StationHooks _hooks() const;

    mutable stl::Mutex m_lock{stl::String("DeviceManager")};
    stl::time::TimeValue m_startUpTime;
    DeviceInfo m_deviceInfo;
    DeviceConfig m_deviceConfig;
    DeviceStatus m_deviceStatus;
    DeviceGroupConfig m_groupConfig;
    uint64_t m_syncVersion = 0;  // last value handed out; 0: none yet
    uint64_t m_syncReserved = 0; // the mark the configuration file holds; values up to it are free
    // raised with every value handed out; the cloud stream client takes it to start an update
    stl::Atomic<bool> m_localChangePending{false};
    // OCPP outage bookkeeping: touched only on the websocket publisher thread
    int64_t m_ocppLossSinceMs = 0; // [UTC ms] first check that saw the outage; 0: none
    bool m_ocppLossLatched = false;
    std::vector<cp::InternalId> m_ocppOutagePausedCps; // in pause order
    TombstoneList m_evseTombstones;            // "evse"
    TombstoneList m_timerTombstones;           // "timer"
    TombstoneList m_rfidCardTombstones;        // "rfid_card"
    TombstoneList m_energymeterTombstones;     // "energymeter"
    TombstoneList m_rfidCardReaderTombstones;  // "rfid_card_reader"
    ButtonManager m_buttonManager;
    PairCodeGenerator m_pairCodeGenerator;
    device::PairingStatusE m_pairingStatus = device::PairingStatusE::NotInProgress;
    device::PairingResponseE m_pairingResponse = device::PairingResponseE::NotInProgress;
    uint32_t m_pairingFailures = 0; // refused codes in the present window

    // raised from the start of start() until its energy-meter step: the meters are built there,
    // once the RS485 service runs, so a settings load before it leaves them alone
    stl::Atomic<bool> m_startBuildsMeters{false};

    // serialises whole settings changes (and their rollback); taken before every other lock
    stl::Mutex m_changeLock{stl::String("DeviceManager.change")};
    mutable stl::Mutex m_hooksLock{stl::String("DeviceManager.hooks")};
    device::StationHooks m_hooks;

    // the delta handed out last and not yet acknowledged (null: none), its cards as read, and a
    // delta given back for the next one
    stl::Mutex m_deltaLock{stl::String("DeviceManager.delta")};
    nlohmann::json m_lastDelta;
    std::vector<rfid::RFIDCardData> m_lastDeltaCards;
    nlohmann::json m_requeuedDelta;
    std::vector<rfid::RFIDCardData> m_requeuedDeltaCards;
};

// DeviceManager::instance().nextSyncVersion().
uint64_t nextSyncVersion();

// Record the deletion of a charging point, authorization timer, RFID card, energy meter or card
// reader until the cloud acknowledges it.
void addEvseTombstone(cp::InternalId const& id);
void addTimerTombstone(cp::InternalId const& id);
void addRfidCardTombstone(cp::InternalId const& id);
void addEnergymeterTombstone(cp::InternalId const& id);
void addRfidCardReaderTombstone(cp::InternalId const& id);

// The serial number that the certificate's last common name gives ("station-" taken off); "".
stl::String loadSerialNumberFromCert(std::filesystem::path const& path);
// The version of the file's first line; `parsed` (may be null) tells whether it opened and parsed.
stl::Version readMachineVersionFile(stl::String const& path, bool* parsed);
// Model code followed by the outlet groups: sockets "Z", type-1 cables "T1", type-2 cables "T2".
stl::String buildHardwareConfig(device::DeviceModelE model, uint64_t sockets, uint64_t type1Cables,
                                uint64_t type2Cables);

} // namespace qelt
