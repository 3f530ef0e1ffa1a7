#pragma once
// Meter readings of OCPP 1.6 (MeterValues, StartTransaction's and StopTransaction's data).

#include <string>
#include <vector>

#include "ocpp/types/datetime.h"
#include "ocpp/types/ocpp16/enums.h"
#include "ocpp/types/optional.h"

namespace ocpp::types::ocpp16 {

// One measured value. Absent fields take the protocol's defaults at the central system
// (context Sample.Periodic, format Raw, measurand Energy.Active.Import.Register, location Outlet,
// unit Wh).
struct SampledValue {
    std::string value; // the reading as text, in `unit`
    Optional<ReadingContext> context;
    Optional<ValueFormat> format;
    Optional<Measurand> measurand;
    Optional<Phase> phase;
    Optional<Location> location;
    Optional<UnitOfMeasure> unit;
};

// Values sampled at one moment.
struct MeterValue {
    DateTime timestamp;
    std::vector<SampledValue> sampledValue;
};

} // namespace ocpp::types::ocpp16
