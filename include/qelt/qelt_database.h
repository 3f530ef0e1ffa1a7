#pragma once
// The station database: one SQLite file holding authorization timers, RFID cards, the charging history,
// the sunrise/sunset times and the deletion markers the cloud has not acknowledged yet.
//
// The process has one connection (g_database). Every store operation holds g_lock from the check of the
// connection to the last copy of its result, so statements of different threads never interleave, and
// commits right after each write. Values always reach SQLite as bound parameters; only our own constant
// names (tables, columns, column defaults, PRAGMAs) are part of a statement's text.

#include <string>

#include "qelt/config_paths.h"
#include "qelt/qelt_database_columns.h"
#include "qelt/sqlite3_wrapper.h"
#include "stl/error.h"
#include "stl/memory.h"
#include "stl/mutex.h"
#include "stl/string.h"

namespace qelt {

// The one connection; empty until QELTDatabase::open() creates it, closed when destroyed at exit.
extern stl::UniquePtr<SQLITE3> g_database;
// Held by every database operation for its whole run.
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
