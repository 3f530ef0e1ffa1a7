// Charging sessions as the event handler drives them: opened by ChargingStarted (price snapshot,
// history row, metric spool), accounted on every ChargingUpdate (energy per charging strategy,
// session energy cap, live status, power series, metric samples, history row), and closed by
// ChargingStopped, ChargingEnded, VehicleDisconnected, the removal of the charging point or the
// station's stop (row finalised, metrics blob stored, spool removed).
//
// Everything here runs with the main lock held by the caller, except the two public entry points
// that take it themselves (finalizeAllActiveSessions, applySessionOverrides).

#include <atomic>
#include <string>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/metrics/metrics_blob.h"
#include "qelt/ocpp/ocpp_tariff_store.h"
#include "qelt/qelt_database.h"
#include "stl/time.h"
#include "stl/saturate.h"

namespace qelt {
namespace cp {

namespace {

int64_t nowUtcMs()
{
    return stl::time::getUTCTimestamp().value();
}

// A phase carrying more than this is in use [A].
constexpr float kPhaseInUseA = 0.1f;

// Numbers the spools of sessions without a history row, so two of them never share a file.
std::atomic<uint64_t> g_rowlessSpoolSequence{0};

ChargingRecordPricing pricingSnapshot(RegisteredCP const& record)
{
    general::DeveloperConfig const& config = record.config;
    RegisteredCP::SessionPricing const& overrides = record.pricing;
    ChargingRecordPricing pricing;
    pricing.pricePerKwh = overrides.price_per_kwh.hasValue() ? *overrides.price_per_kwh : config.price_per_kwh.get();
    pricing.feePerSession = overrides.fee_per_session.hasValue() ? *overrides.fee_per_session : config.fee.get();
    pricing.currency = overrides.currency.hasValue() ? *overrides.currency : config.fee_currency.get();
    pricing.feeOccupancyAfterChargingDone = overrides.fee_occupancy_after_charging_done.hasValue()
                                                ? *overrides.fee_occupancy_after_charging_done
                                                : config.occupancy_fee.get();
    pricing.feeOccupancyAfterChargingDoneSec = overrides.fee_occupancy_after_charging_done_sec.hasValue()
                                                   ? *overrides.fee_occupancy_after_charging_done_sec
                                                   : config.occupancy_fee_threshold.get();
    pricing.feeOccupancyAfterSessionStart = overrides.fee_occupancy_after_session_start.hasValue()
                                                ? *overrides.fee_occupancy_after_session_start
                                                : config.occupancy_fee_session_start.get();
    pricing.feeOccupancyAfterSessionStartSec = overrides.fee_occupancy_after_session_start_sec.hasValue()
                                                   ? *overrides.fee_occupancy_after_session_start_sec
                                                   : config.occupancy_fee_session_start_sec.get();

    uint32_t const connector = config.connector_id.get();
    pricing::OcppTariffStore& tariffs = pricing::OcppTariffStore::instance();
    pricing::OcppTariff tariff;
    if (tariffs.tariffActive(connector) && tariffs.tariffFor(connector, tariff)) {
        pricing.pricePerKwh = tariff.kwhPrice;
        pricing.feePerSession = tariff.startPrice;
        if (!tariff.currency.empty()) {
            pricing.currency = tariff.currency;
        }
        pricing.feeOccupancyAfterChargingDone = tariff.parkingPriceHour / 60.0f;         // per minute
        // [s]; the free parking time comes from the central system as any number: a negative one is none.
        pricing.feeOccupancyAfterChargingDoneSec = stl::saturatingUnsigned<uint32_t>(tariff.parkingPriceFree * 60.0f);
    }
    return pricing;
}

device::ChargingStrategyE currentStrategy()
{
    return CurrentLimitManager::instance().getStrategy();
}

} // namespace

stl::String GeneralCPManager::rowlessSpoolPath(InternalId id, uint64_t startMs)
{
    uint64_t const sequence = ++g_rowlessSpoolSequence;
    std::string const name = std::string(metrics::SessionMetricSampler::kSpoolPrefix) + "0." +
                             std::to_string(id.value()) + "-" + std::to_string(startMs) + "-" +
                             std::to_string(sequence) + metrics::SessionMetricSampler::kSpoolExtension;
    return stl::String(name.c_str(), name.size());
}

void GeneralCPManager::handleChargingStarted(RegisteredCP& record, CPEventData const& event)
{
    if (record.sessionActive) {
        // The old session would otherwise keep an open row and a spool that nothing closes.
        LOG_WARN("[GeneralCPManager] CP {}: charging started while session (record {}) is open - closing it first",
                 record.id.toString(), record.historyRecordId);
        CPEventData closing;
        closing.type = CPEventE::ChargingStopped;
        closing.id = record.id;
        closing.session = record.session;
        if (closing.session.stopReason == common::StopReasonE::Unknown &&
            record.pendingStopReason == common::StopReasonE::Unknown) {
            closing.session.stopReason = common::StopReasonE::Other;
        }
        handleChargingStopped(record, closing);
    }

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

    ChargingRecordPricing const pricing = pricingSnapshot(record);

    common::AuthorizedByE const source = static_cast<uint32_t>(record.authorizedBy) >= 2 ? record.authorizedBy
                                                                                          : event.session.authorizedBy;
    stl::String rfidUid;
    if (!event.session.rfidUid.empty()) {
        rfidUid = event.session.rfidUid;
    } else if (source == common::AuthorizedByE::RFID) {
        rfidUid = event.session.token;
    }
    unsigned long rowId = 0;
    QELTDatabase::instance().writeChargingStart(rfidUid, event.session.token, event.session.startEnergy,
                                                record.id.toString(), source, rowId, record.config.connector_id.get(),
                                                pricing);
    record.historyRecordId = rowId;

    record.accountant.start(event.session.startEnergy, record.session.startTime);

    stl::String const spool = rowId != 0 ? metrics::SessionMetricSampler::spoolPathFor(rowId)
                                         : rowlessSpoolPath(record.id, record.session.startTime);
    record.metrics.startSession(rowId, record.session.startTime, spool);

    LOG_INFO("[GeneralCPManager] Charging started on CP {} (record {})", record.id.toString(), record.historyRecordId);
}

void GeneralCPManager::handleChargingUpdate(RegisteredCP& record, CPEventData const& event,
                                            std::vector<DeferredVendorAction>& actions)
{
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

    record.accountant.onSample(reading.energy, currentStrategy(), static_cast<uint64_t>(now));
    record.session.sessionEnergy = record.accountant.totalEnergy;

    if (record.sessionEnergyCapWh <= RegisteredCP::kNoEnergyCapWh - 1 &&
        record.session.sessionEnergy >= static_cast<float>(record.sessionEnergyCapWh)) {
        if (status.authorized.get()) {
            LOG_WARN("[GeneralCPManager] CP {} hit session energy cap ({:.0f} Wh >= {} Wh) \u2014 deauthorizing",
                     record.id.toString(), record.session.sessionEnergy, record.sessionEnergyCapWh);
            _clearAuthorization(record);
            status.auth_pending.set(false);
            record.pendingStopReason = common::StopReasonE::SessionEnergyLimitReached;
        } else {
            // The first stop did not end the session (refused or lost): keep asking while it runs.
            LOG_DEBUG("[GeneralCPManager] CP {} still charging over its session energy cap - asking to stop again",
                      record.id.toString());
        }
        actions.push_back(DeferredVendorAction{record.id, stl::String(), common::AuthorizedByE::NotCharging, false});
    }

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
    sample.charging_power = stl::saturatingUnsigned<uint32_t>(reading.activePower); // [W]
    status.appendPowerSample(sample);

    _takeMetricSample(record, static_cast<uint64_t>(now));

    SessionAccountant const& acc = record.accountant;
    QELTDatabase::instance().updateLastCharging(record.historyRecordId, guardedStopEnergyWh(record, reading.energy),
                                                acc.ecoEnergy, acc.ecoTime / 1000, acc.normalEnergy,
                                                acc.normalTime / 1000, acc.boostEnergy, acc.boostTime / 1000,
                                                acc.totalTimeMs() / 1000, common::StopReasonE::Unknown, stl::String());
}

namespace {

float guardedReadingWh(ChargingSessionData const& session, float reading)
{
    return session.startEnergy <= reading ? reading : session.startEnergy + session.sessionEnergy;
}

} // namespace

float GeneralCPManager::guardedStopEnergyWh(RegisteredCP const& record, float stopReading)
{
    if (record.session.startEnergy <= stopReading) {
        return stopReading;
    }
    float const recorded = guardedReadingWh(record.session, stopReading);
    LOG_WARN("[GeneralCPManager] CP {}: stop meter reading {} Wh < start {} Wh (bad/zero read) - recording {} Wh "
             "(start + accumulated {} Wh)",
             record.id.toString(), stopReading, record.session.startEnergy, recorded, record.session.sessionEnergy);
    return recorded;
}

bool GeneralCPManager::sessionRegister(InternalId id, SessionRegister& out)
{
    MainLock lock(*this);
    RegisteredCP const* record = _find(id);
    if (record == nullptr || record->session.startTime == 0) {
        return false;
    }
    ChargingSessionData const& session = record->session;
    out.active = record->sessionActive;
    out.startWh = session.startEnergy;
    out.readingWh = record->sessionActive ? guardedReadingWh(session, session.energy) : session.stopEnergy;
    return true;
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
    if (reason == common::StopReasonE::Unknown) {
        // The event contract allows a stop without a reason (and removal or re-creation closes without
        // one), but an "in_progress" row is what a crash leaves: the next start would restore it.
        reason = common::StopReasonE::Other;
    }
    stl::String const actor = stopActorToString(reason, record.pendingStopActor);
    record.pendingStopReason = common::StopReasonE::Unknown;
    record.pendingStopActor = common::AuthorizedByE::Unknown;

    int64_t const now = nowUtcMs();
    record.session.stopTime = static_cast<uint64_t>(now);
    record.session.duration = record.session.stopTime - record.session.startTime;
    record.session.stopReason = reason;

    record.accountant.onSample(event.session.energy, currentStrategy(), static_cast<uint64_t>(now));
    record.session.sessionEnergy = record.accountant.totalEnergy;
    record.session.stopEnergy = guardedStopEnergyWh(record, event.session.energy);

    general::GeneralStatus& status = record.status;
    status.last_session_start.set(static_cast<int64_t>(record.session.startTime));
    status.last_session_end.set(now);
    status.last_session_duration.set(static_cast<int64_t>(record.session.duration / 1000));
    status.last_session_energy.set(record.session.sessionEnergy);
    if (event.session.overallEnergy > 0.0f) {
        status.overall_energy.set(event.session.overallEnergy);
    }

    SessionAccountant const& acc = record.accountant;
    QELTDatabase::instance().updateLastCharging(record.historyRecordId, record.session.stopEnergy, acc.ecoEnergy,
                                                acc.ecoTime / 1000, acc.normalEnergy, acc.normalTime / 1000,
                                                acc.boostEnergy, acc.boostTime / 1000, acc.totalTimeMs() / 1000,
                                                reason, actor);

    _finishMetrics(record);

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
    record.accountant.reset();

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

void GeneralCPManager::finalizeAllActiveSessions()
{
    MainLock lock(*this);
    for (auto& entry : cps) {
        RegisteredCP& record = entry.second;
        if (!record.sessionActive) {
            continue;
        }
        CPEventData event;
        event.type = CPEventE::ChargingStopped;
        event.id = record.id;
        event.session = record.session;
        event.session.energy = record.session.energy;
        event.session.stopReason = common::StopReasonE::SoftReset;
        handleChargingStopped(record, event);
        LOG_INFO("[GeneralCPManager] Finalized active session on CP {} with reason 'soft_reset'", record.id.toString());
    }
}

stl::ErrorE GeneralCPManager::applySessionOverrides(InternalId id, stl::Optional<uint64_t> maxEnergyWh,
                                                    RegisteredCP::SessionPricing const& overrides)
{
    MainLock lock(*this);
    RegisteredCP* record = _find(id);
    if (record == nullptr) {
        return stl::ErrorE::NotFound;
    }
    if (maxEnergyWh.hasValue()) {
        record->sessionEnergyCapWh = *maxEnergyWh;
    }
    RegisteredCP::SessionPricing& pricing = record->pricing;
    if (overrides.price_per_kwh.hasValue()) {
        pricing.price_per_kwh = overrides.price_per_kwh;
    }
    if (overrides.fee_per_session.hasValue()) {
        pricing.fee_per_session = overrides.fee_per_session;
    }
    if (overrides.currency.hasValue()) {
        pricing.currency = overrides.currency;
    }
    if (overrides.fee_occupancy_after_charging_done.hasValue()) {
        pricing.fee_occupancy_after_charging_done = overrides.fee_occupancy_after_charging_done;
    }
    if (overrides.fee_occupancy_after_charging_done_sec.hasValue()) {
        pricing.fee_occupancy_after_charging_done_sec = overrides.fee_occupancy_after_charging_done_sec;
    }
    if (overrides.fee_occupancy_after_session_start.hasValue()) {
        pricing.fee_occupancy_after_session_start = overrides.fee_occupancy_after_session_start;
    }
    if (overrides.fee_occupancy_after_session_start_sec.hasValue()) {
        pricing.fee_occupancy_after_session_start_sec = overrides.fee_occupancy_after_session_start_sec;
    }
    return stl::ErrorE::Ok;
}

// --- Metric samples --------------------------------------------------------------------------

void GeneralCPManager::_takeMetricSample(RegisteredCP& record, uint64_t now)
{
    metrics::SessionMetricSampler& sampler = record.metrics;
    general::GeneralStatus const& status = record.status;
    if (!status.charging.get() || !sampler.m_active) {
        return;
    }
    metrics::MetricSample sample;
    sample.t = sampler.secondsSinceStart(now);
    sample.energy_wh = status.session_energy.get();
    sample.power_w = status.active_power.get();
    sample.strategy = metrics::sampleStrategy(static_cast<uint32_t>(currentStrategy()));
    if (record.consumer != nullptr) {
        sample.req_w = record.consumer->getRequestedPower();
        sample.avail_w = record.consumer->getAvailablePower();
    }
    sample.v_l1 = status.voltage_l1.get();
    sample.v_l2 = status.voltage_l2.get();
    sample.v_l3 = status.voltage_l3.get();
    sample.a_l1 = status.current_l1.get();
    sample.a_l2 = status.current_l2.get();
    sample.a_l3 = status.current_l3.get();
    sample.t_in = status.temperature_inner.get();
    sample.t_amb = status.temperature_ambient.get();
    if (status.battery_soc.get() > 0.0f) {
        sample.has_soc = true;
        sample.soc = status.battery_soc.get();
    }
    sample.vehicle_state = static_cast<uint8_t>(status.vehicle_state.get());
    sample.charging_state = metrics::chargingStateCode(status.charging_state.get());
    sample.conn_state = static_cast<uint8_t>(status.connection_state.get());
    sample.meas_src = status.measurement_source.get();
    sample.cp_max_w = status.charging_power_max.get();
    sample.cap_a = CurrentLimitManager::instance().getSmallestCurrentLimit();
    sample.nom_v = CurrentLimitManager::instance().getNominalVoltage();

    float stationAvailable = 0.0f;
    float stationRequested = 0.0f;
    uint32_t charging = 0;
    for (auto const& entry : cps) {
        RegisteredCP const& other = entry.second;
        if (other.consumer != nullptr) {
            stationAvailable += other.consumer->getAvailablePower();
            stationRequested += other.consumer->getRequestedPower();
        }
        if (other.status.charging.get()) {
            ++charging;
        }
    }
    sample.sta_avail_w = stationAvailable;
    sample.sta_req_w = stationRequested;
    sample.active_n = static_cast<uint8_t>(charging > 255 ? 255 : charging);

    sampler.offerSample(sample, now, metricsDenseSamplingEnabled());
}

void GeneralCPManager::_finishMetrics(RegisteredCP& record)
{
    metrics::SessionMetricSampler& sampler = record.metrics;
    PendingMetrics job;
    job.cpId = record.id.toString();
    job.spoolPath = sampler.m_spoolPath;
    if (sampler.m_active && !sampler.m_samples.empty() && record.historyRecordId != 0) {
        job.recordId = record.historyRecordId;
        job.samples = std::move(sampler.m_samples);
        job.startMs = sampler.m_startMs;
        job.meta.connMeterSource =
            stl::String(record.status.measurement_source.get() != 1 ? "evse-internal" : "paired");
    }
    sampler.m_samples.clear();
    sampler.endSession();
    if (job.recordId != 0 || !job.spoolPath.empty()) {
        pendingMetrics.push_back(std::move(job));
    }
}

void GeneralCPManager::_storeMetrics(std::vector<PendingMetrics>& jobs)
{
    for (PendingMetrics& job : jobs) {
        if (job.recordId != 0) {
            stl::String blob;
            stl::ErrorE result = metrics::makeBlob(job.samples, job.startMs, job.meta, blob);
            if (result == stl::ErrorE::Ok) {
                result = QELTDatabase::instance().updateChargingMetrics(
                    static_cast<int64_t>(job.recordId), blob, stl::String(metrics::kBlobFormat), metrics::kBlobVersion,
                    static_cast<uint32_t>(job.samples.size()));
            }
            if (result != stl::ErrorE::Ok) {
                // The spool still holds every sample: the next start's recovery stores them.
                LOG_WARN("[GeneralCPManager] CP {}: metrics of record {} not stored ({}) - keeping spool {}", job.cpId,
                         job.recordId, static_cast<uint32_t>(result), job.spoolPath);
                continue;
            }
        }
        if (!job.spoolPath.empty()) {
            metrics::SessionMetricSampler::removeSpoolFile(job.spoolPath);
        }
    }
}

} // namespace cp
} // namespace qelt
