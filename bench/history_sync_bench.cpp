// What the charging history costs the disk: the syncs of a station whose charging points run sessions back
// to back for an hour of the test clock, each point reporting once a second (start, updates, stop, the
// session's metrics spooled by its sampler), counted at the disk's edge (a VFS over the real one) on a
// real database file, and at the spool's file operations for the metric spools.
// Counters: syncs per hour of charging (write-ahead log and database file, the file being synced only at
// a checkpoint; metric spools, file and folder) and per session started in that hour.

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "log/logger.h"
#include "qelt/metrics/session_metric_sampler.h"
#include "qelt/metrics/spool_file.h"
#include "qelt/qelt_database.h"
#include "support/sync_counting_vfs.h"
#include "support/test_clock.h"

namespace {

constexpr int64_t kHourS = 3600;

class ScratchDir {
public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-sync-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_dir = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    ScratchDir(ScratchDir const&) = delete;
    ScratchDir& operator=(ScratchDir const&) = delete;
    std::string file(char const* name) const { return m_dir + "/" + name; }

private:
    std::string m_dir;
};

struct Point {
    std::string id;
    unsigned long row = 0;
    int64_t startedS = 0;
    float startWh = 0.0f;
    qelt::metrics::SessionMetricSampler metrics;
};

std::atomic<uint64_t> g_spoolSyncs{0};

// Every fdatasync and folder fsync of the spools, appends and rewrites alike.
qelt::metrics::SpoolFaultE countSpoolSync(qelt::metrics::SpoolStepE step)
{
    using qelt::metrics::SpoolStepE;
    if (step == SpoolStepE::TempSync || step == SpoolStepE::DirectorySync || step == SpoolStepE::AppendSync ||
        step == SpoolStepE::EntrySync) {
        g_spoolSyncs.fetch_add(1);
    }
    return qelt::metrics::SpoolFaultE::None;
}

// A sample of a session charging at 7.2 kW, `seconds` into it.
qelt::metrics::MetricSample chargingSample(uint32_t seconds, float energyWh)
{
    qelt::metrics::MetricSample sample;
    sample.t = seconds;
    sample.energy_wh = energyWh;
    sample.power_w = 7200.0f;
    sample.req_w = 7360.0f;
    sample.avail_w = 7360.0f;
    return sample;
}

// Arguments: charging points, session length [min].
void BM_ChargingHourSyncs(benchmark::State& state)
{
    int const points = static_cast<int>(state.range(0));
    int64_t const sessionS = state.range(1) * 60;
    logging::getLogger();
    logging::setLevel(spdlog::level::warn);
    auto& db = qelt::QELTDatabase::instance();
    stl::String const blob(std::string(4096, 'Q').c_str()); // a session's samples, gzip and base64 encoded
    for (auto _ : state) {
        state.PauseTiming();
        qelt::test::SyncCountingVfs disk;
        {
            ScratchDir dir;
            qelt::test::TestClock clock;
            qelt::setDatabasePath(dir.file("database").c_str());
            if (db.open() != stl::ErrorE::Ok) {
                state.SkipWithError("open failed");
                break;
            }
            std::vector<Point> running(static_cast<size_t>(points));
            for (int p = 0; p < points; ++p) {
                running[static_cast<size_t>(p)].id = std::to_string(305419896 + p);
            }
            disk.reset();
            g_spoolSyncs.store(0);
            qelt::metrics::setSpoolFaultHook(&countSpoolSync);
            state.ResumeTiming();
            double sessions = 0;
            for (int64_t now = 0; now < kHourS; ++now) {
                clock.advance(stl::time::Sec(1));
                for (int p = 0; p < points; ++p) {
                    Point& point = running[static_cast<size_t>(p)];
                    // Starts are staggered, so the points' boundaries do not share a sync.
                    int64_t const phase = (now + p * 97) % sessionS;
                    float const energy = point.startWh + 2.0f * static_cast<float>(now - point.startedS); // 7.2 kW
                    if (phase == 0 && point.row != 0) {
                        uint64_t const seconds = static_cast<uint64_t>(now - point.startedS);
                        db.updateLastCharging(point.row, energy, 0, 0, energy - point.startWh, seconds, 0, 0, seconds,
                                              qelt::cp::common::StopReasonE::EvDisconnected, "ev");
                        point.metrics.endSession();
                        db.updateChargingMetrics(static_cast<int64_t>(point.row), blob,
                                                 "cjson-gz-b64", 1, static_cast<uint32_t>(seconds / 10));
                        point.metrics.removeSpool();
                        point.row = 0;
                    }
                    if (point.row == 0) {
                        sessions += 1;
                        point.startedS = now;
                        point.startWh = energy;
                        db.writeChargingStart("04A1B2C3", "04A1B2C3", energy, stl::String(point.id.c_str()),
                                              qelt::cp::common::AuthorizedByE::RFID, point.row, 1,
                                              qelt::ChargingRecordPricing());
                        std::string const spool =
                            dir.file(qelt::metrics::SessionMetricSampler::spoolPathFor(point.row).c_str());
                        point.metrics.startSession(point.row, static_cast<uint64_t>(now) * 1000,
                                                   stl::String(spool.c_str()));
                        continue;
                    }
                    uint64_t const seconds = static_cast<uint64_t>(now - point.startedS);
                    point.metrics.offerSample(chargingSample(static_cast<uint32_t>(seconds), energy),
                                              static_cast<uint64_t>(now) * 1000, false);
                    db.updateLastCharging(point.row, energy, 0, 0, energy - point.startWh, seconds, 0, 0, seconds,
                                          qelt::cp::common::StopReasonE::Unknown, "");
                }
            }
            state.PauseTiming();
            qelt::metrics::setSpoolFaultHook(nullptr);
            for (Point& point : running) {
                point.metrics.removeSpool();
            }
            double const wal = static_cast<double>(disk.walSyncs());
            double const file = static_cast<double>(disk.databaseSyncs());
            double const spools = static_cast<double>(g_spoolSyncs.load());
            state.counters["wal_syncs_per_hour"] = wal;
            state.counters["db_syncs_per_hour"] = file;
            state.counters["spool_syncs_per_hour"] = spools;
            state.counters["syncs_per_hour"] = wal + file + spools;
            state.counters["sessions_per_hour"] = sessions;
            state.counters["syncs_per_session"] = sessions > 0 ? (wal + file + spools) / sessions : 0;
            qelt::g_database.reset();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ChargingHourSyncs)
    ->ArgNames({"points", "session_min"})
    ->Args({1, 20})
    ->Args({4, 20})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
