// Operating state: end of a temporary deactivation, OCPP connection-loss policy, automatic
// authorization, and the pairing window.
#include <cstring>
#include <string>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/cp/general/general_status.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/ocpp/ocpp_service_manager.h"
#include "qelt/qelt_auth_timers_manager.h"
#include "qelt/qelt_device.h"
#include "qelt/ws/qelt_websocket_service.h"

namespace qelt {

namespace {
constexpr char kOcppPauseClaim[] = "ocpp_connection_loss";
// Refused codes after which a pairing window closes: six digits give 10^6 codes, so ten guesses
// have a one in 100000 chance.
constexpr uint32_t kMaxPairingFailures = 10;
} // namespace

void DeviceManager::checkTemporaryDeactivation()
{
    stl::LockGuard<stl::Mutex> serial(m_changeLock);
    int64_t reactivateAtSec = 0;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        if (!m_deviceConfig.deactivate.get() || !m_deviceConfig.deactivated_temporarily.get() ||
            m_deviceConfig.reactivation_timestamp.get() == 0) {
            return;
        }
        reactivateAtSec = m_deviceConfig.reactivation_timestamp.get();
    }
    // Compared in whole seconds: the end time comes from outside and its milliseconds may not fit
    // 64 bits. The deactivation ends at the first check at or after the end time.
    int64_t const nowMs = stl::time::getUTCTimestamp().value();
    int64_t const nowSec = nowMs / 1000 - (nowMs % 1000 < 0 ? 1 : 0);
    if (nowSec < reactivateAtSec) {
        return;
    }
    LOG_INFO("[DeviceManager] Temporary maintenance expired — reactivating device");
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        m_deviceConfig.deactivate.set(false);
        m_deviceConfig.deactivated_temporarily.set(false);
        m_deviceConfig.reactivation_timestamp.set(0);
        m_deviceStatus.status.set(device::StateE::Operational);
    }
    (void)configSave();
    _publishStatus();
    ws::QELTWebsocketService::instance().m_dirty.store(true);
}

void DeviceManager::releaseOcppOutagePauses(char const* reason)
{
    if (m_ocppOutagePausedCps.empty()) {
        return;
    }
    LOG_INFO("[DeviceManager] Releasing OCPP-outage pause on {} CP(s) ({})", m_ocppOutagePausedCps.size(), reason);
    cp::GeneralCPManager& chargingPoints = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : m_ocppOutagePausedCps) {
        chargingPoints.setEmergencyPause(id, false, stl::String(kOcppPauseClaim));
    }
    m_ocppOutagePausedCps.clear();
}

void DeviceManager::checkOcppConnectionLossDeauth()
{
    nlohmann::json const protocols = ConfigManager::instance().getSection("protocols");
    auto endOutage = [this](char const* reason) {
        releaseOcppOutagePauses(reason);
        m_ocppLossSinceMs = 0;
        m_ocppLossLatched = false;
    };
    if (!protocols.is_object() || !protocols.contains("ocpp")) {
        endOutage("ocpp config absent");
        return;
    }
    nlohmann::json const& ocpp = protocols.at("ocpp");
    bool const enabled = ocpp.is_object() && ocpp.contains("enabled") && ocpp.at("enabled").is_boolean() &&
                         ocpp.at("enabled").get<bool>();
    if (!enabled) {
        endOutage("ocpp disabled");
        return;
    }
    std::string version = "1.6";
    if (ocpp.contains("version") && ocpp.at("version").is_string()) {
        version = ocpp.at("version").get<std::string>();
    }
    protocol::ProtocolConnectionStatusE const status = OcppServiceManager::connectionStatus(stl::String(version.c_str()));
    int64_t const now = stl::time::getUTCTimestamp().value();

    if (status == protocol::ProtocolConnectionStatusE::Connected) {
        if (m_ocppLossSinceMs != 0) {
            LOG_INFO("[DeviceManager] OCPP reconnected after {} ms — clearing connection-loss-action latch",
                     now - m_ocppLossSinceMs);
        }
        endOutage("ocpp reconnected");
        return;
    }
    if (m_ocppLossSinceMs == 0) {
        m_ocppLossSinceMs = now;
    }
    uint32_t delaySec = 0;
    std::string action;
    {
        stl::LockGuard<stl::Mutex> lock(m_lock);
        delaySec = m_deviceConfig.ocpp_connection_loss_deauth_delay_sec.get();
        action = m_deviceConfig.ocpp_connection_loss_action.get().c_str();
    }
    int64_t const outageMs = now - m_ocppLossSinceMs;
    if (delaySec == 0 || m_ocppLossLatched || outageMs < static_cast<int64_t>(delaySec) * 1000) {
        return;
    }
    bool const pause = action != "deauthorize";
    LOG_WARN("[DeviceManager] OCPP disconnected for {} s (>= {} s threshold) — {} all CPs with OCPP auth/active session",
             outageMs / 1000, delaySec, pause ? "pausing" : "deauthorizing");
    cp::GeneralCPManager& chargingPoints = cp::GeneralCPManager::instance();
    for (cp::InternalId const& id : chargingPoints.getIds()) {
        cp::general::GeneralStatus cpStatus;
        if (chargingPoints.userGetStatus(id, cpStatus) != stl::ErrorE::Ok) {
            continue;
        }
        if (!(cpStatus.authorized.get() || cpStatus.auth_pending.get()) ||
            cpStatus.authorized_by.get() != cp::common::AuthorizedByE::OCPP) {
            continue;
        }
        if (pause) {
            chargingPoints.setEmergencyPause(id, true, stl::String(kOcppPauseClaim));
            m_ocppOutagePausedCps.push_back(id);
        } else {
            stl::ErrorE const result =
                chargingPoints.deauthorize(id, cp::common::AuthorizedByE::Remote, cp::common::AuthorizedByE::Unknown);
            if (result != stl::ErrorE::Ok) {
                LOG_WARN("[DeviceManager] Auto-deauth on CP {} failed: {}", id.value(), stlErrorToString(result));
            }
        }
    }
    m_ocppLossLatched = true;
}

bool DeviceManager::autoAuthorize() const
{
    // any enabled timer decides, under the timer list's own lock
    bool const timerEnabled = AuthTimerManager::enabled();
    if (timerEnabled) {
        return false;
    }
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_deviceConfig.auto_authorize.get();
}

// ---- pairing ----

void DeviceManager::pairingStart()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_pairingStatus = device::PairingStatusE::InProgress;
    m_pairingResponse = device::PairingResponseE::None;
    m_pairingFailures = 0;
    m_pairCodeGenerator.activate();
}

void DeviceManager::pairingStop()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    m_pairingStatus = device::PairingStatusE::NotInProgress;
    m_pairingResponse = device::PairingResponseE::None;
    m_pairCodeGenerator.deactivate();
}

stl::String DeviceManager::pairingCode() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_pairCodeGenerator.code();
}

stl::time::Sec DeviceManager::pairingRemaining() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    int64_t const elapsedMs = stl::time::Millis(stl::time::getUpTime() - m_pairCodeGenerator.windowStart()).value();
    if (m_pairCodeGenerator.windowRunning() && elapsedMs < PairCodeGenerator::kWindowMs) {
        return stl::time::Sec(stl::time::Millis(PairCodeGenerator::kWindowMs - elapsedMs));
    }
    return stl::time::Sec(0);
}

device::PairingStatusE DeviceManager::pairingStatus()
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    if (m_pairingStatus == device::PairingStatusE::InProgress && !m_pairCodeGenerator.active()) {
        m_pairingStatus = device::PairingStatusE::NotInProgress;
        if (m_pairingResponse != device::PairingResponseE::Success) {
            m_pairingResponse = device::PairingResponseE::Timeout;
        }
    }
    return m_pairingStatus;
}

device::PairingResponseE DeviceManager::lastPairingResponse() const
{
    stl::LockGuard<stl::Mutex> lock(m_lock);
    return m_pairingResponse;
}

device::PairingResponseE DeviceManager::tryPair(std::string const& code)
{
    LOG_DEBUG("[DeviceManager] Pairing attempt received");
    stl::LockGuard<stl::Mutex> lock(m_lock);
    device::PairingResponseE response = device::PairingResponseE::NotInProgress;
    if (!m_pairCodeGenerator.active()) {
        LOG_WARN("[DeviceManager] Pairing not active");
    } else if (code.size() != PairCodeGenerator::kCodeLength) {
        LOG_WARN("[DeviceManager] Invalid pair code length");
        response = device::PairingResponseE::InvalidCode;
    } else if (m_pairCodeGenerator.check(code.c_str())) {
        LOG_INFO("[DeviceManager] Pairing successful");
        m_pairingStatus = device::PairingStatusE::NotInProgress;
        response = device::PairingResponseE::Success;
    } else {
        LOG_WARN("[DeviceManager] Pairing code does not match");
        response = device::PairingResponseE::InvalidCode;
        if (++m_pairingFailures >= kMaxPairingFailures) {
            // guessing is cut short: the operator opens a new window with a new code
            LOG_WARN("[DeviceManager] Pairing window closed after {} wrong codes", m_pairingFailures);
            m_pairCodeGenerator.deactivate();
            m_pairingStatus = device::PairingStatusE::NotInProgress;
        }
    }
    m_pairingResponse = response;
    return response;
}

} // namespace qelt
