#pragma once
// Shared pieces of the RS485 bus tests: a scripted slave, a simulated device on a pseudo-terminal
// and a real-time wait for the worker.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/board/rs485.h"
#include "serial_pty.h"
#include "stl/thread.h"

namespace rs485test {

// Polls `done` every millisecond of real time for up to `ms`.
inline bool waitFor(std::function<bool()> const& done, int ms = 2000)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Lets a few worker passes (10 ms each) go by.
inline void letPassesRun()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
}

// Moves `clock` on by `stepMs` until `done` holds, giving the worker up to 1000 ms of real time
// after each step (a loaded machine can hold a worker that long); false after `maxSteps` steps.
template <typename Clock>
bool advanceUntil(Clock& clock, int64_t stepMs, std::function<bool()> const& done, int maxSteps = 20)
{
    for (int i = 0; i < maxSteps; ++i) {
        if (done()) {
            return true;
        }
        clock.advance(stl::time::Millis(stepMs));
        waitFor(done, 1000);
    }
    return done();
}

// A slave whose step results are set by the test; it records every call in order.
class ScriptedSlave : public stl::driver::board::RS485SlaveBase {
public:
    ScriptedSlave(stl::driver::board::RS485& bus, int64_t intervalMs, std::string name)
        : RS485SlaveBase(bus, stl::time::Millis(intervalMs)), m_name(std::move(name))
    {
    }
    ~ScriptedSlave() override
    {
        // Owners detach before their part of the object goes away.
        if (attached()) {
            bus()->detachSlave(this);
            waitFor([this] { return !attached(); }, 5000);
        }
    }

    stl::ErrorE configureHardwarePreStep() override
    {
        note("prestep");
        ++preSteps;
        if (preStepHook) {
            preStepHook();
        }
        return preStepResult.load();
    }
    stl::ErrorE configureHardware() override
    {
        note("configure");
        ++configures;
        return configureResult.load();
    }
    stl::ErrorE poll() override
    {
        note("poll");
        ++polls;
        if (exchange) {
            return exchange(*this);
        }
        return pollResult.load();
    }
    void deinitHardware() override { note("deinit"); }
    void onDetached() override { note("detached"); }

    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }

    std::atomic<stl::ErrorE> preStepResult{stl::ErrorE::Ok};
    std::atomic<stl::ErrorE> configureResult{stl::ErrorE::Ok};
    std::atomic<stl::ErrorE> pollResult{stl::ErrorE::Ok};
    std::atomic<int> preSteps{0};
    std::atomic<int> configures{0};
    std::atomic<int> polls{0};
    // Set before attaching: runs inside the pre-step.
    std::function<void()> preStepHook;
    // Set before attaching: the poll's bus exchange.
    std::function<stl::ErrorE(ScriptedSlave&)> exchange;

private:
    void note(char const* what)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(m_name + ":" + what);
    }

    std::string m_name;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// A device that answers every request byte r with r + 0x80, on the master side of a pty.
class EchoPlusDevice {
public:
    explicit EchoPlusDevice(qelt::test::SerialPty& pty) : m_pty(pty), m_thread([this] { run(); }) {}
    ~EchoPlusDevice()
    {
        m_stop = true;
        m_thread.join();
    }
    std::atomic<int> requests{0};

private:
    void run()
    {
        while (!m_stop) {
            std::vector<uint8_t> const in = m_pty.receive(1, 5);
            for (uint8_t byte : in) {
                ++requests;
                m_pty.send({static_cast<uint8_t>(byte + 0x80)});
            }
        }
    }
    qelt::test::SerialPty& m_pty;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// One request byte, one answer byte within 500 ms.
inline stl::ErrorE askOnce(ScriptedSlave& slave, uint8_t request)
{
    if (slave.write(&request, 1) != 1) {
        return stl::ErrorE::WriteError;
    }
    if (!waitFor([&slave] { return slave.available() > 0; }, 500)) {
        return stl::ErrorE::Timeout;
    }
    uint8_t answer = 0;
    if (slave.read(&answer, 1) != 1 || answer != static_cast<uint8_t>(request + 0x80)) {
        return stl::ErrorE::ProtocolError;
    }
    return stl::ErrorE::Ok;
}

// Takes away the right to real-time scheduling from this process (it runs as root here).
inline bool refuseRealTime()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    if (syscall(SYS_capset, &header, data) != 0) {
        return false;
    }
    rlimit none{0, 0};
    return setrlimit(RLIMIT_RTPRIO, &none) == 0;
}

} // namespace rs485test
