// Round trip of an OCPP 1.6 Authorize through the RPC layer against the local central system
// (tests/peers/central_system.js on Node.js, strict schema validation on).

#include <chrono>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "ocpp/rpc/rpc_client.h"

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

namespace {

class Listener : public ocpp::rpc::IRpcListener {
public:
    void rpcConnected() override {}
    void rpcDisconnected() override {}
    void rpcConnectionFailed() override {}
    bool rpcCallReceived(std::string const&, nlohmann::json const&, nlohmann::json&, std::string&,
                         std::string&) override
    {
        return false;
    }
};

void BM_AuthorizeRoundTrip(benchmark::State& state)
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
    Listener listener;
    ocpp::rpc::RpcClient rpc;
    rpc.setListener(&listener);
    rpc.start(cs.url(), "BENCH1", ocpp::websocket::ConnectOptions());
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!rpc.isConnected() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!rpc.isConnected()) {
        state.SkipWithError("no connection to the central system");
        return;
    }
    nlohmann::json const request = {{"idTag", "BENCHTAG"}};
    for (auto _ : state) {
        nlohmann::json response;
        std::string code;
        auto const r = rpc.call("Authorize", request, response, code, std::chrono::milliseconds(10000));
        if (r != ocpp::rpc::CallResultE::Ok) {
            state.SkipWithError(ocpp::rpc::callResultToString(r));
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    rpc.stop();
}
BENCHMARK(BM_AuthorizeRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
