#pragma once
// What this station's display shows and what the other stations of its topological group last
// said theirs show. The station's state is sent with DISPLAY_STATE_UPDATE (the HTTP trigger); the
// last update heard from each station is kept by its station id.
//
// A known station counts as fresh while its last update is less than 60000 ms old by the UTC
// clock (a timestamp ahead of the clock is not fresh); stale stations stay in the table but are
// left out of the status.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "qelt/coordination/messages/display_sync_messages.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt::coordination {

class DisplaySyncManager {
public:
    static constexpr uint64_t kFreshnessMs = 60000;
    // Stations remembered; a new one past this takes the place of a stale one, else is not kept.
    static constexpr std::size_t kMaxKnownStations = 256;

    // What the trigger route builds its message from.
    struct Snapshot {
        stl::String stationId;
        uint64_t topologicalGroupId = 0;
        DisplayState localState;
    };

    static DisplaySyncManager& instance();

    DisplaySyncManager() = default;
    DisplaySyncManager(DisplaySyncManager const&) = delete;
    DisplaySyncManager& operator=(DisplaySyncManager const&) = delete;

    // Wiring; each takes the lock.
    void setStationId(stl::String const& id);
    void setTopologicalGroupId(uint64_t id);

    bool isSyncEnabled();
    void setSyncEnabled(bool enabled);

    Snapshot snapshot();
    // The station's state was sent to the group at `nowMs` [UTC ms].
    void markSynced(uint64_t nowMs);

    // An update of another station of the own group (the coordination service filters them):
    // replaces the one held for its station id.
    void handleDisplayStateUpdate(DisplayStateUpdateMessage const& update);

    // Whether an update stamped `timestamp` is fresh at `nowMs` [UTC ms].
    static bool isFresh(uint64_t timestamp, uint64_t nowMs);

    nlohmann::json getStatus();

private:
    stl::Mutex m_mutex{stl::String("DisplaySyncManager")};
    stl::String m_stationId;
    uint64_t m_topologicalGroupId = 0;
    bool m_syncEnabled = true;
    DisplayState m_localState;
    uint64_t m_lastSyncTimestamp = 0; // [UTC ms]
    std::map<std::string, DisplayStateUpdateMessage> m_knownStations;
};

} // namespace qelt::coordination
