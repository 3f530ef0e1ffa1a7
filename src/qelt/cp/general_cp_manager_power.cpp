// What each charging point asks of current limiting: its requested power, the named pause claims,
// and the live measurements from which the station's phase voltage is derived.

#include <algorithm>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"

namespace qelt {
namespace cp {

namespace {

// Phase voltages outside this open range are a missing phase or a bad reading [V].
constexpr float kPlausibleVoltageMinV = 100.0f;
constexpr float kPlausibleVoltageMaxV = 400.0f;

bool plausibleVoltage(float voltageV)
{
    return voltageV > kPlausibleVoltageMinV && voltageV < kPlausibleVoltageMaxV;
}

bool fedByPairedMeter(general::GeneralStatus const& status)
{
    return status.measurement_source.get() == static_cast<uint8_t>(general::MeasurementSourceE::Energymeter);
}

} // namespace

void GeneralCPManager::propagatePowerLimitToConsumer(RegisteredCP& record)
{
    if (record.consumer == nullptr) {
        return;
    }
    // The point's own limit holds whatever its back-end requests later on.
    general::DeveloperConfig const& config = record.config;
    record.consumer->setMaxPower(
        static_cast<float>(std::min(config.charging_power_limit.get(), config.charging_power_max.get())));
    // While a pause claim is held the consumer demands nothing, whatever its back-end's own loop
    // (a tick, a settings write) requests meanwhile; releasing the last claim restores the request.
    record.consumer->setPaused(!record.pauseClaims.empty());
    general::GeneralStatus const& status = record.status;
    float requestedW = 0.0f;
    if (!(status.charging_state.get() == "charging_done") &&
        status.vehicle_state.get() != common::VehicleStateE::NotConnected) {
        requestedW = static_cast<float>(record.config.charging_power_limit.get());
    }
    record.consumer->setRequestedPower(requestedW);
}

void GeneralCPManager::setEmergencyPause(InternalId id, bool acquire, stl::String const& reason)
{
    {
        MainLock lock(*this);
        RegisteredCP* record = _find(id);
        if (record == nullptr) {
            return;
        }
        std::vector<stl::String>& claims = record->pauseClaims;
        bool const wasEmpty = claims.empty();
        auto const held = std::find(claims.begin(), claims.end(), reason);
        if (acquire) {
            if (held != claims.end()) {
                return;
            }
            claims.push_back(reason);
        } else {
            if (held == claims.end()) {
                return;
            }
            claims.erase(held);
        }
        bool const pausedNow = !claims.empty();
        LOG_WARN("[GeneralCPManager] Emergency-pause claim on CP {}: {} '{}' ({} claim(s) held) -> {}", id.toString(),
                 acquire ? "acquire" : "release", reason, claims.size(), pausedNow ? "PAUSED" : "RESUMED");
        if (wasEmpty == pausedNow) {
            propagatePowerLimitToConsumer(*record);
        }
        if (record->pauseEffectRunning) {
            // The thread applying effects now picks this change up before it stops.
            return;
        }
        record->pauseEffectRunning = true;
    }
    // The pause or resume event runs without the main lock. Effects of claims changed on two threads could
    // then arrive in either order, so this thread applies them one after another until the effect applied
    // last matches the claims held.
    for (;;) {
        bool paused = false;
        {
            MainLock lock(*this);
            RegisteredCP* record = _find(id);
            if (record == nullptr) {
                return;
            }
            paused = !record->pauseClaims.empty();
            if (paused == record->pauseEffectPaused) {
                record->pauseEffectRunning = false;
                return;
            }
            record->pauseEffectPaused = paused;
        }
        CPEventData event;
        event.type = paused ? CPEventE::ChargingPaused : CPEventE::ChargingResumed;
        event.id = id;
        handleCPEvent(event);
    }
}

void GeneralCPManager::updateCPLiveMeasurement(InternalId id, float const* voltages, float const* currents,
                                               float activePowerW, float evseTemperature, float externalTemperature,
                                               float const* frequencies)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return;
    }
    general::GeneralStatus& status = record->status;
    if (fedByPairedMeter(status) && status.measurement_source_energymeter_id.get().hasValue()) {
        return;
    }
    if (status.measurement_source.get() != static_cast<uint8_t>(general::MeasurementSourceE::EvseInternal)) {
        status.measurement_source.set(static_cast<uint8_t>(general::MeasurementSourceE::EvseInternal));
    }
    status.voltage_l1.set(voltages[0]);
    status.voltage_l2.set(voltages[1]);
    status.voltage_l3.set(voltages[2]);
    status.current_l1.set(currents[0]);
    status.current_l2.set(currents[1]);
    status.current_l3.set(currents[2]);
    status.input_frequency_hz.set(std::array<float, 3>{{frequencies[0], frequencies[1], frequencies[2]}});
    status.charging_voltage.set(std::max({0.0f, voltages[0], voltages[1], voltages[2]}));
    status.charging_current.set(std::max({0.0f, currents[0], currents[1], currents[2]}));
    status.active_power.set(activePowerW);
    status.charging_power.set(activePowerW);
    status.temperature_inner.set(evseTemperature);
    status.temperature_ambient.set(externalTemperature);

    float stationVoltageV = 0.0f;
    for (auto const& entry : cps) {
        general::GeneralStatus const& other = entry.second.status;
        if (fedByPairedMeter(other)) {
            continue;
        }
        float sum = 0.0f;
        int count = 0;
        for (float voltage : {other.voltage_l1.get(), other.voltage_l2.get(), other.voltage_l3.get()}) {
            if (plausibleVoltage(voltage)) {
                sum += voltage;
                ++count;
            }
        }
        if (count > 0) {
            stationVoltageV = std::max(stationVoltageV, sum / static_cast<float>(count));
        }
    }
    // Lock order: the main lock (held), then the current-limit manager's.
    CurrentLimitManager::instance().setChargingPointVoltage(plausibleVoltage(stationVoltageV) ? stationVoltageV : 0.0f);
}

} // namespace cp
} // namespace qelt
