#pragma once
// Durable store of the OCPP 2.0.1 service: the TransactionEvents not yet delivered to the central
// system, in the order they were made, each with the CALL id it goes out with on every attempt,
// and the transactions that are open, so that a restart neither loses an event nor leaves a
// transaction open at the central system.
//
//     Ocpp201TransactionQueue queue;
//     queue.open("./ocpp/ocpp201.db");
//     queue.push({0, id, "TX", 1, payload.dump(), 0});     // before the first attempt
//     Ocpp201TransactionQueue::Entry head;
//     while (queue.front(head)) { ...send with head.messageId...; queue.pop(head.seq); }
//
// One SQLite file (WAL, full sync: a committed row survives a power loss). Thread-safe; the
// service's worker is its only user in practice.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "stl/error.h"

struct sqlite3;

namespace qelt {

class Ocpp201TransactionQueue {
public:
    struct Entry {
        int64_t seq = 0; // order of making; filled by push
        std::string messageId;
        std::string transactionId;
        int32_t evseId = 0;
        std::string payload; // TransactionEventRequest as JSON text
        int32_t attempts = 0; // attempts the central system answered with an error
    };
    // What a restart needs to end or resume a transaction.
    struct OpenTransaction {
        std::string transactionId;
        int32_t evseId = 0;
        std::string idTag;
        int32_t tokenType = 0; // an ocpp20 IdTokenEnumType value
        int32_t seqNo = 0;     // of the last event made
    };

    Ocpp201TransactionQueue() = default;
    Ocpp201TransactionQueue(Ocpp201TransactionQueue const&) = delete;
    Ocpp201TransactionQueue& operator=(Ocpp201TransactionQueue const&) = delete;
    ~Ocpp201TransactionQueue();

    // Creates the file (and its folder) when missing.
    stl::ErrorE open(std::string const& path);
    void close();
    bool isOpen() const;

    // Appends an event and records its transaction's state in one SQL transaction; `open` false
    // removes the transaction (its Ended is the event).
    stl::ErrorE push(Entry const& entry, OpenTransaction const& state, bool open);
    // The oldest event; false when none.
    bool front(Entry& out);
    stl::ErrorE pop(int64_t seq);
    stl::ErrorE countAttempt(int64_t seq);
    std::size_t size();

    std::vector<OpenTransaction> openTransactions();
    // Forgets an open transaction without an event (its Ended was never made, e.g. it was refused).
    stl::ErrorE forget(std::string const& transactionId);

private:
    stl::ErrorE exec(char const* sql);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

} // namespace qelt
