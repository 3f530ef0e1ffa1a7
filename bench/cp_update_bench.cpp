// Latency of one charging update of the charging-point core with the station's real persistence:
// 16 charging points, each in an open session with a history row in a real station database and a
// metric spool in the working directory, updated once per second of (manual) station time, as board
// back-ends do at 1 Hz.
//
// BM_ChargingUpdate16At1Hz  one round: one ChargingUpdate for each of the 16 charging points, then
//                           the station clock moves one second. Per item: one update, which holds
//                           the main lock for the accounting, the metric sample (a spool append when
//                           it is news) and the history row update (one SQLite commit).
// BM_ChargingUpdateSteady   the same with steady power, so the metric sampler keeps one sample in
//                           30: the time is mostly the history row update.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log/logger.h"
#include "qelt/config_paths.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/qelt_database.h"
#include "stl/time.h"

namespace {

using qelt::cp::CPEventData;
using qelt::cp::CPEventE;
using qelt::cp::GeneralCPManager;
using qelt::cp::InternalId;

constexpr uint32_t kChargingPoints = 16;

stl::time::ManualClock& stationClock()
{
    static stl::time::ManualClock clock(stl::time::Sec(1000), stl::time::Sec(1773043503));
    return clock;
}

std::vector<InternalId> const& chargingPoints()
{
    static std::vector<std::unique_ptr<qelt::CurrentConsumerBase>> consumers;
    static std::vector<InternalId> const ids = [] {
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        std::string pattern = (std::filesystem::temp_directory_path() / "qelt-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
            std::abort();
        }
        qelt::setDatabasePath((pattern + "/database").c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok) {
            std::abort();
        }
        stl::time::setClockSource(&stationClock());
        GeneralCPManager& manager = GeneralCPManager::instance();
        std::vector<InternalId> made;
        for (uint32_t index = 1; index <= kChargingPoints; ++index) {
            InternalId const id(2000 + index);
            consumers.push_back(std::make_unique<qelt::CurrentConsumerBase>());
            manager.registerCP(id, qelt::cp::common::CurrentFlowE::AC, consumers.back().get());
            CPEventData event;
            event.id = id;
            event.type = CPEventE::VehicleConnected;
            manager.handleCPEvent(event);
            event.type = CPEventE::ChargingStarted;
            event.session.token = "bench";
            event.session.startEnergy = 0.0f;
            manager.handleCPEvent(event);
            made.push_back(id);
        }
        return made;
    }();
    return ids;
}

void runRounds(benchmark::State& state, bool varyPower)
{
    std::vector<InternalId> const& ids = chargingPoints();
    GeneralCPManager& manager = GeneralCPManager::instance();
    CPEventData update;
    update.type = CPEventE::ChargingUpdate;
    update.session.voltage = {{230.0f, 230.0f, 230.0f}};
    update.session.current = {{16.0f, 16.0f, 16.0f}};
    float energy = 0.0f;
    uint64_t round = 0;
    for (auto _ : state) {
        energy += 3.07f; // 11 kW for one second [Wh]
        ++round;
        update.session.energy = energy;
        update.session.activePower = varyPower && (round % 2 == 0) ? 11040.0f : 10500.0f;
        for (InternalId const& id : ids) {
            update.id = id;
            manager.handleCPEvent(update);
        }
        stationClock().advance(stl::time::Sec(1));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(ids.size()));
}

void BM_ChargingUpdate16At1Hz(benchmark::State& state)
{
    runRounds(state, true);
}
BENCHMARK(BM_ChargingUpdate16At1Hz)->Unit(benchmark::kMicrosecond);

void BM_ChargingUpdateSteady(benchmark::State& state)
{
    runRounds(state, false);
}
BENCHMARK(BM_ChargingUpdateSteady)->Unit(benchmark::kMicrosecond);

} // namespace
