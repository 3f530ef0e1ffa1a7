#pragma once
// One open OCPP 2.0.1 transaction on an EVSE, as the OCPP 2.0.1 service keeps it.

#include <cstdint>
#include <string>

#include "ocpp/types/ocpp20/enums.h"

namespace qelt {

struct Ocpp201ConnectorTransaction {
    std::string transactionId; // at most 36 characters (a UUID)
    std::string idTag;
    ocpp::types::ocpp20::IdTokenEnumType tokenType = ocpp::types::ocpp20::IdTokenEnumType::ISO14443;
    int32_t seqNo = 0; // of the last TransactionEvent made; 0 after Started
    bool active = true;
    bool evPresent = true;
    bool locallyOwned = true;
    int64_t since = 0;        // monotonic, authorization [ms]
    int64_t lastPeriodicAt = 0; // monotonic, last periodic meter value [ms]
};

} // namespace qelt
