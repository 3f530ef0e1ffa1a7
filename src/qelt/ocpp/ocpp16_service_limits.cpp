// The OCPP 1.6 service's authorization windows with their websocket countdowns, the periodic
// meter values of open transactions and the central system's smart-charging limits.

#include <cmath>
#include <cstdio>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/registered_cp.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/current_limiter/current_limiter_common.h"
#include "qelt/incident/incident_reporter.h"
#include "qelt/ocpp/ocpp16_service_impl.h"
#include "qelt/ocpp/ocpp_session_register.h"
#include "qelt/qelt_energymeter_manager.h"
#include "qelt/rfid/rfid_events.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/mask.h"
#include "stl/time.h"

namespace qelt {

using namespace ocpp::types::ocpp16;
using cp::common::AuthorizedByE;
using cp::common::ConnectionStateE;
using cp::common::VehicleStateE;

namespace {

constexpr int64_t kLimitCheckMs = 3000;  // smart-charging setpoints are read this often
constexpr float kLimitStepA = 0.05f;      // smaller changes are not handed to current limiting
constexpr int64_t kLongWindowSec = 3600;  // window while the charging point cannot see a vehicle

int64_t nowMs() { return stl::time::getUpTime().value(); }

std::string sixDecimals(float value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%f", static_cast<double>(value));
    return text;
}

// Sets the charging point's own cap under the core's main lock, so its consumer cannot go away
// meanwhile (main lock before current limiting's locks).
void setConsumerCap(cp::InternalId id, float capA)
{
    cp::GeneralCPManager& core = cp::GeneralCPManager::instance();
    cp::GeneralCPManager::MainLock lock(core);
    cp::RegisteredCP* record = core.findCPNoLock(id);
    if (record != nullptr && record->consumer != nullptr) {
        record->consumer->setMaxCurrent(capA);
    }
}

} // namespace

void Ocpp16Service::Ocpp16ServiceImpl::checkAuthorizationTimeouts()
{
    uint32_t const timeout = connectionTimeoutSec();
    int64_t const now = nowMs();
    std::map<uint32_t, std::pair<std::string, int64_t>> collected; // idTag, age [s]
    {
        std::lock_guard<std::mutex> lock(m_pendingAuthLock);
        for (auto const& [connector, entry] : m_pendingAuth) {
            if (!entry.idTag.empty()) {
                collected[connector] = {entry.idTag, (now - entry.since) / 1000};
            }
        }
    }
    for (auto const& [connector, pending] : collected) {
        std::string const& idTag = pending.first;
        int64_t const age = pending.second;
        ConnectorView const view = buildConnectorView(connector);
        if (!view.pendingAuthorization || view.charging || view.openTransaction ||
            view.vehicle == VehicleStateE::Connected || view.vehicle == VehicleStateE::WantsToCharge ||
            view.vehicle == VehicleStateE::NeedsToVentilate) {
            continue;
        }
        bool const shortWindow = view.hasStatus && view.connection == ConnectionStateE::Online &&
            view.vehicle == VehicleStateE::NotConnected;
        bool const expired = shortWindow ? age >= static_cast<int64_t>(timeout) : age >= kLongWindowSec;
        if (!expired) {
            continue;
        }
        LOG_WARN("OCPP 1.6: Authorization timeout on connector {} after {}s — deauthorizing that connector",
                 connector, age);
        // The incident names no idTag: incidents leave the station.
        incident::reportToProcess("ocpp_auth_timeout", "ocpp_auth_timeout",
                                  "WARNING: OCPP authorization window expired after " + std::to_string(age) +
                                      "s waiting for the cable to be plugged in on connector " +
                                      std::to_string(connector));
        stl::ErrorE const result = cp::GeneralCPManager::instance().deauthorizeByConnectorId(
            connector, AuthorizedByE::OCPP, AuthorizedByE::Unknown);
        {
            std::lock_guard<std::mutex> lock(m_pendingAuthLock);
            auto const it = m_pendingAuth.find(connector);
            if (it != m_pendingAuth.end() && it->second.idTag == idTag) {
                m_pendingAuth.erase(it);
            }
        }
        if (m_chargePoint) {
            publishConnectorStatus(connector, mapCPStatusToOCPP(connector), false);
        }
        if (result == stl::ErrorE::Ok) {
            ws::QELTWebsocketService::instance().emit(stl::makeUnique<rfid::RFIDCardRejectedEvent>(
                stl::String(idTag.c_str(), idTag.size()), stl::String("timeout"), cpsOf(connector)));
        } else {
            LOG_INFO("OCPP 1.6: Connector {} is authorized by a non-OCPP source — released the OCPP window only, "
                     "session untouched",
                     connector);
        }
    }
}

void Ocpp16Service::Ocpp16ServiceImpl::publishAuthCountdowns()
{
    int64_t const timeout = connectionTimeoutSec();
    int64_t const now = nowMs();
    int64_t const utcMs = stl::time::getUTCTimestamp().value();
    std::map<uint32_t, int64_t> deadlines; // connector -> [UTC ms]
    {
        std::lock_guard<std::mutex> lock(m_pendingAuthLock);
        for (auto const& [connector, entry] : m_pendingAuth) {
            if (entry.idTag.empty() || m_vehiclePresent[connector] || m_transactions.count(connector) != 0) {
                continue;
            }
            int64_t const remaining = timeout - (now - entry.since) / 1000;
            if (remaining >= 1) {
                deadlines[connector] = utcMs + remaining * 1000;
            }
        }
    }
    ws::QELTWebsocketService::instance().setAuthCountdowns(std::move(deadlines));
}

bool Ocpp16Service::Ocpp16ServiceImpl::buildMeterValue(cp::InternalId id, ReadingContext context,
                                                       std::vector<MeterValue>& out)
{
    stl::driver::energymeter::Measurement measurement;
    bool const fromMeter = EnergymeterManager::instance().getMeterReadingForCP(id, measurement);
    cp::general::GeneralStatus status;
    if (cp::GeneralCPManager::instance().userGetStatus(id, status) != stl::ErrorE::Ok) {
        return false;
    }
    float voltages[3] = {status.voltage_l1.get(), status.voltage_l2.get(), status.voltage_l3.get()};
    float currents[3] = {status.current_l1.get(), status.current_l2.get(), status.current_l3.get()};
    float power = status.active_power.get();
    float energy = status.overall_energy.get();
    if (fromMeter) {
        for (int i = 0; i < 3; ++i) {
            voltages[i] = measurement.lines[i].voltage;
            currents[i] = measurement.lines[i].current;
        }
        power = measurement.totalPower;
        energy = measurement.totalEnergy;
    }
    // The transaction's register follows its session's source, as the history row does.
    (void)ocppSessionRegisterWh(id, OcppSessionReadingE::Latest, energy);
    MeterValue value;
    value.timestamp = ocpp::types::DateTime::now();
    auto add = [&](std::string text, Measurand measurand, UnitOfMeasure unit, ocpp::types::Optional<Phase> phase) {
        SampledValue sample;
        sample.value = std::move(text);
        sample.context = context;
        sample.measurand = measurand;
        sample.unit = unit;
        sample.phase = phase;
        value.sampledValue.push_back(std::move(sample));
    };
    Phase const phases[3] = {Phase::L1, Phase::L2, Phase::L3};
    for (int i = 0; i < 3; ++i) {
        add(sixDecimals(voltages[i]), Measurand::Voltage, UnitOfMeasure::V, phases[i]);
    }
    for (int i = 0; i < 3; ++i) {
        add(sixDecimals(currents[i]), Measurand::CurrentImport, UnitOfMeasure::A, phases[i]);
    }
    add(sixDecimals(power), Measurand::PowerActiveImport, UnitOfMeasure::W, std::nullopt);
    add(std::to_string(std::lround(energy)), Measurand::EnergyActiveImportRegister, UnitOfMeasure::Wh, std::nullopt);
    out.push_back(std::move(value));
    return true;
}

void Ocpp16Service::Ocpp16ServiceImpl::sendPeriodicMeterValues()
{
    if (!m_chargePoint || m_transactions.empty()) {
        return;
    }
    int64_t const interval = m_config.ocppConfig().meterValueSampleInterval().count();
    int64_t const now = nowMs();
    if (interval <= 0 || (now - m_lastMeterValuesAt) / 1000 < interval) {
        return;
    }
    m_lastMeterValuesAt = now;
    for (auto const& [connector, transaction] : m_transactions) {
        (void)transaction;
        cp::InternalId id;
        if (connector == 0 || !cpForConnector(connector, id)) {
            continue;
        }
        std::vector<MeterValue> values;
        if (buildMeterValue(id, ReadingContext::SamplePeriodic, values)) {
            m_chargePoint->sendMeterValues(connector, values);
        }
    }
}

float Ocpp16Service::Ocpp16ServiceImpl::connectorCapA(uint32_t connectorId)
{
    std::lock_guard<std::mutex> lock(m_capLock);
    auto const it = m_connectorCapsA.find(connectorId);
    return it == m_connectorCapsA.end() ? -1.0f : it->second;
}

// The charge point's setpoint (ChargePointMaxProfile) is the station-wide cap of current limiting;
// a connector's own setpoint (its TxProfile or TxDefaultProfile) caps only that charging point.
void Ocpp16Service::Ocpp16ServiceImpl::applyOcppChargingLimit()
{
    int64_t const now = nowMs();
    if (!m_chargePoint || now - m_lastLimitCheckAt < kLimitCheckMs) {
        return;
    }
    m_lastLimitCheckAt = now;
    float stationLimit = -1.0f;
    std::map<uint32_t, float> connectorLimits;
    for (uint32_t connector = 1; connector <= numberOfConnectors(); ++connector) {
        ocpp::types::Optional<float> chargePointSetpoint;
        ocpp::types::Optional<float> connectorSetpoint;
        if (!m_chargePoint->getSetpoint(connector, chargePointSetpoint, connectorSetpoint, ChargingRateUnitType::A)) {
            continue;
        }
        if (chargePointSetpoint.has_value()) {
            float const value = std::max(*chargePointSetpoint, 0.0f);
            stationLimit = stationLimit < 0.0f ? value : std::min(stationLimit, value);
        }
        if (connectorSetpoint.has_value()) {
            connectorLimits[connector] = std::max(*connectorSetpoint, 0.0f);
        }
    }
    CurrentLimitManager& limiter = CurrentLimitManager::instance();
    float const applied = m_lastAppliedLimitA.load();
    if (stationLimit >= 0.0f) {
        if (applied < 0.0f || std::fabs(stationLimit - applied) > kLimitStepA) {
            LOG_INFO("OCPP 1.6: SmartCharging limit -> {} A (current-limiter cap)", stationLimit);
            limiter.setOcppCurrentLimit(stationLimit);
            LOG_INFO("OCPP 1.6: current limiting now allows {} A", limiter.getSmallestCurrentLimit());
            m_lastAppliedLimitA.store(stationLimit);
        }
    } else if (applied >= 0.0f) {
        LOG_INFO("OCPP 1.6: SmartCharging profile cleared -> removing current-limiter cap");
        limiter.setOcppCurrentLimit(kNoCurrentLimitA);
        m_lastAppliedLimitA.store(-1.0f);
    }

    std::map<uint32_t, float> caps;
    {
        std::lock_guard<std::mutex> lock(m_capLock);
        caps = m_connectorCapsA;
    }
    std::map<uint32_t, float> next = caps;
    for (auto const& [connector, limit] : connectorLimits) {
        auto const it = caps.find(connector);
        if (it != caps.end() && std::fabs(it->second - limit) <= kLimitStepA) {
            continue;
        }
        cp::InternalId id;
        if (!cpForConnector(connector, id)) {
            continue;
        }
        LOG_INFO("OCPP 1.6: SmartCharging limit of connector {} -> {} A (its charging point's cap)", connector, limit);
        setConsumerCap(id, limit);
        next[connector] = limit;
    }
    for (auto const& [connector, limit] : caps) {
        (void)limit;
        if (connectorLimits.count(connector) != 0) {
            continue;
        }
        LOG_INFO("OCPP 1.6: SmartCharging profile of connector {} cleared -> removing its cap", connector);
        cp::InternalId id;
        if (cpForConnector(connector, id)) {
            setConsumerCap(id, kNoCurrentLimitA);
        }
        next.erase(connector);
    }
    std::lock_guard<std::mutex> lock(m_capLock);
    m_connectorCapsA = std::move(next);
}

// A stopped service limits nothing: the caps it set are handed back.
void Ocpp16Service::Ocpp16ServiceImpl::releaseChargingLimits()
{
    if (m_lastAppliedLimitA.load() >= 0.0f) {
        LOG_INFO("OCPP 1.6: service stopping -> removing current-limiter cap");
        CurrentLimitManager::instance().setOcppCurrentLimit(kNoCurrentLimitA);
        m_lastAppliedLimitA.store(-1.0f);
    }
    std::map<uint32_t, float> caps;
    {
        std::lock_guard<std::mutex> lock(m_capLock);
        caps.swap(m_connectorCapsA);
    }
    for (auto const& [connector, limit] : caps) {
        (void)limit;
        cp::InternalId id;
        if (cpForConnector(connector, id)) {
            setConsumerCap(id, kNoCurrentLimitA);
        }
    }
    m_lastLimitCheckAt = INT64_MIN / 2;
}

} // namespace qelt
