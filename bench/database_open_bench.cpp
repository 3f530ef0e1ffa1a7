// Start-up cost of the station database: opening and preparing a file that holds 100 000 history rows
// (a station that has charged for years), as every process start does.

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

// A database in a directory of its own, filled once through a separate connection.
class HistoryFile {
public:
    HistoryFile()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-db-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        m_path = m_dir + "/database";
        // The per-open log lines would dominate what is measured.
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        qelt::setDatabasePath(m_path.c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("open failed");
        }
        qelt::g_database.reset();
        fill();
    }
    ~HistoryFile()
    {
        qelt::g_database.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    void fill()
    {
        sqlite3* db = nullptr;
        sqlite3_open(m_path.c_str(), &db);
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO charging_reports (start_timestamp, stop_timestamp, rfid_uid, token, "
                           "start_energy, stop_energy, evse_id, auth_by, stop_reason, sent) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1);",
                           -1, &insert, nullptr);
        char const* const sources[] = {"rfid", "timer", "remote", "auto", "ocpp"};
        for (int i = 0; i < kHistoryRows; ++i) {
            long long const start = 1600000000000LL + 3600000LL * i;
            sqlite3_bind_int64(insert, 1, start);
            sqlite3_bind_int64(insert, 2, start + 5400000LL);
            sqlite3_bind_text(insert, 3, "04A1B2C3D4E5F6", -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 4, "04A1B2C3D4E5F6", -1, SQLITE_STATIC);
            sqlite3_bind_double(insert, 5, 1000.0 * i);
            sqlite3_bind_double(insert, 6, 1000.0 * i + 22000.0);
            sqlite3_bind_int64(insert, 7, 3550817201LL);
            sqlite3_bind_text(insert, 8, sources[i % 5], -1, SQLITE_STATIC);
            sqlite3_bind_text(insert, 9, "local", -1, SQLITE_STATIC);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::string m_dir;
    std::string m_path;
};

void BM_OpenDatabaseWithHistory(benchmark::State& state)
{
    HistoryFile file;
    for (auto _ : state) {
        stl::ErrorE const result = qelt::QELTDatabase::instance().open();
        if (result != stl::ErrorE::Ok) {
            state.SkipWithError("open failed");
            break;
        }
        state.PauseTiming();
        qelt::g_database.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = kHistoryRows;
}

BENCHMARK(BM_OpenDatabaseWithHistory)->Unit(benchmark::kMillisecond);

} // namespace
