#pragma once
// The station database: one SQLite file holding authorization timers, RFID cards, the charging history,
// the sunrise/sunset times and the deletion markers the cloud has not acknowledged yet.
//
// The process has one connection (g_database). Every store operation holds g_lock from the check of the
// connection to the last copy of its result, so statements of different threads never interleave, and
// commits right after each write. Reads of pages (the charging history, the card list) run on a few
// connections of their own beside it (the file runs in WAL mode) and hold g_lock only to check that
// the database is open, so they neither wait for one another nor hold up the station's writes. Values always reach SQLite as bound parameters; only our own constant
// names (tables, columns, column defaults, PRAGMAs) are part of a statement's text.

#include <string>
#include <vector>

#include "qelt/config_paths.h"
#include "qelt/auth_timer.h"
#include "qelt/cp/internal_id.h"
#include "qelt/persisted_tombstone.h"
#include "qelt/rfid/rfid_card_config.h"
#include "qelt/rfid/rfid_card_data.h"
#include "qelt/sunset_data.h"
#include "qelt/history_record.h"
#include "qelt/qelt_database_columns.h"
#include "qelt/sqlite3_wrapper.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {

// The one connection; empty until QELTDatabase::open() creates it, closed when destroyed at exit.
extern stl::UniquePtr<SQLITE3> g_database;
// Held by every database operation for its whole run (the page reads: for their check only).
extern stl::Mutex g_lock;

// The database file is getDatabasePath() (qelt/config_paths.h): "database" in the working directory
// unless the process entry passed --db.

// Facade of the station database; it holds no data of its own. The stores (charging history, RFID cards,
// authorization timers, sunset data and deletion markers, the unsent history batch) add their operations
// to this class, each in a source file of its own.
class QELTDatabase {
public:
    static QELTDatabase& instance();

    // Opens the file with WAL journal, synchronous NORMAL and a 5000 ms busy time-out, then prepares the
    // tables. Ok at once when already open; FileNotOpen when the file cannot be opened or created.
    stl::ErrorE open();

    // Creates the five tables and brings older files up to the current columns, in the order charging
    // history, authorization timers, RFID cards, sunset data, deletion markers; the first failing step
    // ends the run with its result.
    stl::ErrorE prepare();
    stl::ErrorE prepareChargingReportTable();
    stl::ErrorE prepareAuthTimerTable();
    stl::ErrorE prepareRFIDTable();
    stl::ErrorE prepareSunsetDataTable();
    stl::ErrorE prepareTombstoneTable();

    // Adds the column with the given default when the table lacks it: INTEGER (default in decimal), REAL
    // (six decimals) or TEXT (the default must be a SQL literal such as "''" or "'unknown'").
    // InvalidState when the database object was never created.
    stl::ErrorE addColumnIfMissing(stl::String const& table, stl::String const& column, unsigned long defaultValue);
    stl::ErrorE addColumnIfMissing(stl::String const& table, stl::String const& column, float defaultValue);
    stl::ErrorE addColumnIfMissing(stl::String const& table, stl::String const& column,
                                   stl::String const& defaultValue);

    // Charging history (one row per session, times in UTC ms, energies in Wh) and the batches of rows the
    // cloud has not accepted yet. Without an open database each logs "[Database] Not open"; the reads
    // then give Ok with nothing appended, the session updates InvalidState.
    //
    // A power cut must not take back a session's boundaries: the commits that create a row, close it
    // (a stop reason other than Unknown, or an interrupted row closed) and store its metrics sync the
    // journal before they return. In-session updates commit without a sync unless the last sync is at
    // least 60 s old.
    //
    // Inserts the row of a session that starts now, stop_reason "in_progress"; recordId gets its row id,
    // 0 when none could be read back (the result stays Ok and later updates of the session skip).
    stl::ErrorE writeChargingStart(stl::String const& rfidUid, stl::String const& token, float startEnergy,
                                   stl::String const& evseId, cp::common::AuthorizedByE authorizedBy,
                                   unsigned long& recordId, uint32_t connectorId,
                                   ChargingRecordPricing const& pricing);
    // Stop values of a running or ending session; stop reason Unknown keeps "in_progress". The row
    // becomes unsent again. recordId 0: InvalidState, nothing written.
    stl::ErrorE updateLastCharging(uint64_t recordId, float stopEnergy, float ecoEnergy, uint64_t ecoTime,
                                   float normalEnergy, uint64_t normalTime, float boostEnergy, uint64_t boostTime,
                                   uint64_t chargingTime, cp::common::StopReasonE stopReason,
                                   stl::String const& stopActor);
    // Leaves the sent flag as it is; failures are logged. The result tells the session owner whether the
    // blob is stored, so a spool is removed only once its samples are safe.
    stl::ErrorE updateChargingMetrics(int64_t recordId, stl::String const& blob, stl::String const& format,
                               uint32_t formatVersion, uint32_t sampleCount);
    // Whether the row holds a metrics blob (stored false also when there is no such row).
    stl::ErrorE hasChargingMetrics(uint64_t recordId, bool& stored);
    // On the charging point's running row ("in_progress"), which becomes unsent again.
    stl::ErrorE updateLastChargingTransactionId(stl::String const& evseId, stl::String const& transactionId);
    // Rows still "in_progress", highest id first: the sessions a restart interrupted.
    stl::ErrorE getUnfinalisedSessions(std::vector<HistoryRecord>& records);
    // Closes an interrupted row at stopTime [UTC ms]; stop_actor "station" for Reboot, else empty.
    stl::ErrorE finalizeInterruptedSession(uint64_t recordId, int64_t stopTime, cp::common::StopReasonE stopReason);
    // Newest row first.
    stl::ErrorE getChargingHistoryPage(uint64_t offset, uint64_t limit, std::vector<HistoryRecord>& records);
    // Rows that started in that UTC calendar month (1 to 12), ascending id.
    stl::ErrorE getChargingHistoryMonthRecords(uint64_t month, uint64_t year, std::vector<HistoryRecord>& records);
    // count is left as it was when the database is not open.
    stl::ErrorE getChargingHistoryCount(unsigned long& count);
    // Deletes every row except those of sessions still in progress.
    stl::ErrorE clearAllChargingRecords();
    // Deletes rows that started more than 17520 h before now.
    stl::ErrorE cleanupChargingRecords();
    // Replaces batch with a JSON array of the oldest unsent rows as cloud records: at most 20, and beyond
    // the first at most 262144 bytes by the estimate of 1024 per record plus its metrics blob; blobs over
    // METRICS_BLOB_MAX_BYTES are left out. Remembers which row versions it handed out.
    stl::ErrorE getOldestUnsentChargingRecords(nlohmann::json& batch);
    // Marks the rows of the last batch with these internal ids as sent, unless a row changed since that
    // batch was read: such a row stays unsent so its newer values go out with the next batch.
    stl::ErrorE markChargingRecordsAsSent(std::vector<uint64_t> const& internalIds);
    // Every row unsent: the cloud receives the whole history again.
    stl::ErrorE markChargingRecordsAsUnsent();
    // Schema upgrade step, run while the history table is prepared (the caller holds g_lock): rows
    // written before rows had internal ids get one, since the cloud confirms rows by that id.
    stl::ErrorE assignMissingHistoryInternalIds();

    // RFID cards (table "rfid_cards"), keyed by UID for the card flow and by internal id towards the
    // cloud. Every write sets the card's updated mark. Without an open database each logs
    // "[Database] Not open"; validateRFIDCard and getRFIDCardByInternalId then give ExecutionError, the
    // others Ok with nothing written or read.
    //
    // Inserts the card under a newly drawn internal id (newId, written before the insert; the card's own
    // id is ignored).
    stl::ErrorE addRFIDCard(rfid::RFIDCardData const& card, cp::InternalId& newId);
    // Name, expiry, expires, active and sync version of the cards with that UID; Ok also when none matched.
    stl::ErrorE editRFIDCard(stl::String const& uid, rfid::RFIDCardConfig const& config);
    // Last use and the two energy counters of the card with the card's internal id.
    stl::ErrorE updateRFIDCard(rfid::RFIDCardData const& card);
    stl::ErrorE deleteRFIDCard(stl::String const& uid);
    // exists: a card has that UID; valid: it exists, is not suspended and is not expired (expires set,
    // expire_at not 0 and not later than now). A suspended value that does not read as a number counts
    // as suspended. Ok also for an unknown UID (both false).
    stl::ErrorE validateRFIDCard(stl::String const& uid, bool& valid, bool& exists);
    // The single look-ups: NotFound without a match, ExecutionError for a row without a valid uuid.
    stl::ErrorE getRFIDCardByUID(stl::String const& uid, rfid::RFIDCardData& card);
    // Name compared with ASCII letters folded.
    stl::ErrorE getRFIDCardByName(stl::String const& name, rfid::RFIDCardData& card);
    stl::ErrorE getRFIDCardByInternalId(cp::InternalId const& id, rfid::RFIDCardData& card);
    // Lists replace `cards`, in storage order; rows without a valid uuid are skipped with an error line.
    stl::ErrorE getRFIDCardList(std::vector<rfid::RFIDCardData>& cards, uint64_t offset, uint64_t limit);
    // The cards whose updated mark is set; the marks stay as they are.
    stl::ErrorE getRFIDCardListUpdate(uint64_t limit, std::vector<rfid::RFIDCardData>& cards);
    // Lowers the updated mark of the card as it was read into `sent` (the cloud took it). A card
    // edited or used since (another sync version, use time or energy) keeps its mark. Ok also when
    // no row matched.
    stl::ErrorE clearRFIDCardUpdated(rfid::RFIDCardData const& sent);
    // FormatError with count 0 when the count does not read; count untouched when the table gives no row.
    stl::ErrorE getRFIDCardCount(unsigned long& count);

    // Authorization timers (table "auth_timers"), keyed by internal id; times stored in whole minutes of
    // the day, the weekdays as compact JSON text ("null" for none). Without an open database each logs
    // "[Database] Not open" and gives Ok with nothing written or read.
    //
    // Inserts the timer under a newly drawn internal id (newId, written before the insert).
    stl::ErrorE addAuthTimer(AuthTimer const& timer, cp::InternalId& newId);
    // Ok also when no row has the timer's internal id.
    stl::ErrorE editAuthTimer(AuthTimer const& timer);
    stl::ErrorE deleteAuthTimer(cp::InternalId const& id);
    // Replaces `timers` with every timer, in storage order; rows without a valid uuid are skipped.
    stl::ErrorE getAuthTimerList(std::vector<AuthTimer>& timers);
    // Appends one page; the timers of a page carry sync version 0.
    stl::ErrorE getAuthTimerPage(uint64_t offset, uint64_t limit, std::vector<AuthTimer>& timers);
    stl::ErrorE getAuthTimerCount(unsigned long& count);

    // Sunset data and deletion markers. The sunset row gives InvalidState without an open database, the
    // markers Ok (logged "[Database] Not open").
    //
    // Replaces the single row (id 1); the valid flag is not stored.
    stl::ErrorE saveSunsetData(SunsetData const& data);
    // Starts from the defaults (valid false); Ok with them when there is no row.
    stl::ErrorE getSunsetData(SunsetData& data);
    stl::ErrorE addTombstone(stl::String const& entityType, cp::InternalId const& id, int64_t deletedAtUtc,
                             uint64_t syncVersion);
    // Replaces `tombstones` (emptied also when the database is not open), in storage order.
    stl::ErrorE getAllTombstones(std::vector<PersistedTombstone>& tombstones);
    stl::ErrorE clearAllTombstones();
    // Deletes the markers whose sync version is at most `syncVersion`: the ones the cloud acknowledged.
    stl::ErrorE clearTombstonesUpTo(uint64_t syncVersion);

private:
    QELTDatabase() = default;
};

// Whether the table has a column of exactly that name (case-sensitive); false for a missing table.
bool checkColumnExists(SQLITE3& database, stl::String const& table, stl::String const& column);

// ALTER TABLE ... ADD COLUMN unless the column exists, then commit. Table and column must be plain SQL
// names and the default a numeric or single-quoted literal: InvalidArgument otherwise, before anything
// runs. ExecutionError when the statement or its commit fails.
stl::ErrorE addColumnIfMissing(SQLITE3& database, stl::String const& table, SQLite3TypeE type,
                               stl::String const& column, stl::String const& defaultText);

} // namespace qelt
