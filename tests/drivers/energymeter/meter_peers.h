#pragma once
// Far ends for the Modbus meter tests, both on the master side of a pseudo-terminal:
// - ModbusSlave: libmodbus's RTU server holding a register map (an independent implementation of
//   the protocol); requests for muted registers go unanswered;
// - ScriptedDevice: a byte-level fake that answers each 8-byte request with bytes the test
//   chooses, optionally late, for the answers a real slave would never give.

#include <modbus/modbus.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "drivers/energymeter/rs485/energymeter_rs485_base.h"
#include "serial_pty.h"

namespace metertest {

using Bytes = std::vector<uint8_t>;

// Register words of an IEEE 754 single, high word first.
inline void floatWords(float value, uint16_t& high, uint16_t& low)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    high = static_cast<uint16_t>(bits >> 16);
    low = static_cast<uint16_t>(bits & 0xFFFF);
}

// A frame with its CRC-16/MODBUS appended, computed independently of the code under test
// (bitwise, from the polynomial's definition).
inline Bytes withCrc(Bytes frame)
{
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : frame) {
        crc ^= byte;
        for (int i = 0; i < 8; ++i) {
            bool const lsb = (crc & 1) != 0;
            crc >>= 1;
            if (lsb) {
                crc ^= 0xA001;
            }
        }
    }
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    return frame;
}

class ModbusSlave {
public:
    static constexpr int kHoldingCount = 0x7000;
    static constexpr int kInputCount = 0x100;

    ModbusSlave(qelt::test::SerialPty& pty, int slaveId)
    {
        m_ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1); // never connected: the pty is ours
        if (m_ctx == nullptr) {
            throw std::runtime_error("modbus_new_rtu failed");
        }
        modbus_set_slave(m_ctx, slaveId);
        modbus_set_debug(m_ctx, std::getenv("METER_TEST_MODBUS_DEBUG") != nullptr);
        modbus_set_socket(m_ctx, pty.master());
        modbus_set_indication_timeout(m_ctx, 0, 20000);
        m_map = modbus_mapping_new(0, 0, kHoldingCount, kInputCount);
        if (m_map == nullptr) {
            throw std::runtime_error("modbus_mapping_new failed");
        }
        m_thread = std::thread([this] { run(); });
    }
    ~ModbusSlave()
    {
        m_stop = true;
        m_thread.join();
        modbus_mapping_free(m_map);
        modbus_free(m_ctx);
    }

    void setInput(int reg, uint16_t value) { set(m_map->tab_input_registers, reg, value); }
    void setHolding(int reg, uint16_t value) { set(m_map->tab_registers, reg, value); }
    void setInputFloat(int reg, float value)
    {
        uint16_t high = 0, low = 0;
        floatWords(value, high, low);
        setInput(reg, high);
        setInput(reg + 1, low);
    }
    void setHoldingFloat(int reg, float value)
    {
        uint16_t high = 0, low = 0;
        floatWords(value, high, low);
        setHolding(reg, high);
        setHolding(reg + 1, low);
    }
    void setHoldingInt32(int reg, int32_t value)
    {
        setHolding(reg, static_cast<uint16_t>(static_cast<uint32_t>(value) >> 16));
        setHolding(reg + 1, static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFF));
    }
    // Requests whose first register is `reg` go unanswered; muteAll silences every request.
    void mute(int reg)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_muted.insert(reg);
    }
    void muteAll(bool on) { m_muteAll = on; }
    void unmuteAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_muted.clear();
        m_muteAll = false;
    }
    int requests() const { return m_requests.load(); }

private:
    void set(uint16_t* table, int reg, uint16_t value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        table[reg] = value;
    }
    void run()
    {
        uint8_t request[MODBUS_RTU_MAX_ADU_LENGTH];
        while (!m_stop) {
            int const n = modbus_receive(m_ctx, request);
            if (n <= 0) {
                continue;
            }
            ++m_requests;
            std::lock_guard<std::mutex> lock(m_mutex);
            int const first = (request[2] << 8) | request[3];
            if (m_muteAll || m_muted.count(first) != 0) {
                continue;
            }
            modbus_reply(m_ctx, request, n, m_map);
        }
    }

    modbus_t* m_ctx = nullptr;
    modbus_mapping_t* m_map = nullptr;
    std::mutex m_mutex;
    std::set<int> m_muted;
    std::atomic<bool> m_muteAll{false};
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// Answers each request with what `answer` returns for it, `delayMs` after the request arrived.
class ScriptedDevice {
public:
    using Answer = std::function<Bytes(Bytes const& request)>;

    ScriptedDevice(qelt::test::SerialPty& pty, Answer answer, int delayMs = 0)
        : m_pty(pty), m_answer(std::move(answer)), m_delayMs(delayMs), m_thread([this] { run(); })
    {
    }
    ~ScriptedDevice()
    {
        m_stop = true;
        m_thread.join();
    }
    std::vector<Bytes> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    void run()
    {
        while (!m_stop) {
            Bytes const request = m_pty.receive(8, 10);
            if (request.size() < 8) {
                continue;
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
            }
            Bytes const out = m_answer(request);
            if (m_delayMs > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs));
            }
            if (!out.empty() && !m_stop) {
                m_pty.send(out);
            }
        }
    }

    qelt::test::SerialPty& m_pty;
    Answer m_answer;
    int m_delayMs;
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_requests;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A normal read answer for `request` carrying `words`.
inline Bytes readAnswer(Bytes const& request, std::vector<uint16_t> const& words)
{
    Bytes frame{request[0], request[1], static_cast<uint8_t>(words.size() * 2)};
    for (uint16_t w : words) {
        frame.push_back(static_cast<uint8_t>(w >> 8));
        frame.push_back(static_cast<uint8_t>(w & 0xFF));
    }
    return withCrc(frame);
}

// Records every status callback.
struct CallbackLog {
    struct Call {
        stl::driver::energymeter::Measurement measurement;
        stl::driver::energymeter::ConnectionStateE state;
    };
    static void record(stl::driver::energymeter::Measurement m, stl::driver::energymeter::ConnectionStateE state,
                       void* self)
    {
        auto* log = static_cast<CallbackLog*>(self);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->calls.push_back(Call{m, state});
    }
    std::vector<Call> snapshot() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    std::size_t count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    mutable std::mutex mutex;
    std::vector<Call> calls;
};

} // namespace metertest

#include <gtest/gtest.h>

#include "drivers/board/rs485.h"
#include "stl/mutex.h"

namespace metertest {

// A started bus on a pty (the meter's serial port); the far end is the test's.
class MeterBusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.link("/dev/ttyUSB0", device.slavePath());
        ASSERT_TRUE(bus.start("/dev/ttyUSB0", stl::driver::board::UARTConfig{9600, 0, 0, 0}));
    }
    void TearDown() override { bus.stop(); }

    // Wires the meter's callback to `calls`.
    void wire(stl::driver::energymeter::EnergymeterDeviceBase& meter)
    {
        meter.setUserData(&calls);
        meter.setStatusCallback(&CallbackLog::record);
    }

    // A step of the bus worker, run here with the bus lock held as the worker would.
    template <typename F>
    stl::ErrorE onBus(F&& step)
    {
        stl::LockGuard<stl::Mutex> lock(bus.busLock());
        return step();
    }

    qelt::test::HostRoot root;
    qelt::test::SerialPty device;
    stl::driver::board::RS485 bus;
    CallbackLog calls;
};

} // namespace metertest
