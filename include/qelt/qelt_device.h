#pragma once
// The station device manager: the station's identity, settings and state, and the bookkeeping with
// which the cloud mirrors the station's data.
//
// So far only the sync counter and the deletion markers are here: every change of an entity that the
// cloud mirrors draws the next value of one station-wide counter, and every deletion leaves a marker
// (internal id, time, sync version) until the cloud acknowledges it. Identity, settings, operating
// state, pairing and start-up come with the rest of the station runtime.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "stl/atomic.h"
#include "stl/mutex.h"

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
    // Created on first use.
    static DeviceManager& instance();

    DeviceManager(DeviceManager const&) = delete;
    DeviceManager& operator=(DeviceManager const&) = delete;
    virtual ~DeviceManager() = default;

    // The next value of the station sync version; after 4294967295 it starts again at 1. The
    // caller must not hold the manager's lock.
    uint64_t nextSyncVersion();
    // The same with the manager's lock held by the caller.
    uint64_t _nextSyncVersionLocked();

    // Records a deletion in `list` under a new sync version and stores the marker in the station
    // database. The caller must not hold the manager's lock.
    void _addTombstoneAndPersist(TombstoneList& list, char const* entityType, cp::InternalId const& id);

    // The station's automatic authorization: its setting is on and no authorization timer window
    // is open now.
    bool autoAuthorize() const;
    // The "auto_authorize" setting, written when the station settings are applied.
    void setAutoAuthorizeSetting(bool on);

    // Copies of the five marker lists.
    TombstoneList evseTombstones() const;
    TombstoneList timerTombstones() const;
    TombstoneList rfidCardTombstones() const;
    TombstoneList energymeterTombstones() const;
    TombstoneList rfidCardReaderTombstones() const;
    // The highest sync version of any held marker; 0 when there is none.
    uint64_t tombstoneHighWaterMark() const;

private:
    friend void addEvseTombstone(cp::InternalId const& id);
    friend void addTimerTombstone(cp::InternalId const& id);
    friend void addRfidCardTombstone(cp::InternalId const& id);
    friend void addEnergymeterTombstone(cp::InternalId const& id);
    friend void addRfidCardReaderTombstone(cp::InternalId const& id);

    DeviceManager() = default;

    mutable stl::Mutex m_lock{stl::String("DeviceManager")};
    uint64_t m_syncVersion = 0; // last value handed out; 0: none yet
    // raised with every value handed out; the cloud stream client takes it to start an update
    stl::Atomic<bool> m_localChangePending{false};
    stl::Atomic<bool> m_autoAuthorizeSetting{false};
    TombstoneList m_evseTombstones;            // "evse"
    TombstoneList m_timerTombstones;           // "timer"
    TombstoneList m_rfidCardTombstones;        // "rfid_card"
    TombstoneList m_energymeterTombstones;     // "energymeter"
    TombstoneList m_rfidCardReaderTombstones;  // "rfid_card_reader"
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

} // namespace qelt
