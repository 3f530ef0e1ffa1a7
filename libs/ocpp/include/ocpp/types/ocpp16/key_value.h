#pragma once
// One configuration key of a GetConfiguration answer.

#include "ocpp/types/ci_string_type.h"
#include "ocpp/types/optional.h"

namespace ocpp::types::ocpp16 {

struct KeyValue {
    CiStringType<50> key;
    bool readonly = false;
    // Absent for a key whose value is not reported (write-only keys).
    Optional<CiStringType<500>> value;
};

} // namespace ocpp::types::ocpp16
