// Charging history on a real database file:
// - the sustained rate of charging updates of a running session, each its own committed transaction
//   (what every charging point's event deliverer does during a session);
// - building the cloud batch from 10 000 unsent rows that carry metrics blobs (a station that was
//   offline for a long time, or after a resend request);
// - over a history of 100 000 closed rows (years of sessions): the transaction id update of the
//   running row (every OCPP transaction start) and the query of the unfinalised sessions (every start).

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "log/logger.h"
#include "qelt/qelt_database.h"

namespace {

constexpr int kUnsentRows = 10000;
constexpr int kBlobCharacters = 8192; // a few hours of samples, gzip and base64 encoded
constexpr int kHistoryRows = 100000;

class ScratchDatabase {
public:
    ScratchDatabase()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-history-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        m_path = m_dir + "/database";
        // Per-operation log lines would dominate what is measured.
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        qelt::setDatabasePath(m_path.c_str());
        open();
    }
    ~ScratchDatabase()
    {
        qelt::g_database.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void open()
    {
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("open failed");
        }
    }

    // Unsent, closed sessions written through a connection of their own; the station reopens after.
    void fillUnsent(int count, int blobCharacters = kBlobCharacters)
    {
        qelt::g_database.reset();
        sqlite3* db = nullptr;
        sqlite3_open(m_path.c_str(), &db);
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO charging_reports (start_timestamp, stop_timestamp, charging_time, rfid_uid, "
                           "start_energy, stop_energy, evse_id, evse_internal_id, auth_by, strategy_info_avail, "
                           "normal_energy, normal_time, stop_reason, stop_actor, internal_id, price_per_kwh, "
                           "metrics_blob, metrics_format, metrics_version, metrics_sample_count, sent) "
                           "VALUES (?, ?, 5400, '04A1B2C3', ?, ?, 3550817201, '3550817201', 'rfid', 1, 22000, "
                           "5400, 'ev_disconnected', 'ev', ?, 0.3, ?, 'cjson-gz-b64', 1, 540, 0);",
                           -1, &insert, nullptr);
        std::string const blob(static_cast<size_t>(blobCharacters), 'Q');
        for (int i = 0; i < count; ++i) {
            long long const start = 1700000000000LL + 3600000LL * i;
            sqlite3_bind_int64(insert, 1, start);
            sqlite3_bind_int64(insert, 2, start + 5400000LL);
            sqlite3_bind_double(insert, 3, 1000.0 * i);
            sqlite3_bind_double(insert, 4, 1000.0 * i + 22000.0);
            std::string const internalId = std::to_string(100000 + i);
            sqlite3_bind_text(insert, 5, internalId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 6, blob.c_str(), static_cast<int>(blob.size()), SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        open();
    }

private:
    std::string m_dir;
    std::string m_path;
};

void BM_SessionUpdate(benchmark::State& state)
{
    ScratchDatabase database;
    auto& db = qelt::QELTDatabase::instance();
    unsigned long recordId = 0;
    db.writeChargingStart("04A1B2C3", "04A1B2C3", 1000.0f, "3550817201", qelt::cp::common::AuthorizedByE::RFID,
                          recordId, 1, qelt::ChargingRecordPricing());
    if (recordId == 0) {
        state.SkipWithError("no session row");
        return;
    }
    float energy = 1000.0f; // [Wh]
    uint64_t seconds = 0;
    for (auto _ : state) {
        energy += 3.0f;
        ++seconds;
        stl::ErrorE const result = db.updateLastCharging(recordId, energy, 0, 0, energy - 1000.0f, seconds, 0, 0,
                                                         seconds, qelt::cp::common::StopReasonE::Unknown, "");
        if (result != stl::ErrorE::Ok) {
            state.SkipWithError("update failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SessionUpdate)->Unit(benchmark::kMicrosecond);

void BM_BatchFromUnsentRows(benchmark::State& state)
{
    ScratchDatabase database;
    database.fillUnsent(kUnsentRows);
    auto& db = qelt::QELTDatabase::instance();
    size_t records = 0;
    for (auto _ : state) {
        nlohmann::json batch;
        if (db.getOldestUnsentChargingRecords(batch) != stl::ErrorE::Ok) {
            state.SkipWithError("batch failed");
            break;
        }
        records = batch.size();
        benchmark::DoNotOptimize(batch);
    }
    state.counters["unsent_rows"] = kUnsentRows;
    state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_BatchFromUnsentRows)->Unit(benchmark::kMillisecond);

// Reference for the batch statement: choosing the 20 oldest rows with every column (blobs included) in
// the sort, as one plain SELECT would.
void BM_PlainOldestUnsentSelect(benchmark::State& state)
{
    ScratchDatabase database;
    database.fillUnsent(kUnsentRows);
    for (auto _ : state) {
        SQLITE3_QUERY query("SELECT * FROM charging_reports WHERE sent = 0 ORDER BY start_timestamp ASC LIMIT 20;");
        qelt::g_database->execute(query);
        benchmark::DoNotOptimize(qelt::g_database->copy_result());
    }
    state.counters["unsent_rows"] = kUnsentRows;
}
BENCHMARK(BM_PlainOldestUnsentSelect)->Unit(benchmark::kMillisecond);

// The OCPP transaction id lands on the charging point's running row, found by charging point and stop
// reason among 100 000 closed rows.
void BM_TransactionIdUpdate(benchmark::State& state)
{
    ScratchDatabase database;
    database.fillUnsent(kHistoryRows, 0);
    auto& db = qelt::QELTDatabase::instance();
    unsigned long recordId = 0;
    db.writeChargingStart("04A1B2C3", "04A1B2C3", 1000.0f, "1234", qelt::cp::common::AuthorizedByE::OCPP, recordId,
                          1, qelt::ChargingRecordPricing());
    int64_t transaction = 0;
    for (auto _ : state) {
        if (db.updateLastChargingTransactionId("1234", stl::string::toString(++transaction)) != stl::ErrorE::Ok) {
            state.SkipWithError("update failed");
            break;
        }
    }
    state.counters["rows"] = kHistoryRows;
}
BENCHMARK(BM_TransactionIdUpdate)->Unit(benchmark::kMicrosecond);

// The start-up query of the rows still "in_progress" (one here) among 100 000 closed rows.
void BM_UnfinalisedSessions(benchmark::State& state)
{
    ScratchDatabase database;
    database.fillUnsent(kHistoryRows, 0);
    auto& db = qelt::QELTDatabase::instance();
    unsigned long recordId = 0;
    db.writeChargingStart("04A1B2C3", "04A1B2C3", 1000.0f, "1234", qelt::cp::common::AuthorizedByE::OCPP, recordId,
                          1, qelt::ChargingRecordPricing());
    for (auto _ : state) {
        std::vector<qelt::HistoryRecord> records;
        if (db.getUnfinalisedSessions(records) != stl::ErrorE::Ok || records.size() != 1) {
            state.SkipWithError("query failed");
            break;
        }
        benchmark::DoNotOptimize(records);
    }
    state.counters["rows"] = kHistoryRows;
}
BENCHMARK(BM_UnfinalisedSessions)->Unit(benchmark::kMicrosecond);

} // namespace
