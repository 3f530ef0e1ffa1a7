// Status copies and charging updates of the charging-point core at full load: 16 charging points,
// each in a session whose power series holds the full 3600 samples.
//
// BM_UserGetStatus16     one completed status copy of every charging point (the websocket push and
//                        the HTTP status list do this).
// BM_ChargingUpdateHold  one ChargingUpdate of one charging point with a full series. No listener and
//                        no vendor call is involved, so the time is the main-lock hold of the update
//                        plus one uncontended lock and unlock.
// BM_LiveMeasurement     one board poll's live measurement, which walks every charging point for the
//                        station voltage while it holds the main lock.
// BM_SessionEndMainLockWait
//                        the end of a session with 10 000 metric samples, while another thread keeps
//                        taking the main lock as the status readers do: the time of the stop on its
//                        thread, and the longest the other thread waited for the main lock meanwhile.
//
// The station database is a real file in a scratch directory (the working directory too, for the
// metric spools), opened as at start-up, so every update writes its session row as on the station.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_database.h"
#include "qelt/qelt_led_strip_manager.h"
#include "stl/time.h"

namespace {

using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;

constexpr uint32_t kChargingPoints = 16;
constexpr std::size_t kSeriesSamples = qelt::cp::general::GeneralStatus::kPowerSeriesMaxSamples;

CPEventData chargingUpdate(InternalId id, float energyWh)
{
    CPEventData update;
    update.type = CPEventE::ChargingUpdate;
    update.id = id;
    update.session.energy = energyWh;
    update.session.overallEnergy = 100000.0f + energyWh;
    update.session.activePower = 11040.0f;
    update.session.voltage = {{230.0f, 230.0f, 230.0f}};
    update.session.current = {{16.0f, 16.0f, 16.0f}};
    return update;
}

// The station database in a scratch directory that is also the working directory; removed at exit.
class ScratchStation {
public:
    ScratchStation()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-cp-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
            throw std::runtime_error("scratch directory failed");
        }
        m_dir = pattern;
        m_path = m_dir + "/database";
        qelt::setDatabasePath(m_path.c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            throw std::runtime_error("database open failed");
        }
    }
    ~ScratchStation()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

private:
    std::string m_dir;
    std::string m_path;
};

// The 16 charging points, charging, each with a full power series. Built once per process.
std::vector<InternalId> const& chargingPoints()
{
    static std::vector<std::unique_ptr<qelt::CurrentConsumerBase>> consumers;
    static std::vector<InternalId> const ids = [] {
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        static ScratchStation station;
        qelt::LEDStripConfigSet leds;
        for (uint32_t zone = 0; zone < kChargingPoints; ++zone) {
            leds.common.ledZones.emplace_back(zone * 10, 10u, zone);
        }
        qelt::LEDStripManager::instance().set(leds);
        GeneralCPManager& manager = GeneralCPManager::instance();
        std::vector<InternalId> made;
        for (uint32_t index = 1; index <= kChargingPoints; ++index) {
            InternalId const id(1000 + index);
            consumers.push_back(std::make_unique<qelt::CurrentConsumerBase>());
            manager.registerCP(id, qelt::cp::common::CurrentFlowE::AC, consumers.back().get());
            {
                GeneralCPManager::MainLock lock(manager);
                manager.findCPNoLock(id)->config.led_zone_index.set(stl::Optional<unsigned int>(index - 1));
            }
            CPEventData event;
            event.id = id;
            event.type = CPEventE::VehicleConnected;
            manager.handleCPEvent(event);
            event.type = CPEventE::ChargingStarted;
            manager.handleCPEvent(event);
            for (std::size_t sample = 0; sample < kSeriesSamples; ++sample) {
                manager.handleCPEvent(chargingUpdate(id, static_cast<float>(sample)));
            }
            made.push_back(id);
        }
        return made;
    }();
    return ids;
}

void BM_UserGetStatus16(benchmark::State& state)
{
    std::vector<InternalId> const& ids = chargingPoints();
    GeneralCPManager& manager = GeneralCPManager::instance();
    qelt::cp::general::GeneralStatus out;
    for (auto _ : state) {
        for (InternalId const& id : ids) {
            manager.userGetStatus(id, out);
            benchmark::DoNotOptimize(out.charging_power_series.data());
        }
    }
    state.counters["series_samples"] = static_cast<double>(out.charging_power_series.size());
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}
BENCHMARK(BM_UserGetStatus16);

void BM_ChargingUpdateHold(benchmark::State& state)
{
    InternalId const id = chargingPoints().front();
    GeneralCPManager& manager = GeneralCPManager::instance();
    CPEventData update = chargingUpdate(id, 5000.0f);
    for (auto _ : state) {
        update.session.energy += 1.0f;
        manager.handleCPEvent(update);
    }
}
BENCHMARK(BM_ChargingUpdateHold);

void BM_LiveMeasurement(benchmark::State& state)
{
    InternalId const id = chargingPoints().front();
    GeneralCPManager& manager = GeneralCPManager::instance();
    std::array<float, 3> const volts{{231.0f, 229.0f, 230.0f}};
    std::array<float, 3> const amps{{16.0f, 16.0f, 16.0f}};
    std::array<float, 3> const hz{{50.0f, 50.0f, 50.0f}};
    for (auto _ : state) {
        manager.updateCPLiveMeasurement(id, volts.data(), amps.data(), 11040.0f, 35.0f, 18.0f, hz.data());
    }
}
BENCHMARK(BM_LiveMeasurement);

void BM_SessionEndMainLockWait(benchmark::State& state)
{
    constexpr std::size_t kSamples = 10000;
    chargingPoints();
    static qelt::CurrentConsumerBase consumer;
    InternalId const id(2000);
    GeneralCPManager& manager = GeneralCPManager::instance();
    manager.registerCP(id, qelt::cp::common::CurrentFlowE::AC, &consumer);

    std::atomic<bool> running{true};
    std::atomic<int64_t> longestWaitNs{0};
    std::thread reader([&] {
        while (running.load()) {
            auto const before = std::chrono::steady_clock::now();
            { GeneralCPManager::MainLock lock(manager); }
            int64_t const waited =
                std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
            int64_t seen = longestWaitNs.load();
            while (waited > seen && !longestWaitNs.compare_exchange_weak(seen, waited)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    int64_t longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        CPEventData event;
        event.id = id;
        event.type = CPEventE::VehicleConnected;
        manager.handleCPEvent(event);
        event.type = CPEventE::ChargingStarted;
        manager.handleCPEvent(event);
        {
            // A long session's samples: 10 000 changes of power and energy, one per 3 s.
            GeneralCPManager::MainLock lock(manager);
            qelt::metrics::SessionMetricSampler& sampler = manager.findCPNoLock(id)->metrics;
            sampler.m_samples.clear();
            for (std::size_t i = 0; i < kSamples; ++i) {
                qelt::metrics::MetricSample sample;
                sample.t = static_cast<uint32_t>(3 * i);
                sample.energy_wh = 2.5f * static_cast<float>(i);
                sample.power_w = 3000.0f + static_cast<float>((i * 37) % 8000);
                sample.v_l1 = 228.0f + static_cast<float>(i % 5);
                sample.a_l1 = sample.power_w / sample.v_l1;
                sampler.m_samples.push_back(sample);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        longestWaitNs.store(0);
        state.ResumeTiming();
        event.type = CPEventE::ChargingStopped;
        event.session.stopReason = qelt::cp::common::StopReasonE::EvDisconnected;
        manager.handleCPEvent(event);
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        longest = std::max(longest, longestWaitNs.load());
        state.ResumeTiming();
    }
    running.store(false);
    reader.join();
    state.counters["samples"] = static_cast<double>(kSamples);
    state.counters["longest_main_lock_wait_ms"] = static_cast<double>(longest) / 1.0e6;
}
BENCHMARK(BM_SessionEndMainLockWait)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
