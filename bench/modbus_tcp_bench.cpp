// The station's Modbus TCP server from a master's side, and the refresh of its register map.
//
// BM_ModbusReadBlock        one master (libmodbus client on loopback) reading one connector block
//                           (46 input registers) back to back: the time per request is the latency,
//                           "requests/s" what one master gets (the former one request per 100 ms
//                           pass gave about 10).
// BM_ModbusReadBlockTwo     the same with a second master polling beside it on its own thread.
// BM_ModbusRefreshPass160   one full refresh of the map with 160 charging points in the real core:
//                           the device rows and every block (the pass is 100 ms).

#include <benchmark/benchmark.h>

#include <modbus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "qelt/cp/general_cp_manager.h"
#include "qelt/modbus/modbus_register_sync.h"
#include "qelt/modbus/modbus_registers.h"
#include "qelt/modbus/modbus_tcp_service.h"

namespace {

using qelt::modbus::ModbusTCPService;

constexpr int kBlockWords = 46;

// The server on a free port with one charging point, started once for the program.
uint16_t serverPort()
{
    static uint16_t const port = [] {
        ::setenv("QELT_MODBUS_PORT", "0", 1);
        qelt::cp::GeneralCPManager::instance().registerCP(qelt::cp::InternalId(4242), qelt::cp::common::CurrentFlowE::AC,
                                                          nullptr);
        ModbusTCPService::instance().start();
        for (int i = 0; i < 200 && ModbusTCPService::instance().listeningPort() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ModbusTCPService::instance().listeningPort();
    }();
    return port;
}

modbus_t* connectMaster()
{
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", serverPort());
    if (ctx == nullptr || modbus_connect(ctx) != 0) {
        return nullptr;
    }
    modbus_set_slave(ctx, 1);
    modbus_set_response_timeout(ctx, 1, 0);
    return ctx;
}

void readBlocks(benchmark::State& state, bool second)
{
    modbus_t* ctx = connectMaster();
    if (ctx == nullptr) {
        state.SkipWithError("no Modbus server");
        return;
    }
    std::atomic<bool> done{false};
    std::atomic<uint64_t> otherRequests{0};
    std::thread other;
    if (second) {
        other = std::thread([&done, &otherRequests] {
            modbus_t* peer = connectMaster();
            uint16_t regs[kBlockWords];
            while (peer != nullptr && !done.load()) {
                if (modbus_read_input_registers(peer, 0x2000, kBlockWords, regs) == kBlockWords) {
                    otherRequests.fetch_add(1);
                }
            }
            if (peer != nullptr) {
                modbus_close(peer);
                modbus_free(peer);
            }
        });
    }
    uint16_t regs[kBlockWords];
    int64_t failures = 0;
    auto const began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (modbus_read_input_registers(ctx, 0x2000, kBlockWords, regs) != kBlockWords) {
            ++failures;
        }
        benchmark::DoNotOptimize(regs);
    }
    double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    done.store(true);
    if (other.joinable()) {
        other.join();
    }
    modbus_close(ctx);
    modbus_free(ctx);
    state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["failures"] = static_cast<double>(failures);
    if (second && seconds > 0.0) {
        state.counters["other_master_requests/s"] = static_cast<double>(otherRequests.load()) / seconds;
    }
}

void BM_ModbusReadBlock(benchmark::State& state)
{
    readBlocks(state, false);
}
BENCHMARK(BM_ModbusReadBlock)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ModbusReadBlockTwo(benchmark::State& state)
{
    readBlocks(state, true);
}
BENCHMARK(BM_ModbusReadBlockTwo)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ModbusRefreshPass160(benchmark::State& state)
{
    qelt::cp::GeneralCPManager& core = qelt::cp::GeneralCPManager::instance();
    for (uint32_t i = 0; core.getIds().size() < 160; ++i) {
        core.registerCP(qelt::cp::InternalId(700000 + i), qelt::cp::common::CurrentFlowE::AC, nullptr);
    }
    std::vector<uint16_t> input(qelt::modbus::kRegisterCount, 0);
    std::vector<uint16_t> holding(qelt::modbus::kRegisterCount, 0);
    std::size_t blocks = 0;
    for (auto _ : state) {
        qelt::modbus::syncDeviceRegister(input.data(), holding.data());
        blocks = qelt::modbus::syncEVSE(input.data()).size();
        benchmark::DoNotOptimize(input.data());
    }
    state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_ModbusRefreshPass160)->Unit(benchmark::kMicrosecond);

} // namespace
