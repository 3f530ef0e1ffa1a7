#pragma once
// The energy register an OCPP transaction reports for a charging point: the readings of the
// charging session its history row records, from the source that session took at its start, so
// that meterStop - meterStart is the row's energy and the register never jumps when a paired
// meter goes silent or comes back.

#include "qelt/cp/internal_id.h"

namespace qelt {

enum class OcppSessionReadingE {
    Start,  // meterStart, Transaction.Begin: the open session's start reading
    Latest, // meterStop, a transaction's own meter values: the open or last closed session's reading
    Sample  // a sample that may belong to no transaction: the open session's reading only
};

// The reading [Wh]; false when the charging point has no such session (the caller then reads its
// usual source).
bool ocppSessionRegisterWh(cp::InternalId id, OcppSessionReadingE which, float& outWh);

} // namespace qelt
