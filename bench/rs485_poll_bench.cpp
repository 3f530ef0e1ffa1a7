// Service period and jitter of 8 slaves on one RS485 bus (4 every 1000 ms, 4 every 200 ms), each
// poll a one-byte exchange with a device on a pseudo-terminal, with the worker at SCHED_FIFO 11 and
// with real-time scheduling refused. Each run lasts kRunMs of real time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <linux/capability.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/board/rs485.h"
#include "log/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRunMs = 4200; // [ms] three services of a 1000 ms slave

class TimedSlave : public stl::driver::board::RS485SlaveBase {
public:
    TimedSlave(stl::driver::board::RS485& bus, int64_t intervalMs) : RS485SlaveBase(bus, stl::time::Millis(intervalMs)) {}
    ~TimedSlave() override
    {
        if (attached()) {
            bus()->detachSlave(this);
            while (attached()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Preparation and configuration are services at the slave's interval as well.
    stl::ErrorE configureHardwarePreStep() override
    {
        mark();
        return stl::ErrorE::Ok;
    }
    stl::ErrorE configureHardware() override
    {
        mark();
        return stl::ErrorE::Ok;
    }
    stl::ErrorE poll() override
    {
        mark();
        uint8_t const request = 0x42;
        if (write(&request, 1) != 1) {
            return stl::ErrorE::WriteError;
        }
        for (int i = 0; i < 500 && available() == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        uint8_t answer = 0;
        return read(&answer, 1) == 1 ? stl::ErrorE::Ok : stl::ErrorE::Timeout;
    }
    void mark()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_polls.push_back(Clock::now());
    }
    // Periods between consecutive services [ms].
    std::vector<double> periods() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<double> out;
        for (std::size_t i = 1; i < m_polls.size(); ++i) {
            out.push_back(std::chrono::duration<double, std::milli>(m_polls[i] - m_polls[i - 1]).count());
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_polls;
};

// Answers every byte with one byte, on the master side.
void runDevice(int master, std::atomic<bool> const& stop)
{
    while (!stop.load()) {
        pollfd pfd{master, POLLIN, 0};
        if (::poll(&pfd, 1, 5) > 0 && (pfd.revents & POLLIN) != 0) {
            uint8_t buffer[64];
            ssize_t const n = ::read(master, buffer, sizeof buffer);
            for (ssize_t i = 0; i < n; ++i) {
                uint8_t const reply = 0x43;
                (void)::write(master, &reply, 1);
            }
        }
    }
}

// Clears or sets CAP_SYS_NICE in this thread's effective set (threads started later inherit it).
bool setRealTimeAllowed(bool allowed)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    uint32_t const bit = 1u << (CAP_SYS_NICE % 32);
    if (allowed) {
        data[CAP_SYS_NICE / 32].effective |= bit;
    } else {
        data[CAP_SYS_NICE / 32].effective &= ~bit;
    }
    if (syscall(SYS_capset, &header, data) != 0) {
        return false;
    }
    rlimit limit{};
    getrlimit(RLIMIT_RTPRIO, &limit);
    limit.rlim_cur = allowed ? limit.rlim_max : 0;
    return setrlimit(RLIMIT_RTPRIO, &limit) == 0;
}

struct Stats {
    double mean = 0;   // [ms]
    double stddev = 0; // [ms]
    double worst = 0;  // [ms] largest deviation from the interval
};

Stats stats(std::vector<double> const& periods, double intervalMs)
{
    Stats s;
    if (periods.empty()) {
        return s;
    }
    for (double p : periods) {
        s.mean += p;
        s.worst = std::max(s.worst, std::fabs(p - intervalMs));
    }
    s.mean /= static_cast<double>(periods.size());
    for (double p : periods) {
        s.stddev += (p - s.mean) * (p - s.mean);
    }
    s.stddev = std::sqrt(s.stddev / static_cast<double>(periods.size()));
    return s;
}

void pollPeriods(benchmark::State& state, bool realTime)
{
    logging::setLevel(spdlog::level::warn);
    int master = -1;
    int slave = -1;
    char name[128] = {};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&master, &slave, name, &raw, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    if (!realTime && !setRealTimeAllowed(false)) {
        state.SkipWithError("cannot refuse real-time scheduling");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread device(runDevice, master, std::cref(stop));
    std::vector<double> fast;
    std::vector<double> slow;
    for (auto _ : state) {
        stl::driver::board::RS485 bus;
        bus.start(name, stl::driver::board::UARTConfig{115200, 0, 0, 0});
        std::vector<std::unique_ptr<TimedSlave>> slaves;
        for (int i = 0; i < 8; ++i) {
            slaves.push_back(std::make_unique<TimedSlave>(bus, i < 4 ? 1000 : 200));
            bus.attachSlave(slaves.back().get());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRunMs));
        bus.stop();
        for (int i = 0; i < 8; ++i) {
            std::vector<double> const p = slaves[static_cast<std::size_t>(i)]->periods();
            (i < 4 ? slow : fast).insert((i < 4 ? slow : fast).end(), p.begin(), p.end());
        }
    }
    stop = true;
    device.join();
    if (!realTime) {
        setRealTimeAllowed(true);
    }
    ::close(master);
    ::close(slave);
    Stats const f = stats(fast, 200);
    Stats const s = stats(slow, 1000);
    state.counters["p200_mean_ms"] = f.mean;
    state.counters["p200_sd_ms"] = f.stddev;
    state.counters["p200_worst_ms"] = f.worst;
    state.counters["p1000_mean_ms"] = s.mean;
    state.counters["p1000_sd_ms"] = s.stddev;
    state.counters["p1000_worst_ms"] = s.worst;
    state.counters["periods"] = static_cast<double>(fast.size() + slow.size());
}

void BM_RS485PollPeriodFifo(benchmark::State& state)
{
    pollPeriods(state, true);
}
void BM_RS485PollPeriodNormal(benchmark::State& state)
{
    pollPeriods(state, false);
}

} // namespace

BENCHMARK(BM_RS485PollPeriodFifo)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RS485PollPeriodNormal)->Iterations(1)->Unit(benchmark::kMillisecond);
