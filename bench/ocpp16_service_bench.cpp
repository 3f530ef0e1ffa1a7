// The OCPP 1.6 charge-point service against the local central system (tests/peers, strict mode,
// loopback) with eight hand-driven simulated charging points through the real core:
// - the delay from a core event on a point to the StatusNotification the central system receives,
//   with all eight connectors changing state at once (p50, p99);
// - the cost of the periodic MeterValues of eight open transactions at a 5 s interval: processor
//   time of the whole process per second beside the same station with the interval at 0.
// Each case runs in a child process of its own (fresh singletons, its own scratch directory).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "child_output.h"
#include "log/logger.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/ocpp/ocpp16_service.h"
#include "support/station_scratch.h"

namespace {

std::string benchSourceDir()
{
    std::string const file = __FILE__;
    std::string const bench = "/bench/";
    auto const pos = file.rfind(bench);
    // Absolute: every case runs in a scratch directory of its own.
    return std::filesystem::absolute(pos == std::string::npos ? std::string(".") : file.substr(0, pos)).string();
}

} // namespace

#define QELT_SOURCE_DIR benchSourceDir()
#include "../tests/support/central_system.cpp"

namespace {

namespace sim = qelt::cp::simulator;
using qelt::test::CentralSystem;

constexpr int kPoints = 8;
constexpr int kRounds = 25; // each round: all eight plugged in, then all eight unplugged

double epochMs()
{
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double cpuSeconds()
{
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return -1.0;
    }
    std::sort(values.begin(), values.end());
    std::size_t const index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return values[index];
}

bool act(qelt::cp::InternalId id, sim::SimActionTypeE type)
{
    sim::SimAction action;
    action.type = static_cast<uint32_t>(type);
    return sim::SimulatorManager::instance().applyAction(id, action);
}

// Station with eight points on connectors 1..8 and the service connected; the ids.
std::vector<qelt::cp::InternalId> setUpStation(CentralSystem& cs, qelt::Ocpp16Service& service)
{
    qelt::cp::GeneralCPManager& core = qelt::cp::GeneralCPManager::instance();
    core.registerVendorManager(&sim::SimulatorVendorManager::instance());
    sim::SimulatorManager::instance().start();
    std::vector<qelt::cp::InternalId> ids;
    for (int i = 1; i <= kPoints; ++i) {
        qelt::cp::InternalId const id = sim::SimulatorManager::instance().addCP(
            qelt::cp::common::CurrentFlowE::AC, stl::String("Bench AC"), stl::String("cable"), stl::String("type2"),
            stl::String("3-phase"), 0, 0.0f, 0.0f, qelt::cp::InternalId(0), false, false);
        core.updateCP(id, {{"connector_id", i}}, qelt::cp::PrivilegesE::User);
        ids.push_back(id);
    }
    service.init({{"server_url", cs.url()}, {"station_id", "BENCH16"}});
    service.start();
    cs.waitFor([](CentralSystem::Log const& log) { return CentralSystem::calls(log, "StatusNotification").size() >= kPoints; },
               std::chrono::milliseconds(30000));
    return ids;
}

// Delay of each StatusNotification [ms] from the events of one round (all eight points at once).
std::string measureLatency()
{
    CentralSystem cs;
    if (!cs.start()) {
        return "error central system";
    }
    qelt::Ocpp16Service service;
    std::vector<qelt::cp::InternalId> const ids = setUpStation(cs, service);
    std::vector<double> delays;
    std::size_t seen = CentralSystem::calls(cs.log(), "StatusNotification").size();
    for (int round = 0; round < 2 * kRounds; ++round) {
        bool const plug = round % 2 == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 100)); // random phase to the pass
        double const at = epochMs();
        for (qelt::cp::InternalId id : ids) {
            act(id, plug ? sim::SimActionTypeE::ConnectVehicle : sim::SimActionTypeE::DisconnectVehicle);
        }
        if (!cs.waitFor([&](CentralSystem::Log const& log) {
                return CentralSystem::calls(log, "StatusNotification").size() >= seen + kPoints;
            }, std::chrono::milliseconds(20000))) {
            return "error statuses missing";
        }
        CentralSystem::Log const calls = CentralSystem::calls(cs.log(), "StatusNotification");
        for (std::size_t i = seen; i < seen + kPoints; ++i) {
            delays.push_back(calls[i]["t"].get<double>() - at);
        }
        seen += kPoints;
    }
    service.destroy();
    sim::SimulatorManager::instance().stop();
    char text[128];
    std::snprintf(text, sizeof(text), "%f %f %f %zu", percentile(delays, 0.5), percentile(delays, 0.99),
                  *std::max_element(delays.begin(), delays.end()), delays.size());
    return text;
}

// Processor time per second of the whole process over a window, with eight transactions open and
// the given sample interval; also the MeterValues received.
std::string measureMeterCost(int intervalSec)
{
    CentralSystem cs;
    if (!cs.start()) {
        return "error central system";
    }
    qelt::Ocpp16Service service;
    std::vector<qelt::cp::InternalId> const ids = setUpStation(cs, service);
    cs.call("ChangeConfiguration", {{"key", "MeterValueSampleInterval"}, {"value", std::to_string(intervalSec)}});
    // Clock-aligned values off, so only the periodic ones count.
    cs.call("ChangeConfiguration", {{"key", "ClockAlignedDataInterval"}, {"value", "0"}});
    int n = 0;
    for (qelt::cp::InternalId id : ids) {
        act(id, sim::SimActionTypeE::ConnectVehicle);
        std::string const tag = "BENCH-TAG-" + std::to_string(++n);
        qelt::cp::GeneralCPManager::instance().authorizeSession(stl::String(tag.c_str()),
                                                                qelt::cp::common::AuthorizedByE::OCPP,
                                                                stl::Optional<qelt::cp::InternalId>(id), false, nullptr);
    }
    if (!cs.waitFor([](CentralSystem::Log const& log) {
            return CentralSystem::calls(log, "StartTransaction").size() >= kPoints;
        }, std::chrono::milliseconds(30000))) {
        return "error transactions missing";
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::size_t const before = CentralSystem::calls(cs.log(), "MeterValues").size();
    double const cpu0 = cpuSeconds();
    auto const t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    double const cpu = cpuSeconds() - cpu0;
    double const wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::size_t const meters = CentralSystem::calls(cs.log(), "MeterValues").size() - before;
    service.destroy();
    sim::SimulatorManager::instance().stop();
    char text[128];
    std::snprintf(text, sizeof(text), "%f %zu %f", cpu / wall * 1000.0, meters, wall);
    return text;
}

// Runs `body` in a child in a scratch station; its one line of figures.
template <typename Body>
std::string inChild(Body body)
{
    return qelt::bench::outputOfChild([&body](int fd) {
        std::string line;
        try {
            logging::setLevel(logging::LvlE::Error);
            qelt::test::ScratchStation station;
            station.initConfig();
            line = body();
        } catch (std::exception const& e) {
            line = std::string("error ") + e.what();
        }
        ssize_t const written = ::write(fd, line.data(), line.size());
        (void)written;
    });
}

void BM_StatusNotificationDelay8(benchmark::State& state)
{
    std::string const why = CentralSystem::unavailableReason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        std::string const line = inChild(measureLatency);
        double p50 = 0, p99 = 0, max = 0;
        std::size_t count = 0;
        if (std::sscanf(line.c_str(), "%lf %lf %lf %zu", &p50, &p99, &max, &count) != 4) {
            state.SkipWithError(line.c_str());
            return;
        }
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        state.counters["max_ms"] = max;
        state.counters["samples"] = static_cast<double>(count);
    }
}
BENCHMARK(BM_StatusNotificationDelay8)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MeterValuesCost8(benchmark::State& state)
{
    std::string const why = CentralSystem::unavailableReason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        double cpuOff = 0, cpuOn = 0, wallOff = 0, wallOn = 0;
        std::size_t metersOff = 0, metersOn = 0;
        std::string const off = inChild([] { return measureMeterCost(0); });
        std::string const on = inChild([] { return measureMeterCost(5); });
        if (std::sscanf(off.c_str(), "%lf %zu %lf", &cpuOff, &metersOff, &wallOff) != 3 ||
            std::sscanf(on.c_str(), "%lf %zu %lf", &cpuOn, &metersOn, &wallOn) != 3) {
            state.SkipWithError((off + " / " + on).c_str());
            return;
        }
        state.counters["cpu_ms_per_s_interval0"] = cpuOff;
        state.counters["cpu_ms_per_s_interval5"] = cpuOn;
        state.counters["meter_values_per_s"] = static_cast<double>(metersOn) / wallOn;
        double const perMessage = metersOn > 0 ? (cpuOn - cpuOff) * wallOn / static_cast<double>(metersOn) : -1.0;
        state.counters["cpu_ms_per_meter_value"] = perMessage;
    }
}
BENCHMARK(BM_MeterValuesCost8)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
