// Start-up cost of the station database on a station that has charged for years: 100 000 history rows
// and a full card list of 65535 cards.
//
// BM_OpenFirstStartMigration  the first start of newer firmware on a file of older firmware: every row
//                             still has a numeric auth_by and no internal id, so the one-time steps
//                             rewrite and give ids to all of them. Each run starts from a fresh copy.
// BM_OpenFilledDatabase       every later start: opening and preparing the same file once those steps
//                             are done.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "log/logger.h"
#include "qelt/qelt_database.h"

namespace {

constexpr int kHistoryRows = 100000;
constexpr int kCards = 65535;

void exec(sqlite3* db, char const* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql);
    }
}

// A file in a directory of its own with the station's tables, filled through a separate connection as
// older firmware left it: numeric auth_by, no internal ids, user version 0.
class FilledFile {
public:
    FilledFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-db-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        m_template = m_dir + "/template";
        m_path = m_dir + "/database";
        // The per-open log lines would dominate what is measured.
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        qelt::setDatabasePath(m_template.c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("open failed");
        }
        qelt::g_database.reset();
        fill();
        qelt::setDatabasePath(m_path.c_str());
    }
    ~FilledFile()
    {
        qelt::g_database.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // The file of older firmware again, at the station's path.
    void reset() const
    {
        qelt::g_database.reset();
        for (char const* suffix : {"-wal", "-shm"}) {
            std::filesystem::remove(m_path + suffix);
        }
        std::filesystem::copy_file(m_template, m_path, std::filesystem::copy_options::overwrite_existing);
    }

private:
    void fill()
    {
        sqlite3* db = nullptr;
        sqlite3_open(m_template.c_str(), &db);
        exec(db, "BEGIN;");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO charging_reports (start_timestamp, stop_timestamp, rfid_uid, token, "
                           "start_energy, stop_energy, evse_id, evse_internal_id, auth_by, stop_reason, internal_id, "
                           "sent) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '', 1);",
                           -1, &insert, nullptr);
        for (int i = 0; i < kHistoryRows; ++i) {
            long long const start = 1600000000000LL + 3600000LL * i;
            sqlite3_bind_int64(insert, 1, start);
            sqlite3_bind_int64(insert, 2, start + 5400000LL);
            sqlite3_bind_text(insert, 3, "04A1B2C3D4E5F6", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, "04A1B2C3D4E5F6", -1, SQLITE_STATIC);
            sqlite3_bind_double(insert, 5, 1000.0 * i);
            sqlite3_bind_double(insert, 6, 1000.0 * i + 22000.0);
            sqlite3_bind_int64(insert, 7, 3550817201LL);
            sqlite3_bind_text(insert, 8, "3550817201", -1, SQLITE_STATIC);
            sqlite3_bind_int(insert, 9, 2 + i % 7); // rfid, timer, remote, auto, modbus, mqtt, ocpp
            sqlite3_bind_text(insert, 10, "ev_disconnected", -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_prepare_v2(db,
                           "INSERT INTO rfid_cards (uid, name, added_at, expire_at, expires, suspended, updated, "
                           "uuid, sync_version) VALUES (?, ?, 1700000000000, 0, 0, 0, 0, ?, 1);",
                           -1, &insert, nullptr);
        for (int i = 0; i < kCards; ++i) {
            std::string const uid = std::to_string(4000000000LL + i);
            std::string const name = "card " + std::to_string(i);
            std::string const uuid = std::to_string(100000 + i);
            sqlite3_bind_text(insert, 1, uid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, uuid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        exec(db, "COMMIT;");
        exec(db, "PRAGMA user_version = 0;");
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
        sqlite3_close(db);
    }

    std::string m_dir;
    std::string m_template;
    std::string m_path;
};

FilledFile& filledFile()
{
    static FilledFile file;
    return file;
}

void BM_OpenFirstStartMigration(benchmark::State& state)
{
    FilledFile const& file = filledFile();
    for (auto _ : state) {
        state.PauseTiming();
        file.reset();
        state.ResumeTiming();
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            state.SkipWithError("open failed");
            break;
        }
    }
    qelt::g_database.reset();
    state.counters["rows"] = kHistoryRows;
    state.counters["cards"] = kCards;
}
BENCHMARK(BM_OpenFirstStartMigration)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenFilledDatabase(benchmark::State& state)
{
    FilledFile const& file = filledFile();
    file.reset();
    // The first start of this file; not measured.
    if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        qelt::g_database.reset();
        state.ResumeTiming();
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            state.SkipWithError("open failed");
            break;
        }
    }
    qelt::g_database.reset();
    state.counters["rows"] = kHistoryRows;
    state.counters["cards"] = kCards;
}
BENCHMARK(BM_OpenFilledDatabase)->Unit(benchmark::kMillisecond);

} // namespace
