// Current control and authorization of one board: what every main control request asks of the
// board, and the authorization state behind it.

#include <cinttypes>
#include <cstdio>
#include <random>

#include "log/formatters.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"

namespace qelt {

namespace {

using hardware::evse::EVSEAuthorizedByE;
using hardware::evse::EVSEChargingModeE;

bool vehiclePresent(uint32_t vehicleState)
{
    return vehicleState == static_cast<uint32_t>(hardware::evse::EVSEVehicleStateE::Connected) ||
           vehicleState == static_cast<uint32_t>(hardware::evse::EVSEVehicleStateE::WantsToCharge);
}

// Under the timer manager's lock, as its callers must.
bool timerAllows(cp::InternalId& timerId)
{
    stl::LockGuard<stl::Mutex> lock(AuthTimerManager::m_lock);
    return AuthTimerManager::_mayAuthorize(timerId);
}

} // namespace

stl::String generateToken()
{
    thread_local std::mt19937_64 engine{std::random_device{}()};
    char text[33];
    std::snprintf(text, sizeof(text), "%016" PRIx64 "%016" PRIx64, static_cast<uint64_t>(engine()),
                  static_cast<uint64_t>(engine()));
    return stl::String(text);
}

uint32_t EVSE::EVSEDevice::_fixChargingCurrent(uint32_t currentA)
{
    if (currentA < 6) {
        return 0;
    }
    uint32_t result = currentA;
    uint32_t const boardMax = m_info.maxCurrent.get();
    if (boardMax < result) {
        result = boardMax;
    }
    uint32_t const customMax = m_configInternal.chargingCurrentMaxCustom.get();
    if (customMax < result) {
        result = customMax;
    }
    return result;
}

uint32_t EVSE::EVSEDevice::fixChargingCurrent(uint32_t currentA)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return _fixChargingCurrent(currentA);
}

EVSEChargingModeE EVSE::EVSEDevice::_effectiveChargingMode()
{
    EVSEChargingModeE const configured = m_configInternal.chargingMode.get();
    if (configured != EVSEChargingModeE::ThreePhase) {
        return configured;
    }
    if (CurrentLimitManager::instance().powerModel().phaseCount < 3) {
        return EVSEChargingModeE::OnePhase;
    }
    std::vector<EVSEChargingModeE> const& modes = m_supportedModes.get();
    if (modes.empty()) {
        return EVSEChargingModeE::ThreePhase;
    }
    bool const one = std::find(modes.begin(), modes.end(), EVSEChargingModeE::OnePhase) != modes.end();
    bool const three = std::find(modes.begin(), modes.end(), EVSEChargingModeE::ThreePhase) != modes.end();
    return one && !three ? EVSEChargingModeE::OnePhase : EVSEChargingModeE::ThreePhase;
}

EVSEChargingModeE EVSE::EVSEDevice::_requestPhaseMode()
{
    EVSEChargingModeE const effective = _effectiveChargingMode();
    if (effective == EVSEChargingModeE::OnePhase || effective == EVSEChargingModeE::ThreePhase) {
        return effective;
    }
    // "off" (or no mode): the board's default mode, on three phases only where the installation has them.
    if (m_configInternal.chargingModeDefault.get() == EVSEChargingModeE::ThreePhase &&
        CurrentLimitManager::instance().powerModel().phaseCount >= 3) {
        return EVSEChargingModeE::ThreePhase;
    }
    return EVSEChargingModeE::OnePhase;
}

EVSEChargingModeE EVSE::EVSEDevice::effectiveChargingMode()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return _effectiveChargingMode();
}

bool EVSE::EVSEDevice::readyToChargeInternal()
{
    return vehiclePresent(m_status.vehicleState.get()) &&
           m_status.chargingState.get() == static_cast<uint32_t>(hardware::evse::EVSEChargingStateE::NotCharging) &&
           !m_status.authorized.get();
}

bool EVSE::EVSEDevice::readyToCharge()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    return readyToChargeInternal();
}

void EVSE::EVSEDevice::_clearAuthorization()
{
    m_status.authorized.set(false);
    m_status.authorizedBy.set(EVSEAuthorizedByE::NotCharging);
    m_status.token.set(stl::String(""));
    m_authCard.reset();
    m_chargingStarted = false;
    m_paused = false; // a pause belongs to the session it was asked for
    m_status.power.set(0.0f);
}

void EVSE::EVSEDevice::_registerConsumer(bool wanted)
{
    CurrentLimitManager& limits = CurrentLimitManager::instance();
    bool const registered = limits.consumerRegistered(*this);
    if (wanted && !registered) {
        limits.registerConsumer(*this);
    } else if (!wanted && registered) {
        limits.unregisterConsumer(*this);
    }
}

void EVSE::EVSEDevice::_updateRequestedPower()
{
    cp::PowerModel const model = CurrentLimitManager::instance().powerModel();
    uint32_t const phases = model.phaseCount == 0 ? 1 : (model.phaseCount > 3 ? 3 : model.phaseCount);
    float sum = 0.0f;
    for (uint32_t i = 0; i < phases; ++i) {
        sum += model.phaseVoltages[i] > 0.0f ? model.phaseVoltages[i] : model.nominalVoltage;
    }
    float const average = sum / static_cast<float>(phases);
    // Over the phases the requests enable, which is what the board draws on.
    float const modePhases = _requestPhaseMode() == EVSEChargingModeE::ThreePhase ? 3.0f : 1.0f;
    float const power = static_cast<float>(m_configInternal.chargingCurrentMaxCustom.get()) * average * modePhases;
    // Distribution converts the requested power into current over the consumer's phases.
    setPhaseCount(static_cast<uint32_t>(modePhases));
    setPriority(m_configInternal.priority.get());
    setRequestedPower(power);
}

void EVSE::EVSEDevice::_autoAuthorizations()
{
    bool const timers = AuthTimerManager::enabled();
    // Only from a vehicle state the board has just confirmed: a board that stopped answering may
    // report a vehicle that left long ago, and a session on a board that cannot be reached is one
    // the station cannot end.
    bool const answering =
        m_failureCount == 0 &&
        m_status.connectionState.get() == static_cast<uint32_t>(hardware::evse::EVSEConnectionStateE::Online);
    // The core's refusal of every source holds for the board's own authorizations too: none while
    // the point is out of operation, and one it holds without a session goes.
    bool const operating = !cp::GeneralCPManager::instance().refusesAuthorization(internalId());
    bool const ownAuthorization = m_status.authorizedBy.get() == EVSEAuthorizedByE::Auto ||
                                  m_status.authorizedBy.get() == EVSEAuthorizedByE::Timer;
    if (!operating && m_status.authorized.get() && ownAuthorization && !m_chargingStarted) {
        _clearAuthorization();
        LOG_INFO("[EVSE] EVSE {} deauthorized (out of operation)", evseId());
    }
    if (answering && operating && vehiclePresent(m_status.vehicleState.get()) && !m_status.authorized.get() &&
        isEnabled()) {
        if (timers) {
            m_status.authTimerId.markChanged();
            cp::InternalId timerId = m_status.authTimerId.get();
            bool const allowed = timerAllows(timerId);
            m_status.authTimerId.set(timerId);
            if (allowed) {
                m_status.token.set(generateToken());
                m_status.authorizedBy.set(EVSEAuthorizedByE::Timer);
                m_status.authorized.set(true);
                LOG_INFO("[EVSE] EVSE {} authorized by timer", evseId());
            }
        } else if (DeviceManager::instance().autoAuthorize()) {
            m_status.token.set(generateToken());
            m_status.authorizedBy.set(EVSEAuthorizedByE::Auto);
            m_status.authorized.set(true);
            LOG_INFO("[EVSE] EVSE {} authorized by auto", evseId());
        }
    }
    if (m_status.authorized.get() && m_status.authorizedBy.get() == EVSEAuthorizedByE::Timer) {
        cp::InternalId timerId;
        if (!timers || !timerAllows(timerId)) {
            _clearAuthorization();
            LOG_INFO("[EVSE] EVSE {} deauthorized (timer expired)", evseId());
        }
    }
    if (m_status.authorized.get() && m_status.authorizedBy.get() == EVSEAuthorizedByE::Auto &&
        !DeviceManager::instance().autoAuthorize()) {
        _clearAuthorization();
        LOG_INFO("[EVSE] EVSE {} deauthorized (auto-authorize disabled)", evseId());
    }
}

void EVSE::EVSEDevice::_resetSoftStart()
{
    m_softStartCurrent = 0;
    m_softStartCycles = 0;
    m_softStartRunning = false;
}

uint32_t EVSE::EVSEDevice::_softStart(uint32_t targetA)
{
    if (!m_status.authorized.get() || m_paused) {
        _resetSoftStart();
        return 0;
    }
    if (m_status.authorizedBy.get() == EVSEAuthorizedByE::NotCharging) {
        m_status.authorizedBy.set(EVSEAuthorizedByE::Auto);
        LOG_WARN("[EVSE] EVSE {} authorized but authorizedBy=NotCharging, forcing to Auto", evseId());
    }
    if (targetA <= 5) {
        _resetSoftStart();
        return 0;
    }
    if (!m_softStartRunning) {
        ++m_softStartCycles;
        if (m_softStartCycles >= 3) {
            m_softStartCurrent = 6;
            m_softStartCycles = 0;
            m_softStartRunning = true;
            return m_softStartCurrent;
        }
        m_softStartCurrent = 0;
        return 0;
    }
    if (targetA < m_softStartCurrent) {
        m_softStartCurrent = targetA;
    } else if (targetA > m_softStartCurrent) {
        ++m_softStartCurrent;
    }
    return m_softStartCurrent;
}

EVSEFrame EVSE::EVSEDevice::createMainControlPacket()
{
    evseproto::ProtocolE protocol = evseproto::ProtocolE::V2;
    if (!legacyProtocol()) {
        if (m_protocolLock == ProtocolLockE::V3) {
            protocol = evseproto::ProtocolE::V3;
        } else if (m_protocolLock == ProtocolLockE::V4) {
            protocol = evseproto::ProtocolE::V4;
        } else {
            // Until the board answered one of them, try V3 and V4 in turn, V3 first.
            bool const v4 = m_protocolToggle;
            m_protocolToggle = !m_protocolToggle;
            protocol = v4 ? evseproto::ProtocolE::V4 : evseproto::ProtocolE::V3;
        }
    }

    _autoAuthorizations();
    _registerConsumer(m_status.authorized.get());

    CurrentLimitManager& limits = CurrentLimitManager::instance();
    float const availableW = getAvailablePower();
    // The current is computed over the phases this request enables, so the board never draws more
    // than the granted power.
    EVSEChargingModeE const phaseMode = _requestPhaseMode();
    float const phases = phaseMode == EVSEChargingModeE::ThreePhase ? 3.0f : 1.0f;
    setPhaseCount(static_cast<uint32_t>(phases)); // taken by the next distribution
    float const voltage = limits.getNominalVoltage();
    float amps = 0.0f;
    uint32_t current = 0;
    if (voltage > 0.0f) {
        amps = availableW / (phases * voltage);
        // Rounded down: the board must never let the vehicle draw more than was granted.
        current = amps > 0.0f ? static_cast<uint32_t>(amps) : 0;
    }
    uint32_t const allowed = _fixChargingCurrent(current);
    m_status.chargingCurrent.set(allowed);
    LOG_TRACE("[EVSE] Available power: {}W ({}A -> {}A)", availableW, amps, allowed);
    LOG_TRACE("[EVSE] Charging current max: {}", m_info.maxCurrent.get());
    LOG_TRACE("[EVSE] Charging current max custom: {}", m_configInternal.chargingCurrentMaxCustom.get());

    m_configInternal.chargingCurrentMaxCustom.set(_fixChargingCurrent(m_configInternal.chargingCurrentMaxCustom.get()));
    uint32_t const custom = m_configInternal.chargingCurrentMaxCustom.get();
    uint32_t const target = custom < allowed ? custom : allowed;
    m_currentSufficient = target > 5;

    uint32_t const sent = _softStart(target);
    bool const enabled = m_status.authorized.get() && !m_paused;
    uint8_t const enable = !enabled ? 1 : (phaseMode == EVSEChargingModeE::ThreePhase ? 3 : 2);

    EVSEChargingModeE const defaultMode = m_configInternal.chargingModeDefault.get();
    bool defaultOnePhase = true;
    if (defaultMode == EVSEChargingModeE::ThreePhase) {
        defaultOnePhase = false;
    } else if (defaultMode != EVSEChargingModeE::Off && defaultMode != EVSEChargingModeE::OnePhase) {
        LOG_WARN("[EVSE] Unknown default charging mode");
    }
    uint32_t const defaultCurrent = _fixChargingCurrent(m_configInternal.chargingCurrentDefault.get());
    m_configInternal.chargingCurrentDefault.set(defaultCurrent);

    LOG_TRACE("[EVSE] Main control packet values:\n Charging current: {}\n Charging mode: {}\n Charging mode temp: {}\n"
              " m_configInternal.chargingMode: {}\n chargingCurrentTemp: {}\n m_status.authorized: {}\n"
              " m_status.authorizedBy: {}\n m_configInternal.chargingCurrentMaxCustom: {}\n m_chargingStarted: {}",
              sent, enable, static_cast<uint32_t>(phaseMode),
              static_cast<uint32_t>(m_configInternal.chargingMode.get()), current, m_status.authorized.get(),
              hardware::evse::toString(m_status.authorizedBy.get()), custom, m_chargingStarted);

    return evseproto::buildMainControlRequest(protocol, evseId(), enable, static_cast<uint8_t>(sent & 0x7F),
                                              defaultOnePhase, static_cast<uint8_t>(defaultCurrent & 0x7F));
}

stl::ErrorE EVSE::EVSEDevice::authorize(stl::String const& token, EVSEAuthorizedByE source)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    LOG_INFO("[EVSE] EVSE {} authorizing using token", evseId());
    if (token.empty()) {
        return stl::ErrorE::InvalidArgument;
    }
    if (!readyToChargeInternal()) {
        LOG_WARN("[EVSE] EVSE {} not ready to charge!", evseId());
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    if (!isEnabled()) {
        LOG_WARN("[EVSE] EVSE {} deactivated - refusing token authorize", evseId());
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    if (source == EVSEAuthorizedByE::NotCharging) {
        LOG_WARN("[EVSE] EVSE {} not authorized by NotCharging!", evseId());
        return stl::ErrorE::InvalidArgument;
    }
    m_status.authorized.set(true);
    m_status.authorizedBy.set(source);
    m_status.token.set(token);
    // A card of the station's list authorizes with its UID as the token: its counters take the
    // session's energy.
    rfid::RFIDCardData card;
    if (source == EVSEAuthorizedByE::RFID && QELTDatabase::instance().getRFIDCardByUID(token, card) == stl::ErrorE::Ok &&
        card.uid.get() == token) {
        m_status.authCardId.set(card.internal_id.get());
        m_authCard = std::make_shared<rfid::RFIDCardData>(card);
        m_authCard->last_session_energy.set(0);
    } else {
        m_authCard.reset();
    }
    LOG_INFO("[EVSE] EVSE {} authorized.", evseId());
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::authorize(rfid::RFIDCardData const* card)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    LOG_INFO("[EVSE] EVSE authorizing..");
    if (card == nullptr) {
        return stl::ErrorE::InvalidArgument;
    }
    if (!readyToChargeInternal()) {
        LOG_WARN("[EVSE] EVSE not ready to charge!");
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    if (!isEnabled()) {
        LOG_WARN("[EVSE] EVSE deactivated - refusing RFID authorize");
        return stl::ErrorE::DeviceNotReadyForOperation;
    }
    m_status.authCardId.set(card->internal_id.get());
    m_status.authorized.set(true);
    m_status.authorizedBy.set(EVSEAuthorizedByE::RFID);
    m_authCard = std::make_shared<rfid::RFIDCardData>(*card);
    if (m_authCard->last_session_energy.get() != 0) {
        m_authCard->last_session_energy.set(0);
    }
    LOG_INFO("[EVSE] EVSE authorized.");
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::deauthorize()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (m_status.authorizedBy.get() == EVSEAuthorizedByE::NotCharging) {
        LOG_WARN("Cannot deauthorize. EVSE {} not authorized!", evseId());
        return stl::ErrorE::OperationNotInProgress;
    }
    _clearAuthorization();
    LOG_INFO("EVSE {} deauthorized using general deauthorization", evseId());
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::deauthorize(rfid::RFIDCardData const* /*card*/)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (m_status.authorizedBy.get() == EVSEAuthorizedByE::NotCharging) {
        LOG_WARN("EVSE {} not authorized!", evseId());
        return stl::ErrorE::OperationNotInProgress;
    }
    _clearAuthorization();
    LOG_INFO("EVSE {} deauthorized using RFID", evseId());
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::deauthorize(stl::String const& token)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (token.empty()) {
        return stl::ErrorE::InvalidArgument;
    }
    if (!(token == m_status.token.get())) {
        return stl::ErrorE::ValueDoesNotMatch;
    }
    _clearAuthorization();
    LOG_INFO("EVSE {} deauthorized using token", evseId());
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::pause(stl::String const& token)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (token.empty()) {
        return stl::ErrorE::InvalidArgument;
    }
    if (!(token == m_status.token.get())) {
        return stl::ErrorE::ValueDoesNotMatch;
    }
    if (!m_chargingStarted) {
        LOG_WARN("EVSE {} not charging, cannot pause", evseId());
        return stl::ErrorE::OperationNotInProgress;
    }
    if (m_paused) {
        LOG_WARN("EVSE {} already paused", evseId());
        return stl::ErrorE::InvalidState;
    }
    m_paused = true;
    LOG_INFO("EVSE {} charging paused", evseId());
    return stl::ErrorE::Ok;
}

stl::ErrorE EVSE::EVSEDevice::resume(stl::String const& token)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (token.empty()) {
        return stl::ErrorE::InvalidArgument;
    }
    if (!(token == m_status.token.get())) {
        return stl::ErrorE::ValueDoesNotMatch;
    }
    if (!m_paused) {
        LOG_WARN("EVSE {} not paused, cannot resume", evseId());
        return stl::ErrorE::InvalidState;
    }
    m_paused = false;
    LOG_INFO("EVSE {} charging resumed", evseId());
    return stl::ErrorE::Ok;
}

std::shared_ptr<rfid::RFIDCardData const> EVSE::EVSEDevice::authorizingCard()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    if (!m_authCard) {
        return nullptr;
    }
    return std::make_shared<rfid::RFIDCardData const>(*m_authCard);
}

EVSEInternalGet EVSE::EVSEDevice::evseInternalGet()
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    EVSEInternalGet out;
    out.supportedModes = m_supportedModes.get();
    out.supportedModesChanged = m_supportedModes.isChanged();
    out.config = m_configInternal;
    return out;
}

stl::ErrorE EVSE::EVSEDevice::evseInternalSet(EVSEInternalSet const& set)
{
    stl::LockGuard<stl::Mutex> guard(m_lock);
    m_configInternal = set;
    m_configDirty = true;
    _updateRequestedPower();
    return stl::ErrorE::Ok;
}

} // namespace qelt
