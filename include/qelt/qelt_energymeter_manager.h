#pragma once
// The process-wide owner of the station's energy meters: the meter list with one record and driver
// per configured meter, the section "energymeters" of the configuration file, the choice of the
// grid meter, the answers for one charging point, and the supervision of paired meters.
//
//     auto& meters = qelt::EnergymeterManager::instance();
//     meters.configLoad();                                  // station start
//     auto receiver = meters.eventSource().createReceiver(); // events 50 and 51
//     meters.set(newList);                                  // HTTP API, cloud
//     meters.getForEvse(cp);                                // any thread
//
// Locks (never more than the orders below; the manager never calls the charging-point core while
// it holds one of its own locks):
// - list lock: every operation that reads the list as a whole or changes it; then a meter's lock.
// - lookup lock: the three per-charging-point lookups; then a meter's lock. A rebuild takes it only
//   while it resizes the list and rewrites the settings of its records, so a lookup sees either the
//   old list or the new one, and drivers are never stopped or started with it held.
// - pause lock: the paired pause states; may be held while the lookup lock is taken, never the
//   reverse.
// Driver reports run on the drivers' threads and take none of the list or lookup locks.

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "qelt/cp/internal_id.h"
#include "qelt/device/device_types.h"
#include "qelt/qelt_energymeter.h"
#include "qelt/qelt_energymeter_config.h"
#include "stl/error.h"
#include "stl/event/event_queue.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/parameter.h"
#include "stl/string.h"

namespace qelt {

class EnergymeterManager {
public:
    // The name of the pause claim a paired meter holds on its charging point while it is offline.
    static constexpr char const* kPauseClaim = "energymeter_offline";
    // Time a paired meter must stay back before its charging point resumes [ms].
    static constexpr int64_t kResumeDebounceMs = 10000;

    struct PairedPauseState {
        bool pauseHeld = false;
        int64_t resumeDueMs = 0; // [UTC ms]; 0: no resume scheduled
    };

    static EnergymeterManager& instance();
    virtual ~EnergymeterManager();

    EnergymeterManager(EnergymeterManager const&) = delete;
    EnergymeterManager& operator=(EnergymeterManager const&) = delete;

    // ---- the meter list ----
    // Replaces the meter set: stamps sync versions, records deletions, rebuilds and saves.
    stl::ErrorE set(std::vector<EnergymeterSet> const& meters);
    // The rebuild; the caller holds the list lock. Its result is the result of the save.
    stl::ErrorE _set(std::vector<EnergymeterSet> const& meters);
    std::vector<EnergymeterGet> get() const;
    std::vector<EnergymeterGet> _get() const;
    // As get(), then lowers the meters' delta marks.
    std::vector<EnergymeterGet> getUpdate() const;
    // Stops and destroys every driver; the records and their last status stay.
    void stop();
    // The charging strategies the configured meters allow (boost, eco, normal with an enabled grid
    // meter, else boost alone); under the list lock.
    std::vector<device::ChargingStrategyE> supportedChargingStrategies() const;
    // Whether that list changed since the previous call; lowers the mark. Under the list lock.
    bool takeSupportedStrategiesChanged();
    // Events 50 and 51.
    stl::event::EventSource& eventSource() { return m_events; }

    // ---- one charging point ----
    // The first enabled evse_monitor meter paired with the charging point.
    stl::Optional<EnergymeterGet> getForEvse(cp::InternalId const& cp) const;
    // The latest reading of the first enabled, evse_monitor, non-pulse meter paired with the
    // charging point; false (out untouched) when there is none or it is not online.
    bool getMeterReadingForCP(cp::InternalId const& cp, stl::driver::energymeter::Measurement& out) const;
    // The same; `paired` tells whether there is such a meter, online or not.
    bool getMeterReadingForCP(cp::InternalId const& cp, stl::driver::energymeter::Measurement& out, bool& paired) const;
    // Pulses per kWh of the first enabled meter paired with the charging point; 0 when there is none
    // or it counts on a GPIO line (the board then measures with its own data).
    uint32_t getPulsesPerKwh(cp::InternalId const& cp) const;

    // ---- simulated meters ----
    nlohmann::json getSimulatorList() const;
    bool setSimulatorScenario(stl::String const& meterId, stl::String const& scenario);

    // ---- configuration (section "energymeters") ----
    stl::ErrorE configLoad();
    stl::ErrorE _configLoad();
    stl::ErrorE configSave() const;
    stl::ErrorE _configSave() const;
    stl::ErrorE _configGen();
    // One section element as settings: every key of the wrong type or missing keeps the default.
    static EnergymeterSet readConfigEntry(nlohmann::json const& element);
    // The section element of one meter: the 23 stored keys.
    static nlohmann::json writeConfigEntry(EnergymeterConfig const& config);
    // Empties every meter zone that a charging point also uses.
    static std::vector<stl::Optional<unsigned int>> migrateCollisions(std::vector<stl::Optional<unsigned int>> meterZones,
                                                                      std::vector<stl::Optional<unsigned int>> const& cpZones);
    void migrateCollisionsAtBoot();

    // ---- reports and supervision ----
    // A meter's report with the manager as argument: paired-meter handling, then event 50.
    static void energymeterStatusUpdateCb(EnergymeterGet snapshot, void* arg);
    void handlePairedMeterUpdate(EnergymeterGet const& snapshot);
    // Releases the claims whose meters have been back for the debounce time.
    void checkPendingResumes();
    // A copy of the pause state of a charging point, or none before its first paired report.
    stl::Optional<PairedPauseState> pairedPauseState(cp::InternalId const& cp) const;

private:
    // Makes the singletons that the drivers and the reports use first, so they outlive the manager
    // at process exit.
    EnergymeterManager();

    // Gives every meter a unique identity before a rebuild: an id seen earlier in the list is
    // replaced by 0 (a new one is drawn), with a warning.
    static void dropDuplicateIds(std::vector<EnergymeterSet>& meters);
    static std::vector<device::ChargingStrategyE> strategiesFor(bool gridMeter);
    void _storeStrategies(bool gridMeter);
    // Runs the paired-meter handling deferred by reports that came in on a thread holding the list
    // lock (a driver that reports from inside its start); called after the list lock is released.
    void runDeferredReports();

    mutable stl::Mutex m_listLock{stl::String("EnergymeterManager.list")};
    mutable stl::Mutex m_lookupLock{stl::String("EnergymeterManager.lookup")};
    // Records never move while the list grows or shrinks at its end: drivers keep plain pointers.
    std::deque<Energymeter> m_meters;
    stl::Parameter<std::vector<device::ChargingStrategyE>> m_allowedStrategies; // under the list lock
    stl::event::EventSource m_events;
    mutable stl::Mutex m_pauseLock{stl::String("EnergymeterManager.pause")};
    std::map<cp::InternalId, PairedPauseState> m_pausedCps; // under the pause lock
};

} // namespace qelt
