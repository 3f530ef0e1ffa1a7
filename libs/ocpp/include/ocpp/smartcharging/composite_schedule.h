#pragma once
// Composition of OCPP 1.6 charging profiles: the limit in force at an instant and the composite
// schedule over a time range. Pure core, free of threads, I/O and clocks (times are arguments).
//
// At an instant a profile gives a limit when it is valid (validFrom <= t < validTo) and its
// schedule runs: Absolute from startSchedule, Recurring from the latest Daily / Weekly repeat of
// startSchedule, Relative from the start of the transaction (without one: from the instant
// asked about); the period in force is the last one whose startPeriod has passed, until the
// schedule's duration ends. Of the profiles of one purpose the highest stack level that gives a
// limit wins. A connector's limit is that of its TxProfile (only for the transaction running on
// it), else of its TxDefaultProfile (one on the connector itself overrules those of connector 0);
// the charge point's limit is that of the ChargePointMaxProfile (connector 0).
// Limits in W and A are converted with the operating voltage and the period's phase count
// (3 when it names none).

#include <cstdint>
#include <vector>

#include "ocpp/types/ocpp16/charging_profile.h"

namespace ocpp::smartcharging {

struct InstalledProfile {
    unsigned int connectorId = 0; // 0: the whole charge point
    ocpp::types::ocpp16::ChargingProfile profile;
};

// The transaction running on the connector, if any.
struct RunningTransaction {
    bool active = false;
    int32_t transactionId = 0;
    int64_t startUtcSec = 0; // [s] since the epoch
};

struct LimitAt {
    bool present = false;
    float limit = 0.0f;      // in the unit asked for
    int32_t numberPhases = 3;
};

// Phase count when a period names none.
constexpr int32_t kDefaultPhases = 3;

// `value` of unit `from` in unit `to` for `phases` phases at `voltageV`; false when W must be
// converted and the voltage is not positive.
bool convertLimit(float value, ocpp::types::ocpp16::ChargingRateUnitType from,
                  ocpp::types::ocpp16::ChargingRateUnitType to, int32_t phases, float voltageV, float& out);

// The limit of one profile at `t`, in the profile's own unit; `nextChangeSec` is the next instant
// after t at which its answer may change (INT64_MAX: never).
bool profileLimitAt(ocpp::types::ocpp16::ChargingProfile const& profile, int64_t t, int64_t relativeStartSec,
                    float& limit, int32_t& phases, int64_t& nextChangeSec);

class CompositeSchedule {
public:
    CompositeSchedule(std::vector<InstalledProfile> const& profiles, float operatingVoltageV)
        : m_profiles(profiles), m_voltageV(operatingVoltageV)
    {
    }

    // Limits of the station itself (from the program), taken as a further limit of the charge
    // point from `startSec` on (or from the schedule's own start).
    void setLocalLimitation(ocpp::types::ocpp16::ChargingSchedule const& schedule, int64_t startSec);

    // The charge point's limit (ChargePointMaxProfile, and the local limitation) and the connector's (TxProfile or
    // TxDefaultProfile; none for connector 0) at `t`, in `unit`.
    void limitsAt(unsigned int connectorId, RunningTransaction const& tx, int64_t t,
                  ocpp::types::ocpp16::ChargingRateUnitType unit, LimitAt& chargePoint, LimitAt& connector,
                  int64_t* nextChangeSec = nullptr) const;

    // The smaller of both limits over [startSec, startSec + durationSec), as periods in `unit`.
    // A leading stretch without any limit moves the schedule's start to its end (`startOut`); the
    // schedule ends at the next stretch without a limit (its duration then says where). False
    // when no limit applies anywhere in the range. At most `maxPeriods` periods.
    bool compose(unsigned int connectorId, RunningTransaction const& tx, int64_t startSec, int32_t durationSec,
                 ocpp::types::ocpp16::ChargingRateUnitType unit, std::size_t maxPeriods,
                 ocpp::types::ocpp16::ChargingSchedule& out, int64_t& startOut) const;

private:
    // Highest stack level of `purpose` on `connectorId` that gives a limit at t, converted.
    void bestOf(ocpp::types::ocpp16::ChargingProfilePurposeType purpose, unsigned int connectorId,
                RunningTransaction const& tx, int64_t t, ocpp::types::ocpp16::ChargingRateUnitType unit,
                LimitAt& out, int& bestLevel, int64_t& nextChangeSec) const;

    std::vector<InstalledProfile> const& m_profiles;
    float m_voltageV;
    bool m_hasLocal = false;
    ocpp::types::ocpp16::ChargingProfile m_local; // the local limitation as an absolute profile
};

} // namespace ocpp::smartcharging
