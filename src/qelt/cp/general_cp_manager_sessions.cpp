// Charging sessions as the event handler drives them: opened by ChargingStarted, refreshed by every
// ChargingUpdate, closed by ChargingStopped, ChargingEnded, VehicleDisconnected or the removal of the
// charging point. Everything here runs with the main lock held by the caller.
//
// So far a session changes the record and its live status only. The price snapshot and the history
// row, the energy accounting per charging strategy with the session energy cap, and the metric
// samples join these hooks with the charging-history integration.


#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "stl/time.h"

namespace qelt {
namespace cp {

namespace {

int64_t nowUtcMs()
{
    return stl::time::getUTCTimestamp().value();
}

// A phase carrying more than this is in use [A].
constexpr float kPhaseInUseA = 0.1f;

} // namespace

void GeneralCPManager::handleChargingStarted(RegisteredCP& record, CPEventData const& event)
{
    int64_t const now = nowUtcMs();
    record.sessionActive = true;
    record.pendingStopReason = common::StopReasonE::Unknown;
    record.pendingStopActor = common::AuthorizedByE::Unknown;

    record.session = event.session;
    record.session.startTime = static_cast<uint64_t>(now);
    record.session.sessionEnergy = 0.0f;
    record.session.energy = event.session.startEnergy;

    general::GeneralStatus& status = record.status;
    status.charging.set(true);
    status.session_start.set(now);
    status.session_energy.set(0.0f);
    status.charging_power_series.clear();
    status.charging_state.set(stl::String(record.currentFlow == common::CurrentFlowE::DC ? "charging_dc" : "charging_1f"));

    LOG_INFO("[GeneralCPManager] Charging started on CP {} (record {})", record.id.toString(), record.historyRecordId);
}

void GeneralCPManager::handleChargingUpdate(RegisteredCP& record, CPEventData const& event,
                                            std::vector<DeferredVendorAction>& actions)
{
    (void)actions; // the session energy cap owes a deauthorize here once energy is accounted
    general::GeneralStatus& status = record.status;
    ChargingSessionData const& reading = event.session;
    if (reading.overallEnergy > 0.0f) {
        status.overall_energy.set(reading.overallEnergy);
    }
    if (!record.sessionActive) {
        return;
    }
    int64_t const now = nowUtcMs();
    record.session.energy = reading.energy;
    record.session.activePower = reading.activePower;
    record.session.voltage = reading.voltage;
    record.session.current = reading.current;

    status.session_energy.set(record.session.sessionEnergy);
    status.active_power.set(reading.activePower);
    status.voltage_l1.set(reading.voltage[0]);
    status.voltage_l2.set(reading.voltage[1]);
    status.voltage_l3.set(reading.voltage[2]);
    status.current_l1.set(reading.current[0]);
    status.current_l2.set(reading.current[1]);
    status.current_l3.set(reading.current[2]);
    status.temperature_inner.set(reading.evseTemperature);
    status.temperature_ambient.set(reading.externalTemperature);
    status.session_duration.set((now - static_cast<int64_t>(record.session.startTime)) / 1000);
    char const* state = "charging_1f";
    if (record.currentFlow == common::CurrentFlowE::DC) {
        state = "charging_dc";
    } else if (reading.current[1] > kPhaseInUseA || reading.current[2] > kPhaseInUseA) {
        state = "charging_3f";
    }
    status.charging_state.set(stl::String(state));

    general::PowerSample sample;
    sample.timestamp = now;
    sample.charging_power = reading.activePower > 0.0f ? static_cast<uint32_t>(reading.activePower) : 0u;
    status.appendPowerSample(sample);
}

void GeneralCPManager::handleChargingStopped(RegisteredCP& record, CPEventData const& event)
{
    if (!record.sessionActive) {
        return;
    }
    common::StopReasonE reason = event.session.stopReason;
    if (reason == common::StopReasonE::Unknown) {
        reason = record.pendingStopReason;
    } else if (reason == common::StopReasonE::Deauthorized &&
               record.pendingStopReason != common::StopReasonE::Unknown) {
        reason = record.pendingStopReason;
    }
    stl::String const actor = stopActorToString(reason, record.pendingStopActor);
    record.pendingStopReason = common::StopReasonE::Unknown;
    record.pendingStopActor = common::AuthorizedByE::Unknown;

    int64_t const now = nowUtcMs();
    record.session.stopTime = static_cast<uint64_t>(now);
    record.session.duration = record.session.stopTime - record.session.startTime;
    record.session.stopReason = reason;

    general::GeneralStatus& status = record.status;
    status.last_session_start.set(static_cast<int64_t>(record.session.startTime));
    status.last_session_end.set(now);
    status.last_session_duration.set(static_cast<int64_t>(record.session.duration / 1000));
    status.last_session_energy.set(record.session.sessionEnergy);
    if (event.session.overallEnergy > 0.0f) {
        status.overall_energy.set(event.session.overallEnergy);
    }

    common::VehicleStateE const vehicle = status.vehicle_state.get();
    status.charging.set(false);
    status.charging_state.set(stl::String(
        vehicle == common::VehicleStateE::Connected || vehicle == common::VehicleStateE::WantsToCharge ? "charging_done"
                                                                                                     : "not_charging"));
    status.session_start.set(0);
    status.session_duration.set(0);
    status.session_energy.set(0.0f);

    record.sessionActive = false;
    record.historyRecordId = 0;

    LOG_INFO("[GeneralCPManager] Charging stopped on CP {}, energy: {} Wh, reason: {}, actor: {}", record.id.toString(),
             status.last_session_energy.get(), common::stopReasonToString(reason),
             actor.empty() ? stl::String("unattributable") : actor);
}

void GeneralCPManager::endChargingSession(InternalId id)
{
    RegisteredCP* record = _find(id);
    if (record == nullptr || !record->sessionActive) {
        return;
    }
    CPEventData event;
    event.type = CPEventE::ChargingStopped;
    event.id = id;
    event.session = record->session;
    handleChargingStopped(*record, event);
}

} // namespace cp
} // namespace qelt
