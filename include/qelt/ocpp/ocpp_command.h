#pragma once
// Records shared by the OCPP 1.6 charge-point service, its events handler and its worker.

#include <cstdint>
#include <string>

namespace qelt {

// An OCPP transaction open on one connector.
struct ConnectorTransaction {
    int32_t transactionId = 0; // as assigned by the central system (negative: provisional)
    std::string idTag;
};

// Work handed from the stack's request callbacks to the service's worker.
struct OcppCommand {
    enum TypeE : uint32_t {
        RemoteStart = 0,              // argument: idTag
        RemoteStop = 1,               // the transaction open on the connector
        TransactionDeAuth = 2,        // the central system refused the open transaction's idTag
        None = 3,                     // ignored
        DeferredStartTransaction = 4, // argument: idTag
        SetAvailability = 5,          // argument: "operative" or "inoperative"
        Shutdown = 6,
    };
    uint32_t type = None;
    uint32_t connectorId = 0;
    std::string argument;
};

} // namespace qelt
