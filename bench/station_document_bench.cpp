// The station cloud documents of a fully loaded station: the full document with 65535 cards and 16
// charging points (time, and the process's peak resident memory after building it), and one delta
// of the 10 s update cycle with the 16 charging points charging.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "support/test_backend.h"

namespace {

constexpr int kCards = 65535;
constexpr int kChargingPoints = 16;

long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // [KiB]
}

class LoadedStation {
public:
    LoadedStation()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-document-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        // nothing of the host: the telemetry sampler finds no files
        setenv("QELT_HOST_ROOT", (m_dir + "/host").c_str(), 1);
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        std::string const config = m_dir + "/config.json";
        qelt::setConfigPath(config.c_str());
        if (qelt::ConfigManager::instance().init(config) != stl::ErrorE::Ok) {
            throw std::runtime_error("configuration did not load");
        }
        std::string const database = m_dir + "/database";
        qelt::setDatabasePath(database.c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("open failed");
        }
        qelt::g_database.reset();
        fillCards(database);
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("reopen failed");
        }
        m_backend.install();
        for (int i = 0; i < kChargingPoints; ++i) {
            qelt::cp::InternalId const id = m_backend.createCP(qelt::cp::common::CurrentFlowE::AC, i + 1);
            if (!id.isValid()) {
                throw std::runtime_error("charging point not created");
            }
            m_backend.send(qelt::cp::CPEventE::VehicleConnected, id);
            m_backend.send(qelt::cp::CPEventE::ChargingStarted, id);
        }
    }
    ~LoadedStation()
    {
        qelt::g_database.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    LoadedStation(LoadedStation const&) = delete;
    LoadedStation& operator=(LoadedStation const&) = delete;

private:
    static void fillCards(std::string const& path)
    {
        sqlite3* db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO rfid_cards (uid, name, added_at, expire_at, expires, suspended, updated, "
                           "uuid, sync_version) VALUES (?, ?, 1700000000000, 0, 0, 0, 0, ?, 1);",
                           -1, &insert, nullptr);
        for (int i = 0; i < kCards; ++i) {
            char uid[16];
            std::snprintf(uid, sizeof(uid), "04%06X80", static_cast<unsigned>(i));
            std::string const name = "card " + std::to_string(i);
            std::string const uuid = std::to_string(100000 + i);
            sqlite3_bind_text(insert, 1, uid, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, uuid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }

    std::string m_dir;
    qelt::test::TestBackend m_backend;
};

LoadedStation& station()
{
    static LoadedStation loaded;
    return loaded;
}

void BM_FullDocument(benchmark::State& state)
{
    station();
    size_t cards = 0;
    for (auto _ : state) {
        nlohmann::json const doc = qelt::DeviceManager::instance().getDataJSON(qelt::ServerSyncVersions());
        cards = doc["rfid_cards"].size();
        benchmark::DoNotOptimize(cards);
    }
    if (cards != static_cast<size_t>(kCards)) {
        state.SkipWithError("not every card in the document");
    }
    state.counters["peak_rss_kib"] = static_cast<double>(peakRssKb());
}
BENCHMARK(BM_FullDocument)->Unit(benchmark::kMillisecond);

void BM_DeltaCycle(benchmark::State& state)
{
    station();
    for (auto _ : state) {
        nlohmann::json doc;
        std::vector<uint64_t> ids;
        bool const built = qelt::DeviceManager::instance().getDeltaDataJSON(doc, ids);
        qelt::DeviceManager::instance().deltaDataAcknowledged();
        benchmark::DoNotOptimize(built);
        if (!doc.is_null() && doc.value("evse", nlohmann::json::array()).size() != kChargingPoints) {
            state.SkipWithError("not every charging point in the delta");
            break;
        }
    }
}
BENCHMARK(BM_DeltaCycle)->Unit(benchmark::kMicrosecond);

} // namespace
