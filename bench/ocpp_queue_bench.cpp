// Time for the OCPP 1.6 charge point to deliver a queue of 1000 transaction messages
// (100 transactions of StartTransaction, 8 MeterValues and StopTransaction, made while the central
// system was away) once the session with the local central system is up again. Every message is
// answered by tests/peers/central_system.js with strict schema validation, and every answer is
// committed to the stack's SQLite database before the next message goes out.

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ocpp/chargepoint/transaction_store.h"

namespace {

// The checkout root, from this file's place in it (the benchmarks have no test definitions).
std::string benchSourceDir()
{
    std::string const file = __FILE__;
    std::string const bench = "/bench/";
    auto const pos = file.rfind(bench);
    return pos == std::string::npos ? std::string(".") : file.substr(0, pos);
}

} // namespace

// The test helper that runs the central system, compiled into this program.
#define QELT_SOURCE_DIR benchSourceDir()
#include "../tests/support/central_system.cpp"

#include "../tests/libs/ocpp/ocpp16_test_support.h"

namespace {

using namespace ocpp16test;

constexpr int kTransactions = 100;
constexpr int kMeterValuesPerTransaction = 8; // 100 x (1 + 8 + 1) = 1000 messages

bool waitUntil(std::function<bool()> const& pred, std::chrono::seconds timeout)
{
    auto const end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void BM_DrainTransactionQueue(benchmark::State& state)
{
    std::string const why = qelt::test::CentralSystem::unavailableReason();
    if (!why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    qelt::test::CentralSystem cs;
    if (!cs.start()) {
        state.SkipWithError("the central system did not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::string const dir = makeScratchDir();
        std::string const db = dir + "/ocpp16.db";
        cs.goAway();
        TestConfig config(cs.url(), db, 1);
        config.ocpp("HeartbeatInterval", "0");
        RecordingHandler handler;
        auto cp = ocpp::chargepoint::IChargePoint::create(config, config, handler);
        if (!cp || !cp->start()) {
            state.SkipWithError("the charge point did not start");
            break;
        }
        for (int t = 0; t < kTransactions; ++t) {
            int id = 0;
            cp->startTransaction(1, "BENCH" + std::to_string(t), id);
            for (int m = 0; m < kMeterValuesPerTransaction; ++m) {
                MeterValue mv;
                mv.timestamp = ocpp::types::DateTime::now();
                SampledValue v;
                v.value = std::to_string(t * 100 + m);
                v.measurand = Measurand::EnergyActiveImportRegister;
                mv.sampledValue.push_back(v);
                cp->sendMeterValues(1, {mv});
            }
            cp->stopTransaction(1, "BENCH" + std::to_string(t), Reason::Local);
        }
        ocpp::chargepoint::TransactionStore view;
        view.open(db);
        cs.comeBack();
        if (!waitUntil([&] { return !handler.events("connectionStateChanged").empty(); }, std::chrono::seconds(30))) {
            state.SkipWithError("no session with the central system");
            break;
        }
        state.ResumeTiming();
        bool const drained = waitUntil([&] { return view.queueSize() == 0; }, std::chrono::seconds(300));
        state.PauseTiming();
        if (!drained) {
            state.SkipWithError("the queue was not drained");
            break;
        }
        cp->stop();
        cp.reset();
        view.close();
        removeScratchDir(dir);
        state.ResumeTiming();
    }
    state.counters["messages"] = kTransactions * (kMeterValuesPerTransaction + 2);
}
BENCHMARK(BM_DrainTransactionQueue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace
