// Board polls with 8 simulated boards on one bus, as the bus worker makes them: each poll under
// the bus lock, one main control exchange, the events and live measurements handed to the core.
//
// BM_PollEightBoards/<charging>  one iteration polls all 8 boards once; counters give the
//   distribution of one poll, which is the time the bus lock is held for it (p50, p90, p99, max
//   in microseconds). With charging, every board is authorized by a card and charging, so each
//   poll also makes the charging update with the card's energy written to the station database.
// BM_CardEnergyWrite  the card-energy database write of a charging update alone.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "evse_board_sim.h"
#include "log/logger.h"
#include "qelt/config_paths.h"
#include "qelt/cp/manufacturer/morvalex/evse/evse_device.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/qelt_database.h"

namespace {

using qelt::EVSE;
using Sim = qelt::test::EvseBoardSim;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBoards = 8;

// A scratch working directory with the station database.
struct ScratchDatabase {
    ScratchDatabase()
    {
        char pattern[] = "/tmp/qelt-evse-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        qelt::setDatabasePath((dir + "/database").c_str());
        (void)qelt::QELTDatabase::instance().open();
    }
    std::string dir;
};

ScratchDatabase& database()
{
    static ScratchDatabase db;
    return db;
}

qelt::rfid::RFIDCardData card(uint32_t n)
{
    qelt::rfid::RFIDCardData c;
    c.uid.set(stl::String(("04BE" + std::to_string(1000 + n)).c_str()));
    qelt::cp::InternalId id;
    (void)qelt::QELTDatabase::instance().addRFIDCard(c, id);
    c.internal_id.set(id);
    return c;
}

void BM_PollEightBoards(benchmark::State& state)
{
    bool const charging = state.range(0) != 0;
    logging::getLogger()->set_level(spdlog::level::err);
    database();
    qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
    limits.setPhaseCount(3);
    (void)limits.setMainBreakerCurrent(200.0f);
    (void)limits.setChargerBreakerCurrent(200.0f);

    Sim sim;
    sim.setEcho(true);
    for (uint32_t id = 2; id <= kBoards; ++id) {
        sim.addBoard(id);
    }
    stl::driver::board::RS485 bus;
    if (!bus.open(sim.path(), stl::driver::board::UART::kBusOpenMode, stl::driver::board::UARTConfig{115200, 0, 0, 0})) {
        state.SkipWithError("bus did not open");
        return;
    }
    std::vector<std::unique_ptr<EVSE::EVSEDevice>> boards;
    for (uint32_t id = 1; id <= kBoards; ++id) {
        qelt::EVSEInternalConfig config;
        config.evseId.set(id);
        config.internalId.set(qelt::cp::InternalId(100 + id));
        config.chargingMode.set(hardware::evse::EVSEChargingModeE::ThreePhase);
        config.chargingCurrentMaxCustom.set(16);
        auto board = std::make_unique<EVSE::EVSEDevice>(bus, stl::time::Millis(1000), config);
        (void)board->configureHardware();
        (void)board->evseInternalSet(config);
        boards.push_back(std::move(board));
    }
    if (charging) {
        for (uint32_t id = 1; id <= kBoards; ++id) {
            sim.update(id, [](Sim::Board& b) {
                b.status.vehicle = 1;
                b.status.current[0] = b.status.current[1] = b.status.current[2] = 100;
            });
        }
        for (auto& board : boards) {
            (void)board->poll();
        }
        for (uint32_t i = 0; i < kBoards; ++i) {
            qelt::rfid::RFIDCardData const c = card(i);
            (void)boards[i]->authorize(&c);
        }
        for (uint32_t id = 1; id <= kBoards; ++id) {
            sim.update(id, [](Sim::Board& b) {
                b.status.vehicle = 2;
                b.status.charging = 2;
            });
        }
    }

    std::vector<double> pollUs;
    for (auto _ : state) {
        if (charging) {
            for (uint32_t id = 1; id <= kBoards; ++id) {
                sim.update(id, [](Sim::Board& b) { b.status.totalEnergy += 3; });
            }
        }
        for (auto& board : boards) {
            auto const start = Clock::now();
            {
                stl::LockGuard<stl::Mutex> busLock(bus.busLock());
                benchmark::DoNotOptimize(board->poll());
            }
            pollUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    std::sort(pollUs.begin(), pollUs.end());
    auto at = [&](double q) { return pollUs.empty() ? 0.0 : pollUs[static_cast<std::size_t>(q * (pollUs.size() - 1))]; };
    state.counters["poll_p50_us"] = at(0.5);
    state.counters["poll_p90_us"] = at(0.9);
    state.counters["poll_p99_us"] = at(0.99);
    state.counters["poll_max_us"] = pollUs.empty() ? 0.0 : pollUs.back();
    state.counters["polls"] = static_cast<double>(pollUs.size());
    boards.clear();
}
BENCHMARK(BM_PollEightBoards)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CardEnergyWrite(benchmark::State& state)
{
    logging::getLogger()->set_level(spdlog::level::err);
    database();
    qelt::rfid::RFIDCardData c = card(99);
    for (auto _ : state) {
        c.overall_energy.set(c.overall_energy.get() + 3);
        benchmark::DoNotOptimize(qelt::QELTDatabase::instance().updateRFIDCard(c));
    }
}
BENCHMARK(BM_CardEnergyWrite)->Unit(benchmark::kMicrosecond);

} // namespace
