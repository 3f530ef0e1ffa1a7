#pragma once
// Smart-charging records of OCPP 1.6.

#include <cstdint>
#include <vector>

#include "ocpp/types/datetime.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/optional.h"

namespace ocpp::types::ocpp16 {

struct ChargingSchedulePeriod {
    int32_t startPeriod = 0;               // [s] from the start of the schedule
    float limit = 0.0f;                    // [A] or [W], as the schedule's unit says
    ocpp::types::Optional<int32_t> numberPhases;
};

struct ChargingSchedule {
    ocpp::types::Optional<int32_t> duration; // [s]; absent: the last period runs on
    ocpp::types::Optional<ocpp::types::DateTime> startSchedule;
    ChargingRateUnitType chargingRateUnit = ChargingRateUnitType::A;
    std::vector<ChargingSchedulePeriod> chargingSchedulePeriod;
    ocpp::types::Optional<float> minChargingRate;
};

struct ChargingProfile {
    int32_t chargingProfileId = 0;
    ocpp::types::Optional<int32_t> transactionId;
    uint32_t stackLevel = 0;
    ChargingProfilePurposeType chargingProfilePurpose = ChargingProfilePurposeType::TxDefaultProfile;
    ChargingProfileKindType chargingProfileKind = ChargingProfileKindType::Absolute;
    ocpp::types::Optional<RecurrencyKindType> recurrencyKind;
    ocpp::types::Optional<ocpp::types::DateTime> validFrom;
    ocpp::types::Optional<ocpp::types::DateTime> validTo;
    ChargingSchedule chargingSchedule;
};

} // namespace ocpp::types::ocpp16
