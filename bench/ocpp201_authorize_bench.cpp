// Authorize round trip of a card reader's thread through the OCPP 2.0.1 service while the
// service's worker sends TransactionEvents of charging points on the same connection: the time a
// tap waits behind the worker's calls (the stack sends one CALL at a time). Against the local
// central system (tests/peers/central_system.js, ocpp2.0.1, strict schema validation), with
// simulated charging points in the real core and the test clock running the sample intervals fast.
//
//     bash scripts/bench.sh --benchmark_filter=Ocpp201

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/current_limiter/current_consumer_base.h"
#include "qelt/ocpp/ocpp201_service.h"
#include "support/station_scratch.h"
#include "support/test_clock.h"

namespace {

// The checkout root, absolute (the scratch station changes the working directory).
std::string benchSourceDir() { return QELT_BENCH_SOURCE_DIR; }

} // namespace

#define QELT_SOURCE_DIR benchSourceDir()
#include "../tests/support/central_system.cpp"

namespace {

namespace sim = qelt::cp::simulator;
using qelt::cp::InternalId;

bool applyAction(InternalId id, sim::SimActionTypeE type, char const* token = "")
{
    sim::SimAction action;
    action.type = static_cast<uint32_t>(type);
    action.power = 7400;
    action.token = stl::String(token);
    return sim::SimulatorManager::instance().applyAction(id, action);
}

// Argument: charging points charging (each sends one TransactionEvent per 5 s sample interval;
// the test clock runs 50 times faster than real time, so about 10 events per second each).
void BM_Ocpp201AuthorizeWhileTransactionEvents(benchmark::State& state)
{
    std::string const why = qelt::test::CentralSystem::unavailableReason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    qelt::test::ScratchStation station;
    station.initConfig();
    std::string const schemas = benchSourceDir() + "/tests/peers/node_modules/ocpp-rpc/lib/schemas/ocpp2_0_1.json";
    if (!qelt::test::runProgram({"mkdir", "-p", station.path("schemas/ocpp20")}) ||
        !qelt::test::runProgram({"cp", schemas, station.path("schemas/ocpp20/ocpp2_0_1.json")})) {
        state.SkipWithError("no OCPP 2.0.1 schemas");
        return;
    }
    qelt::test::TestClock clock;
    qelt::cp::GeneralCPManager& core = qelt::cp::GeneralCPManager::instance();
    core.registerVendorManager(&sim::SimulatorVendorManager::instance());
    int const points = static_cast<int>(state.range(0));
    std::vector<InternalId> ids;
    for (int i = 0; i < std::max(points, 1); ++i) {
        InternalId const id = sim::SimulatorManager::instance().addCP(
            qelt::cp::common::CurrentFlowE::AC, stl::String("Sim AC"), stl::String("cable"), stl::String("type2"),
            stl::String("3-phase"), 0, 0.0f, 0.0f, InternalId(0), false, false);
        core.updateCP(id, {{"connector_id", i + 1}}, qelt::cp::PrivilegesE::User);
        ids.push_back(id);
    }
    qelt::test::CentralSystem cs;
    qelt::test::CentralSystem::Options options;
    options.protocol = "ocpp2.0.1";
    if (!cs.start(options)) {
        state.SkipWithError("the central system did not start");
        return;
    }
    qelt::Ocpp201Service service;
    service.init({{"server_url", cs.url()}, {"station_id", "BENCH201"}, {"call_request_timeout_ms", 600000}});
    if (!service.start()) {
        state.SkipWithError("the service did not start");
        return;
    }
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (service.connectionStatus() != qelt::protocol::ProtocolConnectionStatusE::Connected &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (service.connectionStatus() != qelt::protocol::ProtocolConnectionStatusE::Connected) {
        state.SkipWithError("not accepted by the central system");
        return;
    }
    for (int i = 0; i < points; ++i) {
        applyAction(ids[i], sim::SimActionTypeE::ConnectVehicle);
        core.authorizeSession(stl::String("BENCH-TAG"), qelt::cp::common::AuthorizedByE::RFID,
                              stl::Optional<InternalId>(ids[i]), false, nullptr);
        applyAction(ids[i], sim::SimActionTypeE::StartCharging);
    }
    std::atomic<bool> driving{true};
    std::thread driver([&] {
        while (driving.load()) {
            clock.advance(stl::time::Millis(500));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::size_t const eventsBefore = qelt::test::CentralSystem::calls(cs.log(), "TransactionEvent").size();
    auto const started = std::chrono::steady_clock::now();

    std::vector<double> latencies;
    for (auto _ : state) {
        auto const t0 = std::chrono::steady_clock::now();
        int const result = service.authorizeIdTag(stl::String("04A1B2C3"),
                                                  qelt::protocol::IProtocolService::IdTokenTypeE::Iso14443);
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (result != 0) {
            state.SkipWithError("Authorize failed");
            break;
        }
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    driving.store(false);
    driver.join();
    service.stop();
    std::size_t const events = qelt::test::CentralSystem::calls(cs.log(), "TransactionEvent").size() - eventsBefore;
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, std::size_t(q * latencies.size()))]; };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.counters["max_us"] = latencies.back();
    }
    state.counters["tx_events_per_s"] = seconds > 0 ? double(events) / seconds : 0.0;
    sim::SimulatorManager::instance().stop();
}
BENCHMARK(BM_Ocpp201AuthorizeWhileTransactionEvents)
    ->Arg(0)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(2000);

} // namespace
