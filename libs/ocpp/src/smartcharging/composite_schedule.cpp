#include "ocpp/smartcharging/composite_schedule.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace ocpp::smartcharging {

using namespace ocpp::types::ocpp16;

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
constexpr int64_t kDaySec = 24 * 3600;
constexpr int64_t kWeekSec = 7 * kDaySec;

// Floor division for instants before the recurrence's first start.
int64_t floorDiv(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

} // namespace

bool convertLimit(float value, ChargingRateUnitType from, ChargingRateUnitType to, int32_t phases, float voltageV,
                  float& out)
{
    if (from == to) {
        out = value;
        return true;
    }
    if (!(voltageV > 0.0f) || phases <= 0) {
        return false;
    }
    float const factor = voltageV * static_cast<float>(phases); // [W/A]
    out = to == ChargingRateUnitType::A ? value / factor : value * factor;
    return true;
}

bool profileLimitAt(ChargingProfile const& profile, int64_t t, int64_t relativeStartSec, float& limit,
                    int32_t& phases, int64_t& nextChangeSec)
{
    nextChangeSec = kNever;
    int64_t const validFrom = profile.validFrom ? static_cast<int64_t>(profile.validFrom->timestamp()) : INT64_MIN;
    int64_t const validTo = profile.validTo ? static_cast<int64_t>(profile.validTo->timestamp()) : kNever;
    if (t >= validTo) {
        return false;
    }
    if (t < validFrom) {
        nextChangeSec = validFrom;
        return false;
    }
    ChargingSchedule const& schedule = profile.chargingSchedule;
    int64_t start = 0;
    int64_t instanceEnd = kNever; // where the next recurrence begins
    switch (profile.chargingProfileKind) {
    case ChargingProfileKindType::Absolute:
        if (!schedule.startSchedule) {
            // Without a start an absolute schedule runs from when it is asked about.
            start = relativeStartSec;
        } else {
            start = static_cast<int64_t>(schedule.startSchedule->timestamp());
        }
        break;
    case ChargingProfileKindType::Relative:
        start = relativeStartSec;
        break;
    case ChargingProfileKindType::Recurring: {
        if (!schedule.startSchedule || !profile.recurrencyKind) {
            return false;
        }
        int64_t const period = *profile.recurrencyKind == RecurrencyKindType::Daily ? kDaySec : kWeekSec;
        int64_t const first = static_cast<int64_t>(schedule.startSchedule->timestamp());
        start = first + floorDiv(t - first, period) * period;
        instanceEnd = start + period;
        break;
    }
    }
    auto const capped = [&](int64_t instant) { return std::min({instant, validTo, instanceEnd}); };
    if (t < start) {
        nextChangeSec = capped(start);
        return false;
    }
    int64_t end = instanceEnd;
    if (schedule.duration) {
        end = std::min(end, start + static_cast<int64_t>(*schedule.duration));
    }
    if (t >= end) {
        nextChangeSec = capped(instanceEnd);
        return false;
    }
    int64_t const offset = t - start;
    ChargingSchedulePeriod const* current = nullptr;
    int64_t next = end;
    for (auto const& p : schedule.chargingSchedulePeriod) {
        if (p.startPeriod <= offset) {
            if (current == nullptr || p.startPeriod >= current->startPeriod) {
                current = &p;
            }
        } else {
            next = std::min(next, start + static_cast<int64_t>(p.startPeriod));
        }
    }
    nextChangeSec = capped(next);
    if (current == nullptr) {
        return false;
    }
    limit = current->limit;
    phases = current->numberPhases.value_or(kDefaultPhases);
    return true;
}

void CompositeSchedule::bestOf(ChargingProfilePurposeType purpose, unsigned int connectorId,
                               RunningTransaction const& tx, int64_t t, ChargingRateUnitType unit, LimitAt& out,
                               int& bestLevel, int64_t& nextChangeSec) const
{
    for (auto const& installed : m_profiles) {
        ChargingProfile const& p = installed.profile;
        if (p.chargingProfilePurpose != purpose || installed.connectorId != connectorId) {
            continue;
        }
        if (purpose == ChargingProfilePurposeType::TxProfile &&
            (!tx.active || (p.transactionId && *p.transactionId != tx.transactionId))) {
            continue;
        }
        int64_t const relativeStart = tx.active ? tx.startUtcSec : t;
        float limit = 0.0f;
        int32_t phases = kDefaultPhases;
        int64_t next = kNever;
        bool const gives = profileLimitAt(p, t, relativeStart, limit, phases, next);
        // A relative schedule without a transaction moves with t: it cannot be said to change.
        if (!(p.chargingProfileKind == ChargingProfileKindType::Relative && !tx.active)) {
            nextChangeSec = std::min(nextChangeSec, next);
        }
        if (!gives || static_cast<int>(p.stackLevel) <= bestLevel) {
            continue;
        }
        float converted = 0.0f;
        if (!convertLimit(limit, p.chargingSchedule.chargingRateUnit, unit, phases, m_voltageV, converted)) {
            continue;
        }
        bestLevel = static_cast<int>(p.stackLevel);
        out.present = true;
        out.limit = converted;
        out.numberPhases = phases;
    }
}

void CompositeSchedule::setLocalLimitation(ChargingSchedule const& schedule, int64_t startSec)
{
    m_hasLocal = true;
    m_local = ChargingProfile();
    m_local.chargingProfileKind = ChargingProfileKindType::Absolute;
    m_local.chargingProfilePurpose = ChargingProfilePurposeType::ChargePointMaxProfile;
    m_local.chargingSchedule = schedule;
    if (!schedule.startSchedule) {
        m_local.chargingSchedule.startSchedule = ocpp::types::DateTime(static_cast<std::time_t>(startSec));
    }
}

void CompositeSchedule::limitsAt(unsigned int connectorId, RunningTransaction const& tx, int64_t t,
                                 ChargingRateUnitType unit, LimitAt& chargePoint, LimitAt& connector,
                                 int64_t* nextChangeSec) const
{
    chargePoint = LimitAt();
    connector = LimitAt();
    int64_t next = kNever;
    int level = -1;
    bestOf(ChargingProfilePurposeType::ChargePointMaxProfile, 0, tx, t, unit, chargePoint, level, next);
    if (m_hasLocal) {
        float limit = 0.0f;
        int32_t phases = kDefaultPhases;
        int64_t localNext = kNever;
        float converted = 0.0f;
        if (profileLimitAt(m_local, t, t, limit, phases, localNext) &&
            convertLimit(limit, m_local.chargingSchedule.chargingRateUnit, unit, phases, m_voltageV, converted) &&
            (!chargePoint.present || converted < chargePoint.limit)) {
            chargePoint.present = true;
            chargePoint.limit = converted;
            chargePoint.numberPhases = phases;
        }
        next = std::min(next, localNext);
    }
    if (connectorId != 0) {
        level = -1;
        bestOf(ChargingProfilePurposeType::TxProfile, connectorId, tx, t, unit, connector, level, next);
        if (!connector.present) {
            // A default on the connector itself overrules the defaults of connector 0.
            level = -1;
            bestOf(ChargingProfilePurposeType::TxDefaultProfile, connectorId, tx, t, unit, connector, level, next);
            LimitAt general;
            level = -1;
            bestOf(ChargingProfilePurposeType::TxDefaultProfile, 0, tx, t, unit, general, level, next);
            if (!connector.present) {
                connector = general;
            }
        }
    }
    if (nextChangeSec != nullptr) {
        *nextChangeSec = next;
    }
}

bool CompositeSchedule::compose(unsigned int connectorId, RunningTransaction const& tx, int64_t startSec,
                                int32_t durationSec, ChargingRateUnitType unit, std::size_t maxPeriods,
                                ChargingSchedule& out, int64_t& startOut) const
{
    out = ChargingSchedule();
    out.chargingRateUnit = unit;
    int64_t const end = startSec + std::max<int32_t>(durationSec, 0);
    int64_t t = startSec;
    bool started = false;
    while (t < end && out.chargingSchedulePeriod.size() < maxPeriods) {
        LimitAt cp;
        LimitAt conn;
        int64_t next = kNever;
        limitsAt(connectorId, tx, t, unit, cp, conn, &next);
        if (next <= t) {
            next = t + 1; // never stand still
        }
        bool const present = cp.present || conn.present;
        if (!present) {
            if (started) {
                break;
            }
            t = next;
            continue;
        }
        LimitAt const& lower = !conn.present || (cp.present && cp.limit < conn.limit) ? cp : conn;
        if (!started) {
            started = true;
            startOut = t;
        }
        int32_t const offset = static_cast<int32_t>(t - startOut);
        auto& periods = out.chargingSchedulePeriod;
        bool const same = !periods.empty() && periods.back().limit == lower.limit &&
                          periods.back().numberPhases.value_or(kDefaultPhases) == lower.numberPhases;
        if (!same) {
            ChargingSchedulePeriod period;
            period.startPeriod = offset;
            period.limit = lower.limit;
            period.numberPhases = lower.numberPhases;
            periods.push_back(period);
        }
        t = next;
    }
    if (!started) {
        return false;
    }
    out.duration = static_cast<int32_t>(std::min(t, end) - startOut);
    out.startSchedule = ocpp::types::DateTime(static_cast<std::time_t>(startOut));
    return true;
}

} // namespace ocpp::smartcharging
