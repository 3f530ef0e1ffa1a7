// The board poll: one main control exchange per poll, and from the change of the board's status
// the charging-point events for the core, live measurements, loss of communication with its grace
// period, fault incidents and the session energy.

#include <cmath>
#include <string>

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/qelt_energymeter_manager.h"
#include "stl/mask.h"

namespace qelt {

namespace {

using hardware::evse::EVSEErrorE;
using hardware::evse::EVSEWarningE;

// Event state values of the poll.
enum : uint32_t {
    kStateNone = 0,
    kStateIdleAuto = 2,
    kStateIdleLocked = 3,
    kStateIdleTimer = 4,
    kStateFault = 5,
    kStateWaiting = 6,
    kStateStarted = 7,
    kStatePaused = 8,
    kStateCharging = 13,
    kStateInsufficient = 14,
    kStatePresentAuto = 15,
    kStatePresentManual = 16
};

uint64_t utcNowMs()
{
    return static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
}

std::string text(stl::String const& s)
{
    return std::string(s.c_str(), s.length());
}

bool timerAllowsNow()
{
    cp::InternalId timerId;
    stl::LockGuard<stl::Mutex> lock(AuthTimerManager::m_lock);
    return AuthTimerManager::_mayAuthorize(timerId);
}

} // namespace

void sendCPEventToGeneralManager(cp::InternalId id, cp::CPEventE type, cp::ChargingSessionData const& session,
                                 uint32_t /*number*/, stl::String const& faultText)
{
    cp::CPEventData event;
    event.type = type;
    event.id = id;
    event.session = session;
    event.faultText = faultText;
    event.timestamp = utcNowMs();
    cp::GeneralCPManager::instance().handleCPEvent(event);
}

cp::CPEventData EVSE::EVSEDevice::_event(cp::CPEventE type) const
{
    cp::CPEventData event;
    event.type = type;
    event.id = internalId();
    event.session.id = internalId();
    event.timestamp = utcNowMs();
    return event;
}

void EVSE::EVSEDevice::_sendEvent(cp::CPEventData const& event)
{
    cp::GeneralCPManager::instance().handleCPEvent(event);
}

uint32_t EVSE::EVSEDevice::failureCount()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return m_failureCount;
}

bool EVSE::EVSEDevice::_pairedMeterReading(stl::driver::energymeter::Measurement& out) const
{
    return EnergymeterManager::instance().getMeterReadingForCP(internalId(), out);
}

float EVSE::EVSEDevice::_sessionEnergyReading()
{
    if (!m_sessionOnPairedMeter) {
        return static_cast<float>(m_measurement.get().overallEnergy);
    }
    stl::driver::energymeter::Measurement meter;
    // A meter that reports no energy (0) or a lower one (replaced) keeps the last reading.
    if (_pairedMeterReading(meter) && meter.totalEnergy > m_pairedEnergyWh) {
        m_pairedEnergyWh = meter.totalEnergy;
    }
    return m_pairedEnergyWh;
}

float EVSE::EVSEDevice::_overallEnergyReading()
{
    stl::driver::energymeter::Measurement meter;
    bool paired = false;
    // A meter that reports no energy (0, the network meters) keeps the last reading.
    if (EnergymeterManager::instance().getMeterReadingForCP(internalId(), meter, paired) && meter.totalEnergy > 0.0f) {
        m_meterTotalWh = meter.totalEnergy;
    }
    if (paired) {
        return m_meterTotalWh;
    }
    m_meterTotalWh = 0.0f; // a meter paired later starts from its own reading
    return static_cast<float>(m_measurement.get().overallEnergy);
}

void EVSE::EVSEDevice::_creditSessionCard(float readingWh)
{
    if (!m_sessionCard) {
        return;
    }
    int64_t const reading = std::llround(readingWh);
    if (reading <= m_cardCountedWh) {
        return;
    }
    uint64_t const delta = static_cast<uint64_t>(reading - m_cardCountedWh);
    m_cardCountedWh = reading;
    m_sessionCard->last_session_energy.set(m_sessionCard->last_session_energy.get() + delta);
    m_sessionCard->overall_energy.set(m_sessionCard->overall_energy.get() + delta);
    if (QELTDatabase::instance().updateRFIDCard(*m_sessionCard) != stl::ErrorE::Ok) {
        LOG_ERROR("Failed to update RFID card data in database");
    }
}

void EVSE::EVSEDevice::_chargingStarted()
{
    EVSEMeasurement measurement = m_measurement.get();
    m_overallEnergyOnStart = static_cast<uint32_t>(measurement.overallEnergy);
    stl::driver::energymeter::Measurement meter;
    m_sessionOnPairedMeter = _pairedMeterReading(meter) && meter.totalEnergy > 0.0f;
    m_pairedEnergyWh = m_sessionOnPairedMeter ? meter.totalEnergy : 0.0f;
    m_lastEnergyUpdate = stl::time::getUpTime();
    measurement.sessionEnergy = 0;
    m_measurement.set(measurement);
    stl::String const uid = m_authCard ? m_authCard->uid.get() : stl::String("");
    LOG_INFO("[EVSE] Charging started on EVSE {} (authorized_by: {}, RFID: {}, energy_start: {})", evseId(),
             hardware::evse::toString(m_status.authorizedBy.get()),
             uid.empty() ? std::string("N/A") : text(stl::maskSecret(uid)), // card UIDs are secrets
             measurement.overallEnergy);
    uint64_t const now = utcNowMs();
    m_configInternal.lastSessionStart.set(now);
    cp::CPEventData event = _event(cp::CPEventE::ChargingStarted);
    event.session.token = m_status.token.get();
    event.session.rfidUid = uid;
    event.session.authorizedBy = hardware::evse::toCoreAuthorizedBy(m_status.authorizedBy.get());
    event.session.startTime = now;
    event.session.startEnergy = _sessionEnergyReading();
    m_sessionCard = m_authCard;
    m_cardCountedWh = std::llround(event.session.startEnergy);
    _sendEvent(event);
}

void EVSE::EVSEDevice::_reportFault()
{
    std::vector<EVSEErrorE> const& errors = m_status.errors.get();
    EVSEErrorE first = EVSEErrorE::Ok;
    for (EVSEErrorE e : errors) {
        if (static_cast<uint32_t>(e) > 1) {
            first = e;
            break;
        }
    }
    bool const permanent = m_faultPollCount >= kPermanentAfterFaultPolls;
    cp::CPEventData event = _event(cp::CPEventE::ErrorRaised);
    uint32_t const code = static_cast<uint32_t>(first);
    event.error = code >= 10 ? cp::ac::ErrorE::Unknown : static_cast<cp::ac::ErrorE>(code);
    event.fault = permanent;
    event.faultText = m_faultText;
    if (permanent && m_faultText.empty() && first != EVSEErrorE::Ok) {
        event.faultText = hardware::evse::toString(first);
    }
    _sendEvent(event);

    incident::IncidentReporter* reporter = incident::instanceSlot();
    if (reporter == nullptr) {
        return;
    }
    std::string const id = std::to_string(evseId());
    for (EVSEErrorE e : errors) {
        if (static_cast<uint32_t>(e) <= 1) {
            continue;
        }
        std::string const name = text(hardware::evse::toString(e));
        std::string key = (permanent ? "evse_fault_permanent:" : "evse_fault:") + id + ":" + name;
        std::string message = "EVSE " + id + " fault: " + name +
                              (permanent ? " [PERMANENT \xe2\x80\x94 charge point out of service]" : " [transient]");
        if (e == EVSEErrorE::UnsupportedChargingMode) {
            std::vector<hardware::evse::EVSEChargingModeE> const& modes = m_supportedModes.get();
            auto has = [&](hardware::evse::EVSEChargingModeE m) {
                return std::find(modes.begin(), modes.end(), m) != modes.end();
            };
            bool const configured3 = m_configInternal.chargingMode.get() == hardware::evse::EVSEChargingModeE::ThreePhase;
            std::string const supported = has(hardware::evse::EVSEChargingModeE::ThreePhase) ? "3-phase"
                                          : has(hardware::evse::EVSEChargingModeE::OnePhase) ? "1-phase"
                                                                                              : "unknown";
            message += std::string("; configured ") + (configured3 ? "3-phase" : "1-phase") + ", EVSE supports max " +
                       supported + " \xe2\x80\x94 check charging_mode config / phase wiring";
        }
        reporter->report(key, permanent ? "evse_fault_permanent" : "evse_fault", message);
    }
}

void EVSE::EVSEDevice::updateCurrentConsumed(cp::CPEventData& event)
{
    EVSEMeasurement measurement = m_measurement.get();
    // A billing meter beside the board measures what the vehicle draws.
    stl::driver::energymeter::Measurement meter;
    bool const paired = _pairedMeterReading(meter);
    if (paired) {
        for (int i = 0; i < 3; ++i) {
            measurement.voltage[i] = meter.lines[i].voltage;
            measurement.current[i] = meter.lines[i].current;
        }
    }
    float const energy = _sessionEnergyReading();
    if (paired) {
        LOG_TRACE("Using paired energymeter data for EVSE {}, powerConsumption: {}", internalId().toString(), energy);
    }
    uint64_t const total = measurement.overallEnergy;
    LOG_TRACE("m_measurement.overallEnergy: {}\nm_overallEnergyOnStart: {}{}", total, m_overallEnergyOnStart,
              m_sessionOnPairedMeter ? " (using external energymeter)" : "");
    if (total < m_overallEnergyOnStart) {
        m_overallEnergyOnStart = static_cast<uint32_t>(total); // the board's counter was reset
    }
    uint64_t const delta = total - m_overallEnergyOnStart;
    measurement.sessionEnergy += delta;
    m_lastEnergyUpdate = stl::time::getUpTime();

    float power = 0.0f;
    for (int i = 0; i < 3; ++i) {
        // A board that reports no power factors (V2) is taken as drawing at power factor 1.
        float const pf = m_powerFactorsReported ? measurement.powerFactor[i] : 1.0f;
        power += measurement.voltage[i] * measurement.current[i] * pf;
    }
    if (paired) {
        // The meter's own active power, which it also puts on the point: one figure, not two that
        // take turns (its lines times the board's power factors are not what it measures).
        power = meter.totalPower;
    }
    if (power < 0.0f) {
        power = 0.0f;
    }
    m_status.power.set(power);
    m_measurement.set(measurement);

    event = _event(cp::CPEventE::ChargingUpdate);
    event.session.activePower = power;
    event.session.energy = energy;
    event.session.overallEnergy = m_overallReadingWh;
    event.session.evseTemperature = static_cast<float>(measurement.evseTemperature);
    event.session.externalTemperature = static_cast<float>(measurement.externalTemperature);
    for (int i = 0; i < 3; ++i) {
        event.session.voltage[static_cast<std::size_t>(i)] = measurement.voltage[i];
        event.session.current[static_cast<std::size_t>(i)] = measurement.current[i];
    }
    m_overallEnergyOnStart = static_cast<uint32_t>(total);
    // The card's counters take what the session counts (the paired meter's energy when the session
    // is on it), not the board's deltas.
    _creditSessionCard(energy);
}

stl::ErrorE EVSE::EVSEDevice::poll()
{
    // Both built under the device lock, delivered after it.
    cp::CPEventData update;
    bool haveUpdate = false;
    cp::CPEventData connected;
    bool deliverConnected = false;
    stl::ErrorE result = stl::ErrorE::Ok;
    {
        stl::LockGuard<stl::Mutex> guard(m_lock);
        bool const pauseWasReported = m_pauseReported;
        bool exchanged = false;

        if (m_configDirty) {
            result = updateConfig();
            if (result != stl::ErrorE::Ok) {
                LOG_ERROR("EVSE config packet failed {}", result);
            } else {
                m_configDirty = false;
            }
        }
        if (result == stl::ErrorE::Ok) {
            result = updateStatus();
            if (result != stl::ErrorE::Ok) {
                LOG_ERROR("EVSE main control packet failed {}", result);
            } else {
                exchanged = true;
            }
        }

        uint32_t state = m_lastEventState;
        bool becamePermanent = false;
        if (exchanged) {
            m_failureCount = 0;
            m_graceCountdown.stop();
            (void)m_graceCountdown.isExpired();
            if (m_status.errors.get().empty()) {
                m_faultPollCount = 0;
                if (m_fault) {
                    m_faultText.clear();
                    _sendEvent(_event(cp::CPEventE::ErrorsCleared));
                    m_fault = false;
                    state = kStateNone;
                }
                m_status.connectionState.set(static_cast<uint32_t>(hardware::evse::EVSEConnectionStateE::Online));
            } else {
                m_fault = true;
                if (m_faultPollCount < 11) {
                    ++m_faultPollCount;
                }
                // A fault still there at the tenth poll in a row is permanent: reported once more.
                becamePermanent = m_faultPollCount == kPermanentAfterFaultPolls;
                state = kStateFault;
            }
        } else {
            if (m_failureCount < kOfflineAfterFailures) {
                ++m_failureCount;
            }
            if (m_failureCount >= kOfflineAfterFailures) {
                m_status.connectionState.set(static_cast<uint32_t>(hardware::evse::EVSEConnectionStateE::Offline));
                std::string const fault =
                    "RS485 communication error (code " + std::to_string(static_cast<uint32_t>(result)) + ")";
                m_faultText = stl::String(fault.c_str());
                m_fault = true;
                state = kStateFault;

                bool expired = false;
                if (!m_graceCountdown.isRunning()) {
                    m_graceCountdown.reset();
                } else {
                    expired = m_graceCountdown.isExpired();
                }
                if (expired && m_status.authorized.get()) {
                    LOG_WARN("[EVSE] EVSE {} offline past deauth grace \xe2\x80\x94 deauthorizing session", evseId());
                    if (m_chargingStarted) {
                        cp::CPEventData stopped = _event(cp::CPEventE::ChargingStopped);
                        float const energy = _sessionEnergyReading();
                        stopped.session.stopTime = utcNowMs();
                        stopped.session.energy = energy;
                        stopped.session.stopEnergy = energy;
                        stopped.session.overallEnergy = _overallEnergyReading();
                        stopped.session.stopReason = cp::common::StopReasonE::Deauthorized;
                        _creditSessionCard(energy);
                        _sendEvent(stopped);
                    }
                    m_sessionOnPairedMeter = false;
                    m_sessionCard.reset();
                    _clearAuthorization();
                    m_status.chargingCurrent.set(0);
                    m_pauseReported = false;
                    m_graceCountdown.stop();
                    _registerConsumer(false);
                }
            }
        }

        EVSEMeasurement const measurement = m_measurement.get();
        cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
        m_overallReadingWh = _overallEnergyReading();
        if (m_overallReadingWh > 0.0f) {
            cp::GeneralCPManager::MainLock lock(core);
            if (cp::RegisteredCP* record = core.findCPNoLock(internalId())) {
                record->status.overall_energy.set(m_overallReadingWh);
            }
        }

        float const livePower = measurement.voltage[0] * measurement.current[0] +
                                measurement.voltage[1] * measurement.current[1] +
                                measurement.voltage[2] * measurement.current[2];
        core.updateCPLiveMeasurement(internalId(), measurement.voltage, measurement.current, livePower,
                                     static_cast<float>(measurement.evseTemperature),
                                     static_cast<float>(measurement.externalTemperature), measurement.frequency);

        std::vector<cp::ac::WarningE> warnings;
        for (EVSEWarningE w : m_status.warnings.get()) {
            uint32_t const v = static_cast<uint32_t>(w);
            if (v != 1) {
                warnings.push_back(v >= 2 && v <= 11 ? static_cast<cp::ac::WarningE>(v) : cp::ac::WarningE::Unknown);
            }
        }
        std::vector<cp::ac::ErrorE> errors;
        for (EVSEErrorE e : m_status.errors.get()) {
            uint32_t const v = static_cast<uint32_t>(e);
            if (v != 1) {
                errors.push_back(v >= 2 && v <= 9 ? static_cast<cp::ac::ErrorE>(v) : cp::ac::ErrorE::Unknown);
            }
        }
        if (warnings != m_lastWarnings) {
            m_lastWarnings = warnings;
            cp::CPEventData event = _event(cp::CPEventE::WarningsList);
            event.warnings = warnings;
            _sendEvent(event);
        }
        if (errors != m_lastErrors) {
            m_lastErrors = errors;
            cp::CPEventData event = _event(cp::CPEventE::ErrorsList);
            event.errors = errors;
            _sendEvent(event);
        }

        {
            cp::GeneralCPManager::MainLock lock(core);
            if (cp::RegisteredCP* record = core.findCPNoLock(internalId())) {
                record->lastContact = stl::time::getUpTime();
            }
        }

        uint32_t const connection = m_status.connectionState.get();
        if (connection != m_lastConnectionState) {
            m_lastConnectionState = connection;
            cp::CPEventData event = _event(cp::CPEventE::ConnectionStateChanged);
            event.connectionState = static_cast<cp::common::ConnectionStateE>(connection);
            _sendEvent(event);
        }

        uint32_t const vehicle = m_status.vehicleState.get();
        uint32_t const charging = m_status.chargingState.get();
        if (state != kStateFault) {
            LOG_TRACE("[EVSE {}] vehicleState={} chargingState={} vehicleConnected={} chargingStarted={} lastEvent={}",
                      evseId(), vehicle, charging, m_vehicleConnected ? 1 : 0, m_chargingStarted ? 1 : 0,
                      m_lastEventState);
            bool const autoAuth = DeviceManager::instance().autoAuthorize();
            uint32_t const present = autoAuth ? kStatePresentAuto : kStatePresentManual;
            switch (vehicle) {
            case 1:
                m_status.power.set(0.0f);
                if (AuthTimerManager::enabled()) {
                    state = timerAllowsNow() ? kStateIdleTimer : kStateIdleLocked;
                } else {
                    state = autoAuth ? kStateIdleAuto : kStateIdleLocked;
                }
                break;
            case 2:
                if (m_chargingStarted) {
                    if (m_pauseReported) {
                        state = kStatePaused;
                    } else if (m_currentSufficient) {
                        m_pauseReported = true;
                        state = kStatePaused;
                    } else {
                        state = kStateInsufficient;
                    }
                } else {
                    state = present;
                }
                break;
            case 3:
                if (charging == 1) {
                    state = kStateWaiting;
                } else if (charging == 2 || charging == 3) {
                    if (m_status.authorized.get()) {
                        if (m_chargingStarted) {
                            state = kStateCharging;
                        } else {
                            state = kStateStarted;
                            m_chargingStarted = true;
                        }
                    } else {
                        state = present;
                    }
                } else {
                    LOG_WARN("[EVSE] Unknown charging state in vehicle-connected handler");
                }
                break;
            default:
                break;
            }
        }

        if (state != m_lastEventState) {
            LOG_INFO("[EVSE {}] Event transition: {} -> {}", evseId(), m_lastEventState, state);
            switch (state) {
            case kStateFault:
                _reportFault();
                break;
            case kStateStarted:
                _chargingStarted();
                break;
            case kStatePaused: {
                cp::CPEventData event = _event(cp::CPEventE::ChargingPaused);
                event.session.energy = _sessionEnergyReading();
                _sendEvent(event);
                LOG_INFO("[EVSE] Charging paused on EVSE {}", evseId());
                break;
            }
            case kStateCharging:
                if (pauseWasReported) {
                    _sendEvent(_event(cp::CPEventE::ChargingResumed));
                    LOG_INFO("[EVSE] Charging resumed on EVSE {}", evseId());
                }
                break;
            case kStateInsufficient: {
                cp::CPEventData warning = _event(cp::CPEventE::WarningRaised);
                warning.warning = cp::ac::WarningE::ChargingCurrentBelowMinimum;
                _sendEvent(warning);
                _sendEvent(_event(cp::CPEventE::InsufficientCurrent));
                LOG_INFO("[EVSE {}] Charging current below 6 A minimum", evseId());
                break;
            }
            default:
                break;
            }
            m_lastEventState = state;
        } else if (state == kStateFault && becamePermanent) {
            _reportFault();
        }

        if (exchanged) {
            if ((vehicle == 2 || vehicle == 3) && !m_vehicleConnected) {
                m_vehicleConnected = true;
                connected = _event(cp::CPEventE::VehicleConnected);
                deliverConnected = true;
                LOG_INFO("[EVSE] Vehicle connected to EVSE {}", evseId());
            } else if (vehicle == 1 && m_vehicleConnected) {
                LOG_INFO("[EVSE] Vehicle disconnected, ending session on EVSE {}", evseId());
                _clearAuthorization();
                m_status.chargingCurrent.set(0);
                m_pauseReported = false;
                m_paused = false;
                uint64_t const now = utcNowMs();
                m_configInternal.lastSessionEnd.set(now);
                cp::CPEventData stopped = _event(cp::CPEventE::ChargingStopped);
                float const energy = _sessionEnergyReading();
                stopped.session.stopTime = now;
                stopped.session.energy = energy;
                stopped.session.stopEnergy = energy;
                stopped.session.overallEnergy = m_overallReadingWh;
                uint64_t const start = m_configInternal.lastSessionStart.get();
                stopped.session.duration = now > start ? now - start : 0;
                stopped.session.stopReason = cp::common::StopReasonE::EvDisconnected;
                _creditSessionCard(energy);
                _sendEvent(stopped);
                m_sessionOnPairedMeter = false;
                m_sessionCard.reset();
                _registerConsumer(false);
                m_vehicleConnected = false;
                cp::CPEventData disconnected = _event(cp::CPEventE::VehicleDisconnected);
                disconnected.session = cp::ChargingSessionData{};
                _sendEvent(disconnected);
            }
        }

        if (state == kStateCharging || state == kStatePaused) {
            updateCurrentConsumed(update);
            haveUpdate = true;
        }
    }

    // The core may call this device again from these two (a deferred authorize or deauthorize),
    // so they go out with the device lock released.
    if (haveUpdate) {
        _sendEvent(update);
    }
    if (deliverConnected) {
        _sendEvent(connected);
    }
    return result;
}

} // namespace qelt
