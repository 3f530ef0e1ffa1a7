#include "qelt/current_limiter/current_limit_manager.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "log/logger.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limiter_boost.h"
#include "qelt/current_limiter/current_limiter_cooperation.h"
#include "qelt/current_limiter/current_limiter_eco.h"
#include "qelt/current_limiter/current_limiter_normal.h"
#include "qelt/qelt_energymeter_events.h"

namespace qelt {

namespace {

constexpr float kRedistributeStepV = 1.0f;  // voltage moves up to this leave the distribution alone [V]
constexpr float kMinPlausibleV = 100.0f;    // grid readings at or below are not taken [V]
constexpr float kMaxPlausibleV = 400.0f;    // grid readings at or above are not taken [V]

bool followsGrid(device::ChargingStrategyE strategy)
{
    return strategy == device::ChargingStrategyE::Normal || strategy == device::ChargingStrategyE::Eco;
}

bool isStrategy(device::ChargingStrategyE strategy)
{
    switch (strategy) {
    case device::ChargingStrategyE::Normal:
    case device::ChargingStrategyE::Eco:
    case device::ChargingStrategyE::Boost:
    case device::ChargingStrategyE::Cooperation:
        return true;
    default:
        return false;
    }
}

uint32_t clampedPhases(uint64_t phases)
{
    return static_cast<uint32_t>(phases == 0 ? 1 : std::min<uint64_t>(phases, 3));
}

} // namespace

CurrentLimitManager& CurrentLimitManager::instance()
{
    static CurrentLimitManager manager;
    return manager;
}

CurrentLimitManager::CurrentLimitManager()
{
    // Until the station settings give the breakers nothing may charge.
    m_privateVars.m_mainCBIMax = 0.0f;
    m_privateVars.m_chrgCBIMax = 0.0f;
    stl::LockGuard<stl::Mutex> lock(m_lock);
    _recomputePhaseVoltages();
    _setStrategy(device::ChargingStrategyE::Boost);
}

CurrentLimitManager::~CurrentLimitManager()
{
    stopEventThread();
}

void CurrentLimitManager::_update()
{
    if (m_limiter) {
        m_limiter->_eventUpdate();
    }
    _printInfo();
}

void CurrentLimitManager::eventUpdate()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_limiter) {
        m_limiter->_eventUpdate();
    }
}

// --- Strategy ----------------------------------------------------------------------------------

device::ChargingStrategyE CurrentLimitManager::getStrategy()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_userStrategy;
}

device::ChargingStrategyE CurrentLimitManager::getActiveStrategy()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_limiter ? m_limiter->getStrategy() : device::ChargingStrategyE::Unknown;
}

void CurrentLimitManager::_setStrategy(device::ChargingStrategyE strategy)
{
    LOG_INFO("[CurrentLimiter] Setting strategy to: {}", device::chargingStrategyToString(strategy));
    if (m_limiter && m_limiter->getStrategy() == strategy) {
        LOG_DEBUG("[CurrentLimiter] Strategy already set to: {}", device::chargingStrategyToString(strategy));
        return;
    }
    if (m_limiter) {
        m_limiter->_reset();
        m_sharedVars.m_availableCurrent = 0.0f;
        m_sharedVars.m_gridHeadroom = 0.0f;
    }
    stl::UniquePtr<CurrentLimiterCommon> next;
    switch (strategy) {
    case device::ChargingStrategyE::Normal:
        next.reset(new CurrentLimiterNormal(m_privateVars, m_sharedVars));
        break;
    case device::ChargingStrategyE::Eco:
        next.reset(new CurrentLimiterEco(m_privateVars, m_sharedVars));
        break;
    case device::ChargingStrategyE::Boost:
        next.reset(new CurrentLimiterBoost(m_privateVars, m_sharedVars));
        break;
    case device::ChargingStrategyE::Cooperation:
        next.reset(new CurrentLimiterCooperation(m_privateVars, m_sharedVars, m_groupLimit));
        break;
    default:
        LOG_WARN("[CurrentLimiter] Unknown strategy: {}", static_cast<uint32_t>(strategy));
        return;
    }
    next->_reset();
    m_limiter = std::move(next);
    LOG_INFO("[CurrentLimiter] Mode set to: {}", device::chargingStrategyToString(strategy));
}

stl::ErrorE CurrentLimitManager::setStrategy(device::ChargingStrategyE strategy)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (!isStrategy(strategy)) {
        LOG_WARN("[CurrentLimiter] Unknown strategy: {}", static_cast<uint32_t>(strategy));
        return stl::ErrorE::InvalidArgument;
    }
    if (m_cooperationMode) {
        m_savedStrategy = strategy;
        LOG_INFO("[CurrentLimiter] Strategy change to {} saved (cooperation mode active)",
                 device::chargingStrategyToString(strategy));
        return stl::ErrorE::Ok;
    }
    m_userStrategy = strategy;
    device::ChargingStrategyE run = strategy;
    if (!m_gridMeterPresent) {
        if (strategy != device::ChargingStrategyE::Boost) {
            LOG_WARN("[CurrentLimiter] No energy meter configured; forcing Boost strategy instead of {}",
                     device::chargingStrategyToString(strategy));
        }
        run = device::ChargingStrategyE::Boost;
    }
    _setStrategy(run);
    _update();
    return stl::ErrorE::Ok;
}

void CurrentLimitManager::handleEnergymeterENetMonitorEvent(bool gridMeterPresent)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_gridMeterPresent = gridMeterPresent;
    if (!gridMeterPresent && m_sharedVars.m_gridMeterPause) {
        // No grid meter any more whose return the pause could wait for.
        LOG_INFO("[CurrentLimiter] Grid meter removed; ending the pause for its connection loss");
        m_sharedVars.m_gridMeterPause = false;
    }
    device::ChargingStrategyE run = m_userStrategy;
    if (!gridMeterPresent) {
        if (m_userStrategy != device::ChargingStrategyE::Boost) {
            LOG_WARN("[CurrentLimiter] Energy meter unavailable; running Boost strategy (saved preference: {})",
                     device::chargingStrategyToString(m_userStrategy));
        }
        run = device::ChargingStrategyE::Boost;
    }
    _setStrategy(run);
    if (m_limiter) {
        m_limiter->_eventUpdate();
    }
}

void CurrentLimitManager::setCooperationMode(bool enabled)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (enabled == m_cooperationMode) {
        return;
    }
    m_cooperationMode = enabled;
    if (enabled) {
        LOG_INFO("[CurrentLimiter] Cooperation mode enabled - switching to Cooperation strategy");
        m_savedStrategy = m_userStrategy;
        _setStrategy(device::ChargingStrategyE::Cooperation);
    } else {
        LOG_INFO("[CurrentLimiter] Cooperation mode disabled - restoring strategy to: {}",
                 device::chargingStrategyToString(m_savedStrategy));
        _setStrategy(m_savedStrategy);
        m_groupLimit.reset();
    }
    _update();
}

stl::ErrorE CurrentLimitManager::setExternalGroupLimit(float currentA)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    stl::ErrorE const result = _acceptCurrent("External group limit", currentA);
    if (result != stl::ErrorE::Ok) {
        return result;
    }
    m_groupLimit = currentA;
    LOG_INFO("[CurrentLimiter] External group limit set to: {}A", currentA);
    _update();
    return stl::ErrorE::Ok;
}

// --- Limit inputs ------------------------------------------------------------------------------

stl::ErrorE CurrentLimitManager::_acceptCurrent(char const* what, float& currentA)
{
    if (!std::isfinite(currentA) || currentA < 0.0f) {
        LOG_WARN("[CurrentLimiter] {} of {}A refused", what, currentA);
        return stl::ErrorE::InvalidArgument;
    }
    if (currentA > kNoCurrentLimitA) {
        LOG_WARN("[CurrentLimiter] {} of {}A out of range; clamping to {}A (no limit)", what, currentA,
                 kNoCurrentLimitA);
        currentA = kNoCurrentLimitA;
    }
    return stl::ErrorE::Ok;
}

stl::ErrorE CurrentLimitManager::setMainBreakerCurrent(float currentA)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    stl::ErrorE const result = _acceptCurrent("Main circuit breaker", currentA);
    if (result == stl::ErrorE::Ok) {
        m_privateVars.m_mainCBIMax = currentA;
        _update();
    }
    return result;
}

stl::ErrorE CurrentLimitManager::setChargerBreakerCurrent(float currentA)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    stl::ErrorE const result = _acceptCurrent("Charger circuit breaker", currentA);
    if (result == stl::ErrorE::Ok) {
        m_privateVars.m_chrgCBIMax = currentA;
        _update();
    }
    return result;
}

stl::ErrorE CurrentLimitManager::setOcppCurrentLimit(float currentA)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    stl::ErrorE const result = _acceptCurrent("OCPP current limit", currentA);
    if (result == stl::ErrorE::Ok) {
        m_privateVars.m_ocppILimit = currentA;
        _update();
    }
    return result;
}

stl::ErrorE CurrentLimitManager::setUserPowerLimit(float powerW)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (!std::isfinite(powerW)) {
        LOG_WARN("[CurrentLimiter] User power limit of {}W refused", powerW);
        return stl::ErrorE::InvalidArgument;
    }
    m_userPowerLimitW = powerW;
    _recomputePhaseVoltages();
    _update();
    return stl::ErrorE::Ok;
}

stl::ErrorE CurrentLimitManager::setExternalPowerLimit(float powerW, bool set)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (!std::isfinite(powerW) || powerW < 0.0f) {
        LOG_WARN("[CurrentLimiter] External power limit of {}W refused", powerW);
        return stl::ErrorE::InvalidArgument;
    }
    m_externalPowerLimitW = powerW;
    m_externalLimitSet = set;
    _recomputePhaseVoltages();
    _update();
    return stl::ErrorE::Ok;
}

stl::ErrorE CurrentLimitManager::setStationExternalPowerLimit(float powerW, bool set)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (!std::isfinite(powerW) || powerW < 0.0f) {
        LOG_WARN("[CurrentLimiter] Station external power limit of {}W refused", powerW);
        return stl::ErrorE::InvalidArgument;
    }
    m_stationExternalPowerLimitW = powerW;
    m_stationExternalLimitSet = set;
    _recomputePhaseVoltages();
    _update();
    return stl::ErrorE::Ok;
}

stl::Optional<float> CurrentLimitManager::_externalPowerLimitW() const
{
    if (m_externalLimitSet && m_stationExternalLimitSet) {
        return stl::Optional<float>(std::min(m_externalPowerLimitW, m_stationExternalPowerLimitW));
    }
    if (m_externalLimitSet) {
        return stl::Optional<float>(m_externalPowerLimitW);
    }
    if (m_stationExternalLimitSet) {
        return stl::Optional<float>(m_stationExternalPowerLimitW);
    }
    return stl::Optional<float>();
}

stl::ErrorE CurrentLimitManager::setNominalVoltage(float voltageV)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (!(voltageV >= kMinPlausibleV && voltageV <= kMaxPlausibleV)) {
        LOG_WARN("[CurrentLimiter] Nominal voltage of {}V refused", voltageV);
        return stl::ErrorE::InvalidArgument;
    }
    m_nominalVoltage = voltageV;
    _recomputePhaseVoltages();
    _update();
    return stl::ErrorE::Ok;
}

void CurrentLimitManager::setPhaseCount(uint64_t phaseCount)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (phaseCount == 0) {
        LOG_WARN("[CurrentLimiter] setPhaseCount(0) refused; using 1 to avoid zero available power");
        phaseCount = 1;
    } else if (phaseCount > 3) {
        LOG_WARN("[CurrentLimiter] setPhaseCount({}) out of range; clamping to 3", phaseCount);
        phaseCount = 3;
    }
    m_privateVars.m_phaseCount = phaseCount;
    // The mean voltage and the limits given in watts depend on the phases in use.
    _recomputePhaseVoltages();
    _update();
}

void CurrentLimitManager::setConnectorMaxPowerW(uint32_t powerW)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_connectorMaxPowerW = powerW;
    m_privateVars.m_connectorILimit =
        powerW != 0 ? _powerModel().powerToCurrent(static_cast<float>(powerW)) : kNoCurrentLimitA;
    _update();
}

void CurrentLimitManager::setChargingPointVoltage(float voltageV)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_chargingPointVoltage = {{voltageV, voltageV, voltageV}};
    float const before = m_privateVars.m_voltage;
    _recomputePhaseVoltages();
    if (std::fabs(m_privateVars.m_voltage - before) > kRedistributeStepV && m_limiter) {
        m_limiter->_eventUpdate();
    }
}

std::array<float, 3> CurrentLimitManager::getChargingPointVoltages()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_chargingPointVoltage;
}

cp::PowerModel CurrentLimitManager::powerModel()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _powerModel();
}

// --- Reports -----------------------------------------------------------------------------------

float CurrentLimitManager::getAvailableCurrent()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_sharedVars.m_availableCurrent;
}

float CurrentLimitManager::getGridHeadroom()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_sharedVars.m_gridHeadroom;
}

float CurrentLimitManager::getMaxAllowedCurrent()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_limiter ? m_limiter->getMaxAllowedCurrent() : 0.0f;
}

float CurrentLimitManager::getSmallestCurrentLimit()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return std::min({m_privateVars.m_mainCBIMax, m_privateVars.m_chrgCBIMax, m_privateVars.m_userILimit,
                     m_privateVars.m_externILimit, m_privateVars.m_ocppILimit});
}

float CurrentLimitManager::getNominalVoltage()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_nominalVoltage;
}

float CurrentLimitManager::getMaxChargingPowerLimit(uint32_t capW)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    float const breakerA = std::min(m_privateVars.m_mainCBIMax, m_privateVars.m_chrgCBIMax);
    float const powerW = breakerA * m_nominalVoltage * static_cast<float>(clampedPhases(m_privateVars.m_phaseCount));
    return capW != 0 ? std::min(powerW, static_cast<float>(capW)) : powerW;
}

float CurrentLimitManager::getLimitedPowerW()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    float const currentA = std::min({m_privateVars.m_mainCBIMax, m_privateVars.m_chrgCBIMax, m_privateVars.m_userILimit,
                                     m_privateVars.m_externILimit, m_privateVars.m_connectorILimit});
    return currentA * _powerModel().effectiveVoltageSum();
}

stl::Optional<float> CurrentLimitManager::getExternalPowerLimitW()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return _externalPowerLimitW();
}

// --- Consumers ---------------------------------------------------------------------------------

void CurrentLimitManager::registerConsumer(CurrentConsumerBase& consumer)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_sharedVars.m_consumers.insert(&consumer);
    _update();
}

void CurrentLimitManager::unregisterConsumer(CurrentConsumerBase& consumer)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    consumer.setAvailablePower(0.0f);
    if (m_sharedVars.m_consumers.erase(&consumer) == 0) {
        return;
    }
    _update();
}

bool CurrentLimitManager::consumerRegistered(CurrentConsumerBase& consumer)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_sharedVars.m_consumers.count(&consumer) != 0;
}

// --- Grid meter --------------------------------------------------------------------------------

void CurrentLimitManager::handleEnergymeterStatusUpdateEvent(EnergymeterGet const& snapshot)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_infoCountdown.check();
    bool const dueByExpiry = m_infoCountdown.isExpired();
    if (!m_infoCountdown.isRunning() || dueByExpiry) {
        _printInfo();
        m_infoCountdown.reset();
    }

    auto const& lines = snapshot.status.measurement.get().lines;
    uint32_t const phases = clampedPhases(m_privateVars.m_phaseCount);
    for (uint32_t phase = 0; phase < phases; ++phase) {
        float const voltage = lines[phase].voltage;
        if (voltage > kMinPlausibleV && voltage < kMaxPlausibleV) {
            m_gridPhaseVoltages[phase] = voltage;
        }
    }
    _recomputePhaseVoltages();

    // The loss of the grid meter is remembered whatever the strategy, so Boost and Cooperation find it
    // when they take over during the loss.
    bool const online = snapshot.status.connectionState.get() == stl::driver::energymeter::ConnectionStateE::Online;
    bool const lost = !online && snapshot.pause_charging_on_connection_loss.get();
    bool const grid = m_limiter && followsGrid(m_limiter->getStrategy());
    if (lost && !m_sharedVars.m_gridMeterPause) {
        if (!grid) {
            LOG_WARN("[CurrentLimiter] Energy meter offline, pausing charging (pauseChargingOnConnectionLoss=true)");
        }
        m_sharedVars.m_gridMeterPause = true;
    } else if (!lost && m_sharedVars.m_gridMeterPause) {
        if (!grid) {
            LOG_INFO("[CurrentLimiter] Energy meter back online, resuming charging");
        }
        m_sharedVars.m_gridMeterPause = false;
    }

    if (!m_limiter) {
        return;
    }
    if (grid) {
        static_cast<CurrentLimiterManaged&>(*m_limiter).handleEnergymeterStatusUpdateEvent(snapshot);
        return;
    }
    // Boost and Cooperation offer nothing while the pause holds.
    m_limiter->_eventUpdate();
}

bool CurrentLimitManager::gridMeterEventFilter(stl::event::EventBase& event)
{
    if (event.eventId() == EnergymeterENetEvent::kEventId) {
        return true;
    }
    if (event.eventId() != EnergymeterStatusEvent::kEventId) {
        return false;
    }
    auto const* status = dynamic_cast<EnergymeterStatusEvent const*>(&event);
    if (status == nullptr) {
        return false;
    }
    EnergymeterGet const& snapshot = status->snapshot();
    return snapshot.usage.get() == stl::driver::energymeter::UsageE::EnetMonitor && snapshot.enable.get();
}

stl::ErrorE CurrentLimitManager::setEventReceiver(stl::UniquePtr<stl::event::EventReceiver> receiver)
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_running.load(std::memory_order_acquire)) {
        LOG_WARN("[CurrentLimiter] Event receiver not replaced: the event thread is running");
        return stl::ErrorE::InvalidState;
    }
    m_receiver = std::move(receiver);
    if (m_receiver) {
        m_receiver->setArrivalWakeup(&m_eventWakeup);
    }
    return stl::ErrorE::Ok;
}

bool CurrentLimitManager::processEvents()
{
    if (!m_receiver) {
        return false;
    }
    bool taken = false;
    while (auto event = m_receiver->receive()) {
        taken = true;
        stl::event::EventBase const& base = *event.value();
        if (base.eventId() == EnergymeterStatusEvent::kEventId) {
            auto const* status = dynamic_cast<EnergymeterStatusEvent const*>(&base);
            if (status != nullptr) {
                EnergymeterGet const snapshot = status->snapshot();
                handleEnergymeterStatusUpdateEvent(snapshot);
            }
        } else if (base.eventId() == EnergymeterENetEvent::kEventId) {
            auto const* enet = dynamic_cast<EnergymeterENetEvent const*>(&base);
            if (enet != nullptr) {
                handleEnergymeterENetMonitorEvent(enet->gridMeterPresent());
            }
        }
    }
    return taken;
}

void CurrentLimitManager::startEventThread()
{
    bool expected = false;
    if (!m_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return;
    }
    m_eventThread = stl::Thread([this] { eventThreadFunc(); });
    LOG_INFO("[CurrentLimiter] Event processing thread started");
}

void CurrentLimitManager::stopEventThread()
{
    m_running.store(false, std::memory_order_release);
    m_eventWakeup.notify();
    m_eventThread.join();
}

void CurrentLimitManager::eventThreadFunc()
{
    while (m_running.load(std::memory_order_acquire)) {
        bool taken = false;
        try {
            taken = processEvents();
        } catch (std::exception const& error) {
            LOG_ERROR("[CurrentLimiter] Meter event failed: {}", error.what());
        }
        if (!taken) {
            // Nothing queued: sleep until the receiver queues an event or the stop. An event that
            // came after the look above has already notified, so the wait returns at once.
            m_eventWakeup.wait();
        }
    }
}

// --- Internals ---------------------------------------------------------------------------------

cp::PowerModel CurrentLimitManager::_powerModel() const
{
    cp::PowerModel model;
    model.phaseVoltages = m_privateVars.m_phaseVoltages;
    model.nominalVoltage = m_nominalVoltage;
    model.phaseCount = clampedPhases(m_privateVars.m_phaseCount);
    return model;
}

void CurrentLimitManager::_recomputePhaseVoltages()
{
    for (std::size_t phase = 0; phase < 3; ++phase) {
        float voltage = m_nominalVoltage;
        if (m_gridPhaseVoltages[phase] > 0.0f) {
            voltage = m_gridPhaseVoltages[phase];
        } else if (m_chargingPointVoltage[phase] > 0.0f) {
            voltage = m_chargingPointVoltage[phase];
        }
        m_privateVars.m_phaseVoltages[phase] = voltage;
    }
    uint32_t const phases = clampedPhases(m_privateVars.m_phaseCount);
    float sum = 0.0f;
    for (uint32_t phase = 0; phase < phases; ++phase) {
        sum += m_privateVars.m_phaseVoltages[phase];
    }
    m_privateVars.m_voltage = sum / static_cast<float>(phases);

    cp::PowerModel const model = _powerModel();
    m_privateVars.m_userILimit = m_userPowerLimitW > 0.0f ? model.powerToCurrent(m_userPowerLimitW) : kNoCurrentLimitA;
    stl::Optional<float> const externalW = _externalPowerLimitW();
    m_privateVars.m_externILimit = externalW.hasValue() ? model.powerToCurrent(*externalW) : kNoCurrentLimitA;
    m_privateVars.m_connectorILimit =
        m_connectorMaxPowerW != 0 ? model.powerToCurrent(static_cast<float>(m_connectorMaxPowerW)) : kNoCurrentLimitA;
}

void CurrentLimitManager::_printInfo()
{
    float const available = m_sharedVars.m_availableCurrent;
    float const voltage = m_privateVars.m_voltage;
    LOG_DEBUG("[CurrentLimiter]\n    User strategy: {}\n    Current strategy: {}\n    MainCB: {}\n    ChrgCB: {}\n"
              "    PhaseCount: {}\n    NominalVoltage: {}\n    MainCBBuffer (relevant non Boost modes only): {}\n"
              "    UserLimit: {}\n    ExternLimit: {}\n    AvailableCurrent: {}\n    AvailablePower: {}\n"
              "    Consumers: {}",
              device::chargingStrategyToString(m_userStrategy),
              device::chargingStrategyToString(m_limiter ? m_limiter->getStrategy() : device::ChargingStrategyE::Unknown),
              m_privateVars.m_mainCBIMax, m_privateVars.m_chrgCBIMax, m_privateVars.m_phaseCount, voltage,
              m_sharedVars.m_gridHeadroom, m_privateVars.m_userILimit, m_privateVars.m_externILimit, available,
              available * voltage * static_cast<float>(m_privateVars.m_phaseCount), m_sharedVars.m_consumers.size());
}

} // namespace qelt
