// Modbus RTU meter exchanges against libmodbus's RTU server on a pseudo-terminal at 9600 8N1,
// next to the time the same bytes take on a real 9600 baud line (10 bits per byte), the
// physical limit. A pty moves bytes at memory speed, so what is measured is the master's own
// cost: the request, its 5 ms receive steps and the answer check.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <modbus/modbus.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "drivers/board/rs485.h"
#include "drivers/energymeter/eastron_sdm630.h"
#include "log/logger.h"
#include "stl/mutex.h"

namespace {

using namespace stl::driver::energymeter;

constexpr double kBitsPerByte = 10.0; // start, 8 data, stop
constexpr double kBaud = 9600.0;

double wireMs(std::size_t bytes)
{
    return static_cast<double>(bytes) * kBitsPerByte / kBaud * 1000.0;
}

// The meter's port: a pty whose master end libmodbus serves, reached under a scratch host root.
class Rig {
public:
    Rig()
    {
        logging::setLevel(spdlog::level::warn);
        char name[128] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
            std::abort();
        }
        char tmpl[] = "/tmp/qelt-bench-XXXXXX";
        m_root = ::mkdtemp(tmpl);
        std::filesystem::create_directories(m_root + "/dev");
        std::filesystem::create_symlink(name, m_root + "/dev/ttyUSB0");
        ::setenv("QELT_HOST_ROOT", m_root.c_str(), 1);

        m_ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        modbus_set_slave(m_ctx, 1);
        modbus_set_socket(m_ctx, m_master);
        modbus_set_indication_timeout(m_ctx, 0, 20000);
        m_map = modbus_mapping_new(0, 0, 0x100, 0x100);
        for (int i = 0; i < 0x100; i += 2) {
            m_map->tab_input_registers[i] = 0x4365; // 229.5 in every float
            m_map->tab_input_registers[i + 1] = 0x8000;
        }
        m_server = std::thread([this] {
            uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
            while (!m_stop) {
                int const n = modbus_receive(m_ctx, request);
                if (n > 0) {
                    modbus_reply(m_ctx, request, n, m_map);
                }
            }
        });
        if (!m_bus.start("/dev/ttyUSB0", stl::driver::board::UARTConfig{9600, 0, 0, 0})) {
            std::abort();
        }
        m_meter = std::make_unique<EastronSDM630_RS485>(m_bus, 1, stl::time::Millis(1000), UsageE::EnetMonitor);
    }
    ~Rig()
    {
        m_meter.reset();
        m_bus.stop();
        m_stop = true;
        m_server.join();
        modbus_mapping_free(m_map);
        modbus_free(m_ctx);
        ::close(m_master);
        ::close(m_slave);
        std::filesystem::remove_all(m_root);
    }
    EastronSDM630_RS485& meter() { return *m_meter; }
    stl::Mutex& busLock() { return m_bus.busLock(); }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_root;
    modbus_t* m_ctx = nullptr;
    modbus_mapping_t* m_map = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_server;
    stl::driver::board::RS485 m_bus;
    std::unique_ptr<EastronSDM630_RS485> m_meter;
};

Rig& rig()
{
    static Rig instance;
    return instance;
}

void exchange(benchmark::State& state, uint16_t count)
{
    Rig& r = rig();
    uint16_t regs[125];
    for (auto _ : state) {
        stl::LockGuard<stl::Mutex> lock(r.busLock());
        if (r.meter().readRegisters(ModbusFunctionE::ReadInputRegisters, 0, count, regs) != stl::ErrorE::Ok) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
    state.counters["wire_ms"] = wireMs(8 + 2u * count + 5);
}

void BM_ModbusExchange2Registers(benchmark::State& state)
{
    exchange(state, 2);
}
BENCHMARK(BM_ModbusExchange2Registers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ModbusExchange80Registers(benchmark::State& state)
{
    exchange(state, 80);
}
BENCHMARK(BM_ModbusExchange80Registers)->Unit(benchmark::kMillisecond)->UseRealTime();

// A complete SDM630 reading: twelve float exchanges.
void BM_SDM630FullPoll(benchmark::State& state)
{
    Rig& r = rig();
    for (auto _ : state) {
        stl::LockGuard<stl::Mutex> lock(r.busLock());
        if (r.meter().poll() != stl::ErrorE::Ok) {
            state.SkipWithError("poll failed");
            break;
        }
    }
    state.counters["wire_ms"] = 12 * wireMs(8 + 9);
}
BENCHMARK(BM_SDM630FullPoll)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
