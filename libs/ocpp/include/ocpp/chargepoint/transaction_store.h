#pragma once
// The stack's persistent transaction queue (SQLite).
//
// Two tables:
// - transactions: one row per transaction started by the charge point, from its StartTransaction
//   until its StopTransaction was delivered: connector, idTag, the central system's id once known,
//   and whether it is still open. A transaction's provisional id is minus its row id, so
//   provisional ids are negative and never reused (the row ids are AUTOINCREMENT).
// - queue: the transaction messages waiting to be delivered, in the order they were made, each
//   tied to its transaction; the payload is stored without the transaction id, which is filled in
//   when the message is sent.
//
// Every change that belongs together (a transaction row and its first message, an answer and the
// removal of its message) is one SQLite transaction, so a process killed at any moment finds
// either the state before or the state after. The database runs in WAL mode with full sync.
// All statements use bound parameters. The store's operations may be called from any thread.

#include <cstdint>
#include <mutex>
#include <string>

#include "stl/error.h"

struct sqlite3;

namespace ocpp::chargepoint {

struct TransactionRecord {
    int64_t localId = 0;        // row id; the provisional transaction id is -localId
    unsigned int connectorId = 0;
    std::string idTag;
    bool hasRealId = false;     // the central system answered the StartTransaction
    int32_t realId = 0;         // its transaction id
    std::string startStatus;    // idTagInfo status of that answer
    bool open = true;           // not stopped yet
    bool startFailed = false;   // the StartTransaction was given up (attempts exhausted)
    int64_t registerWh = -1;    // highest energy register reported for it [Wh]; -1: none yet

    // The id to report: the central system's, or the provisional one.
    int32_t reportedId() const { return hasRealId ? realId : static_cast<int32_t>(-localId); }
};

struct QueuedMessage {
    int64_t seq = 0;            // position in the queue
    int64_t localId = 0;        // its transaction
    std::string action;         // "StartTransaction", "StopTransaction", "MeterValues"
    std::string payload;        // JSON text without "transactionId"
    uint32_t attempts = 0;      // failed deliveries so far
    std::string messageId;      // OCPP-J unique id of its CALL, fixed before the first send; empty before
};

class TransactionStore {
public:
    TransactionStore() = default;
    TransactionStore(TransactionStore const&) = delete;
    TransactionStore& operator=(TransactionStore const&) = delete;
    ~TransactionStore();

    // Opens (creating when missing) the database at `path`, with its directory and the tables.
    // FileNotOpen when the directory or the database cannot be made, WriteError when the tables
    // cannot be created.
    stl::ErrorE open(std::string const& path);
    void close();
    bool isOpen() const;

    // A new open transaction on `connectorId` and its StartTransaction message, together.
    stl::ErrorE addStart(unsigned int connectorId, std::string const& idTag, std::string const& payload,
                         TransactionRecord& out);
    // Closes the transaction and queues its StopTransaction, together.
    stl::ErrorE addStop(int64_t localId, std::string const& payload);
    // Queues another message (MeterValues) of the transaction.
    stl::ErrorE addMessage(int64_t localId, std::string const& action, std::string const& payload);
    // Raises the transaction's highest reported register to `wh` (never lowers it).
    stl::ErrorE noteRegister(int64_t localId, int64_t wh);

    // The open transaction of the connector (the newest when, against the rules, there are several).
    bool findOpen(unsigned int connectorId, TransactionRecord& out);
    // The open transaction with the central system's id `realId`.
    bool findOpenByRealId(int32_t realId, TransactionRecord& out);
    bool find(int64_t localId, TransactionRecord& out);

    // The first message of the queue.
    bool front(QueuedMessage& out);
    uint64_t queueSize();

    // StartTransaction `seq` was answered: records the id and status and removes the message.
    stl::ErrorE completeStart(int64_t seq, int64_t localId, int32_t realId, std::string const& status);
    // Message `seq` was answered: removes it; the transaction's row goes too once it is closed
    // and has no message left.
    stl::ErrorE completeMessage(int64_t seq, int64_t localId);
    // Fixes the CALL id of message `seq` before it is first sent; every later send (a retry, or
    // after a restart) reuses it.
    stl::ErrorE setMessageId(int64_t seq, std::string const& messageId);
    // Message `seq` failed once more.
    stl::ErrorE setAttempts(int64_t seq, uint32_t attempts);
    // Gives message `seq` up. A StartTransaction given up marks its transaction as failed.
    stl::ErrorE dropMessage(int64_t seq, int64_t localId, bool isStart);

private:
    stl::ErrorE exec(char const* sql);
    stl::ErrorE addMessageIdColumn();
    stl::ErrorE addRegisterColumn();
    // Removes the transaction row when it is closed and no message refers to it (lock held,
    // inside a transaction).
    stl::ErrorE purgeIfDone(int64_t localId);
    bool readTransaction(char const* sql, int64_t key, TransactionRecord& out);

    std::mutex m_mutex;
    sqlite3* m_db = nullptr;
};

} // namespace ocpp::chargepoint
