#pragma once
// The process-wide owner of load management: the installation's limits, the registered current
// consumers and the limiter of the active charging strategy, fed with the grid meter's readings by an
// event thread of its own.
//
// Lock order: a back-end's device lock, the charging-point core's main lock, this manager's lock, a
// consumer's lock. A consumer setter releases its own lock before it calls eventUpdate(). Nothing
// here calls into the charging-point core.
//
// Registering a charging point (back-ends):
//
//     CurrentConsumerBase& consumer = ...;          // owned by the back-end, outlives its registration
//     consumer.setConnectorId(2);                   // order among equal priorities
//     consumer.setPhaseCount(1);                    // a single-phase point
//     CurrentLimitManager::instance().registerConsumer(consumer);
//     consumer.setRequestedPower(7360.0f);          // redistributes
//     float granted = consumer.getAvailablePower(); // [W]
//     CurrentLimitManager::instance().unregisterConsumer(consumer); // before the consumer goes

#include <array>
#include <atomic>

#include "qelt/cp/power_model.h"
#include "qelt/current_limiter/current_limiter_common.h"
#include "qelt/device/device_types.h"
#include "qelt/qelt_energymeter_config.h"
#include "stl/error.h"
#include "stl/event/event_queue.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/optional.h"
#include "stl/thread.h"
#include "stl/wakeup.h"
#include "stl/timer.h"

namespace qelt {

class CurrentLimitManager {
public:
    // Created on first use, running Boost with both breakers at 0 A, so nothing is offered until the
    // station settings give the breakers.
    static CurrentLimitManager& instance();

    virtual ~CurrentLimitManager();
    CurrentLimitManager(CurrentLimitManager const&) = delete;
    CurrentLimitManager& operator=(CurrentLimitManager const&) = delete;

    // One grid-meter snapshot: plausible phase voltages are taken over, then the active limiter follows
    // the grid (Normal, Eco) or recomputes (Boost, Cooperation). Under Boost and Cooperation an offline
    // grid meter with pause-on-loss set stops all charging until the meter reports online again.
    virtual void handleEnergymeterStatusUpdateEvent(EnergymeterGet const& snapshot);
    // The meter list was rebuilt: whether an enabled grid meter exists. Runs the user strategy, or Boost
    // without a grid meter (also in cooperation mode).
    virtual void handleEnergymeterENetMonitorEvent(bool gridMeterPresent);

    // Under the manager's lock: the active limiter's _eventUpdate().
    void eventUpdate();

    // Strategy choice. getStrategy() is the user's choice, not necessarily the active limiter's.
    device::ChargingStrategyE getStrategy();
    device::ChargingStrategyE getActiveStrategy();
    // InvalidArgument for a value that is no strategy (nothing changes).
    stl::ErrorE setStrategy(device::ChargingStrategyE strategy);
    void setCooperationMode(bool enabled);
    // The group current handed down by coordination [A]; a negative or non-finite value is refused.
    stl::ErrorE setExternalGroupLimit(float currentA);

    // Limit inputs. A current that is negative or not finite is refused (InvalidArgument, warning, the
    // old value stays); one above kNoCurrentLimitA is clamped to it (no limit) with a warning.
    stl::ErrorE setMainBreakerCurrent(float currentA);
    stl::ErrorE setChargerBreakerCurrent(float currentA);
    // kNoCurrentLimitA when the central system sets none.
    stl::ErrorE setOcppCurrentLimit(float currentA);
    // 0 or less: none. Not finite: refused.
    stl::ErrorE setUserPowerLimit(float powerW);
    // The external limit of a Modbus master; applies only while `set`. A negative or non-finite power
    // is refused.
    stl::ErrorE setExternalPowerLimit(float powerW, bool set);
    // The station settings' own power cap as an external limit, kept apart from the master's: the
    // smaller of the two that apply is in force, so applying the settings again never replaces what a
    // master set. Applies only while `set`; a negative or non-finite power is refused.
    stl::ErrorE setStationExternalPowerLimit(float powerW, bool set);
    // Refused outside 100 to 400 V.
    stl::ErrorE setNominalVoltage(float voltageV);
    // 0 is stored as 1, above 3 as 3, each with a warning.
    void setPhaseCount(uint64_t phaseCount);
    // The connectors' maximum charging power; 0 = none [W].
    void setConnectorMaxPowerW(uint32_t powerW);

    // The charging points' measured phase voltage, the same for all three phases; 0 = unknown
    // [V]. Recomputes the effective voltages and, when their mean moved by more than 1.0 V,
    // redistributes through the active limiter. The caller has checked plausibility.
    void setChargingPointVoltage(float voltageV);
    // The charging-point voltage of each phase [V].
    std::array<float, 3> getChargingPointVoltages();
    // The power model of the effective phase voltages, under the lock.
    cp::PowerModel powerModel();

    // Reports, each under the lock.
    float getAvailableCurrent();      // [A per phase]
    float getGridHeadroom();          // [A]
    float getMaxAllowedCurrent();     // [A]
    // The smallest of the main breaker, charger breaker, user, external and OCPP limits [A].
    float getSmallestCurrentLimit();
    float getNominalVoltage();        // [V]
    // The smaller breaker times the nominal voltage and the phase count, capped by `capW` unless 0 [W].
    float getMaxChargingPowerLimit(uint32_t capW);
    // The smallest of the main breaker, charger breaker, user, external and connector limits, times
    // the voltage sum of the phases in use [W].
    float getLimitedPowerW();
    // The external power limit in force: the smaller of the master's and the station's while either
    // is set [W].
    stl::Optional<float> getExternalPowerLimitW();

    // What the load-management report shows, read under one hold of the lock.
    struct StatusSnapshot {
        device::ChargingStrategyE strategy = device::ChargingStrategyE::Unknown; // the user's choice
        CurrentLimiterPrivateVars limits; // breakers and limits [A], phases, effective voltage [V]
        float userPowerLimitW = 0.0f;     // 0 or less: none [W]
        float externalPowerLimitW = 0.0f; // in force; else the master's as last set [W]
        float availableCurrentA = 0.0f;   // made available by the active limiter [A per phase]
        float configuredNominalVoltageV = 230.0f; // [V]
        cp::PowerModel powerModel;
    };
    StatusSnapshot statusSnapshot();

    // Consumers are held by address and never owned. A second registration changes nothing.
    void registerConsumer(CurrentConsumerBase& consumer);
    // Sets the consumer's available power to 0 first, also when it is not registered.
    void unregisterConsumer(CurrentConsumerBase& consumer);
    bool consumerRegistered(CurrentConsumerBase& consumer);

    // Meter events. The receiver should be created with gridMeterEventFilter; it is handed over before
    // the event thread starts (InvalidState while it runs).
    static bool gridMeterEventFilter(stl::event::EventBase& event);
    stl::ErrorE setEventReceiver(stl::UniquePtr<stl::event::EventReceiver> receiver);
    // Takes every queued meter event and handles it; whether there was one. One pass of the event
    // thread; without a receiver nothing happens.
    bool processEvents();
    void startEventThread();
    void stopEventThread();
    void eventThreadFunc();

    // The manager's lock is held by the caller.
    void _setStrategy(device::ChargingStrategyE strategy);
    cp::PowerModel _powerModel() const;
    // Per phase: the grid meter's voltage when known, else the charging points', else the
    // nominal voltage; their mean over the phases in use becomes the effective voltage, and the
    // limits given in watts are converted again. The manager's lock is held by the caller.
    void _recomputePhaseVoltages();
    void _printInfo();

private:
    CurrentLimitManager();

    void _update();
    stl::ErrorE _acceptCurrent(char const* what, float& currentA);
    // The smaller of the external power limits that are set.
    stl::Optional<float> _externalPowerLimitW() const;

    stl::Mutex m_lock{stl::String("CurrentLimitManager")};
    device::ChargingStrategyE m_userStrategy = device::ChargingStrategyE::Boost;
    device::ChargingStrategyE m_savedStrategy = device::ChargingStrategyE::Boost;
    bool m_gridMeterPresent = false;
    bool m_cooperationMode = false;
    float m_nominalVoltage = 230.0f;                       // [V]
    std::array<float, 3> m_gridPhaseVoltages{{0.0f, 0.0f, 0.0f}}; // last plausible grid readings; 0 = unknown [V]
    std::array<float, 3> m_chargingPointVoltage{{0.0f, 0.0f, 0.0f}}; // from the charging points; 0 = unknown [V]
    float m_userPowerLimitW = 0.0f;     // 0 or less: none [W]
    float m_externalPowerLimitW = 0.0f; // a Modbus master's [W]
    bool m_externalLimitSet = false;
    float m_stationExternalPowerLimitW = 0.0f; // the station settings' own cap [W]
    bool m_stationExternalLimitSet = false;
    uint32_t m_connectorMaxPowerW = 0;  // 0: none [W]
    stl::Optional<float> m_groupLimit;  // handed down by multi-station coordination [A]
    stl::UniquePtr<CurrentLimiterCommon> m_limiter; // the active strategy
    stl::timer::Countdown m_infoCountdown{stl::time::Millis(3000)}; // spaces the state dumps of meter events
    CurrentLimiterPrivateVars m_privateVars;
    CurrentLimiterSharedVars m_sharedVars;

    // Notified by the receiver on each event and by the stop; before the receiver, which keeps a
    // pointer to it, so that it outlives it.
    stl::Wakeup m_eventWakeup;
    // Set before the event thread starts and read by it without the lock.
    stl::UniquePtr<stl::event::EventReceiver> m_receiver;
    stl::Thread m_eventThread;
    std::atomic<bool> m_running{false};
};

} // namespace qelt
