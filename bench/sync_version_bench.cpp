// Station sync versions: what one draw costs (the configuration file is written only when the
// reserved mark is reached), the stall a draw adds to another thread that reads the device
// manager's records meanwhile (p99), and a 1000-card import through the card store with a version
// stamped on every card. Counters: "writes_per_1000" is how often the file changed per 1000 draws.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_device.h"
#include "qelt/rfid/rfid_card_data.h"

namespace {

// One station directory for the whole program: configuration file and database.
class Station {
public:
    static Station& instance()
    {
        static Station station;
        return station;
    }
    std::string const& dir() const { return m_dir; }

private:
    Station()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-sync-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
        logging::getLogger();
        logging::setLevel(spdlog::level::warn); // per-draw debug lines would dominate
        std::string const config = m_dir + "/config.json";
        qelt::setConfigPath(config.c_str());
        if (qelt::ConfigManager::instance().init(config) != stl::ErrorE::Ok) {
            throw std::runtime_error("config init failed");
        }
        std::string const database = m_dir + "/database";
        qelt::setDatabasePath(database.c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("database open failed");
        }
    }
    ~Station()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::string m_dir;
};

uint64_t storedMark()
{
    return qelt::ConfigManager::instance().getSection("device").value("sync_version", uint64_t{0});
}

// One draw; the file is written once per reserve.
void BM_NextSyncVersion(benchmark::State& state)
{
    Station::instance();
    uint64_t const markBefore = storedMark();
    for (auto _ : state) {
        benchmark::DoNotOptimize(qelt::nextSyncVersion());
    }
    // each write moves the mark by one reserve
    uint64_t const writes = (storedMark() - markBefore) / qelt::DeviceManager::kSyncVersionReserve;
    double const draws = static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["writes_per_1000"] = 1000.0 * static_cast<double>(writes) / draws;
}
BENCHMARK(BM_NextSyncVersion)->Iterations(20000);

// A reader of the device manager's records (a snapshot, as the websocket publisher and the HTTP
// threads take) beside a thread that draws versions as fast as it can: p99 and max of one read.
void BM_SnapshotStallBesideDraws(benchmark::State& state)
{
    Station::instance();
    std::atomic<bool> stop{false};
    std::thread drawer([&stop] {
        while (!stop.load()) {
            (void)qelt::nextSyncVersion();
        }
    });
    std::vector<double> latencies;
    latencies.reserve(200000);
    for (auto _ : state) {
        auto const begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(qelt::DeviceManager::instance().syncVersion());
        auto const end = std::chrono::steady_clock::now();
        latencies.push_back(std::chrono::duration<double, std::micro>(end - begin).count());
    }
    stop.store(true);
    drawer.join();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
        state.counters["max_us"] = latencies.back();
    }
}
BENCHMARK(BM_SnapshotStallBesideDraws)->Iterations(100000)->UseRealTime();

// 1000 new cards, each stamped with a fresh version as the card import does, into the card table.
void BM_CardImport1000(benchmark::State& state)
{
    Station::instance();
    uint32_t serial = 0;
    uint64_t writesBefore = 0;
    uint64_t writes = 0;
    for (auto _ : state) {
        writesBefore = storedMark();
        for (int i = 0; i < 1000; ++i) {
            qelt::rfid::RFIDCardData card;
            char uid[16];
            std::snprintf(uid, sizeof uid, "04%08X", ++serial);
            card.uid.set(stl::String(uid));
            card.sync_version.set(qelt::nextSyncVersion());
            qelt::cp::InternalId id;
            if (qelt::QELTDatabase::instance().addRFIDCard(card, id) != stl::ErrorE::Ok) {
                state.SkipWithError("card insert failed");
                return;
            }
        }
        uint64_t const after = storedMark();
        writes += (after - writesBefore + qelt::DeviceManager::kSyncVersionReserve - 1) /
                  qelt::DeviceManager::kSyncVersionReserve;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
    state.counters["config_writes_per_import"] =
        static_cast<double>(writes) / static_cast<double>(std::max<int64_t>(1, static_cast<int64_t>(state.iterations())));
}
BENCHMARK(BM_CardImport1000)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace
