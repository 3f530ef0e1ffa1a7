// Start and stop of the real station binary with 4 simulated charging points: from exec to
// "QELT service started successfully", and from SIGTERM to the exit; beside the exec-to-exit time
// of a bare process that links the same libraries. And the idle station's cost: processor time as
// a share of one core and wake-ups per second (context switches of all its threads), sampled over
// 10 s after it has settled, with the wake-ups of each thread on standard error. And stops spread
// over the first 10 s after the exec, with their maximum.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kStartedText[] = "QELT service started successfully";

struct Child {
    pid_t pid = -1;
    int out = -1;
};

std::string makeWorkDir()
{
    char tmpl[] = "/tmp/qelt-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    fs::path const dir = tmpl;
    fs::create_directories(dir / "host");
    std::string config = R"({"version": "1.0", "charging_points": [)";
    for (int i = 0; i < 4; ++i) {
        config += std::string(i == 0 ? "" : ",") + R"({"internal_id": )" + std::to_string(100001 + i) +
            R"(, "manufacturer": "qelt_tech", "model": "simulator", "current_flow": "ac", "name": "Sim )" +
            std::to_string(i) + R"(", "charging_mode": "3-phase", "led_zone_index": null, "auto_scenario": false})";
    }
    config += "]}";
    std::ofstream(dir / "config.json") << config;
    fs::permissions(dir / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    return dir.string();
}

Child spawn(char const* binary, std::string const& dir)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        std::abort();
    }
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
            ::_exit(127);
        }
        ::dup2(pipeFds[1], STDOUT_FILENO);
        int const devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDERR_FILENO);
        ::setenv("QELT_HOST_ROOT", (dir + "/host").c_str(), 1);
        ::setenv("QELT_MACHINE_SERIAL", "BENCH-0001", 1);
        ::unsetenv("QELT_ALLOW_REBOOT");
        ::setenv("QELT_DISCOVERY_INTERFACE", "127.0.0.1", 1); // discovery stays on loopback
        char* const argv[] = {const_cast<char*>(binary), nullptr};
        ::execv(binary, argv);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    child.out = pipeFds[0];
    return child;
}

// Reads the child's output until `text` appears; false when the pipe closes first.
bool readUntil(int fd, std::string const& text)
{
    std::string seen;
    char buffer[4096];
    while (true) {
        ssize_t const n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return false;
        }
        seen.append(buffer, static_cast<std::size_t>(n));
        if (seen.find(text) != std::string::npos) {
            return true;
        }
        if (seen.size() > 65536) {
            seen.erase(0, seen.size() - text.size());
        }
    }
}

void drainAndWait(Child& child)
{
    char buffer[4096];
    while (::read(child.out, buffer, sizeof(buffer)) > 0) {
    }
    ::close(child.out);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
}

// One whole start and stop; the time of the phase `startPhase` selects goes to the benchmark.
void stationCycle(benchmark::State& state, bool startPhase)
{
    for (auto _ : state) {
        std::string const dir = makeWorkDir();
        auto const t0 = Clock::now();
        Child child = spawn(QELT_STATION_BIN, dir);
        if (!readUntil(child.out, kStartedText)) {
            state.SkipWithError("station did not start");
            drainAndWait(child);
            fs::remove_all(dir);
            break;
        }
        auto const t1 = Clock::now();
        ::kill(child.pid, SIGTERM);
        drainAndWait(child);
        auto const t2 = Clock::now();
        std::chrono::duration<double> const phase = startPhase ? t1 - t0 : t2 - t1;
        state.SetIterationTime(phase.count());
        fs::remove_all(dir);
    }
}

void BM_StationExecToStarted_4SimulatedPoints(benchmark::State& state)
{
    stationCycle(state, true);
}

void BM_StationSigtermToExit_4SimulatedPoints(benchmark::State& state)
{
    stationCycle(state, false);
}

// Processor time of the whole process so far (user and system, all threads) [s]: the run times
// the scheduler keeps per thread in nanoseconds (/proc/PID/task/TID/schedstat), or, on a kernel
// without them, the clock ticks of /proc/PID/stat (10 ms each, too coarse for an idle process).
double processCpuSeconds(pid_t pid)
{
    std::string const proc = "/proc/" + std::to_string(pid);
    long long runNs = 0;
    bool scheduled = false;
    std::error_code error;
    for (auto const& task : fs::directory_iterator(proc + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) {
            runNs += ns;
            scheduled = true;
        }
    }
    if (scheduled) {
        return static_cast<double>(runNs) / 1e9;
    }
    std::ifstream in(proc + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold blanks: the fields count from after it.
    std::size_t const close = text.rfind(')');
    if (close == std::string::npos) {
        return -1.0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoll(field);
        } else if (index == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary and involuntary context switches of each thread of the process, with its name.
struct ThreadSwitches {
    std::string name;
    long long switches = 0;
};

std::map<std::string, ThreadSwitches> threadSwitches(pid_t pid)
{
    std::map<std::string, ThreadSwitches> threads;
    std::error_code error;
    for (auto const& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        ThreadSwitches& thread = threads[task.path().filename().string()];
        std::ifstream(task.path() / "comm") >> thread.name;
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                thread.switches += std::stoll(line.substr(line.find(':') + 1));
            }
        }
    }
    return threads;
}

// Context switches summed over the process's threads, and their number. A thread that ended
// between two samples takes its count with it; the idle station starts none.
std::pair<long long, int> processSwitches(std::map<std::string, ThreadSwitches> const& threads)
{
    long long total = 0;
    for (auto const& entry : threads) {
        total += entry.second.switches;
    }
    return {total, static_cast<int>(threads.size())};
}

// The threads that woke during the sample, busiest first, on standard error: where the wake-ups
// of the whole-process figure come from.
void printBusiestThreads(std::map<std::string, ThreadSwitches> const& before,
                         std::map<std::string, ThreadSwitches> const& after, double seconds)
{
    std::vector<std::pair<double, std::string>> rates;
    for (auto const& [tid, thread] : after) {
        auto const earlier = before.find(tid);
        if (earlier == before.end()) {
            continue;
        }
        long long const woke = thread.switches - earlier->second.switches;
        if (woke > 0) {
            rates.emplace_back(static_cast<double>(woke) / seconds, thread.name + " (" + tid + ")");
        }
    }
    std::sort(rates.rbegin(), rates.rend());
    std::fprintf(stderr, "wake-ups per second by thread:\n");
    for (auto const& [rate, name] : rates) {
        std::fprintf(stderr, "  %7.2f  %s\n", rate, name.c_str());
    }
}

// The station started with its 4 points idle (no automatic scenario): after a settling time, the
// processor share of one core [%] and the wake-ups per second of the whole process over 10 s, and
// then the time from SIGTERM to its exit [ms], the stop of a station that has settled (goals: fewer
// than 20 wake-ups per second, the exit within 50 ms).
void BM_StationIdle_4SimulatedPoints(benchmark::State& state)
{
    constexpr auto kSettle = std::chrono::seconds(3);
    constexpr auto kSample = std::chrono::seconds(10);
    double cpuPercent = 0.0;
    double wakeups = 0.0;
    double stopMs = 0.0;
    int threads = 0;
    for (auto _ : state) {
        std::string const dir = makeWorkDir();
        Child child = spawn(QELT_STATION_BIN, dir);
        if (!readUntil(child.out, kStartedText)) {
            state.SkipWithError("station did not start");
            drainAndWait(child);
            fs::remove_all(dir);
            break;
        }
        // The log goes on into the pipe: keep reading it so the station never blocks on a full pipe.
        std::thread drain([fd = child.out] {
            char buffer[4096];
            while (::read(fd, buffer, sizeof(buffer)) > 0) {
            }
        });
        std::this_thread::sleep_for(kSettle);
        double const cpu0 = processCpuSeconds(child.pid);
        auto const threads0 = threadSwitches(child.pid);
        auto const switches0 = processSwitches(threads0);
        auto const t0 = Clock::now();
        std::this_thread::sleep_for(kSample);
        double const cpu1 = processCpuSeconds(child.pid);
        auto const threads1 = threadSwitches(child.pid);
        auto const switches1 = processSwitches(threads1);
        std::chrono::duration<double> const sampled = Clock::now() - t0;
        printBusiestThreads(threads0, threads1, sampled.count());
        cpuPercent += 100.0 * (cpu1 - cpu0) / sampled.count();
        wakeups += static_cast<double>(switches1.first - switches0.first) / sampled.count();
        threads = switches1.second;
        state.SetIterationTime(sampled.count());
        auto const stopSent = Clock::now();
        ::kill(child.pid, SIGTERM);
        drain.join();
        ::close(child.out);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        stopMs += std::chrono::duration<double, std::milli>(Clock::now() - stopSent).count();
        fs::remove_all(dir);
    }
    // Means over the iterations.
    state.counters["cpu_pct_of_core"] = benchmark::Counter(cpuPercent, benchmark::Counter::kAvgIterations);
    state.counters["wakeups_per_s"] = benchmark::Counter(wakeups, benchmark::Counter::kAvgIterations);
    state.counters["sigterm_to_exit_ms"] = benchmark::Counter(stopMs, benchmark::Counter::kAvgIterations);
    state.counters["threads"] = threads;
}

// Stops sent at points spread over the first 10 s after the exec, half a second apart: the time
// from SIGTERM to the exit at each point (on standard error), their mean and their maximum [ms].
// A stop that comes while the station is still starting, or while the file system commits what
// the start wrote, must end as fast as one that comes later; a mean hides the one slow stop.
void BM_StationStopAcrossFirstTenSeconds_4SimulatedPoints(benchmark::State& state)
{
    constexpr int kPoints = 20;
    constexpr auto kStep = std::chrono::milliseconds(500);
    double sumMs = 0.0;
    double maxMs = 0.0;
    double maxAtS = 0.0;
    int samples = 0;
    for (auto _ : state) {
        double elapsed = 0.0;
        for (int point = 1; point <= kPoints; ++point) {
            std::string const dir = makeWorkDir();
            auto const exec = Clock::now();
            Child child = spawn(QELT_STATION_BIN, dir);
            std::thread drain([fd = child.out] {
                char buffer[4096];
                while (::read(fd, buffer, sizeof(buffer)) > 0) {
                }
            });
            std::this_thread::sleep_until(exec + point * kStep);
            auto const stopSent = Clock::now();
            ::kill(child.pid, SIGTERM);
            int status = 0;
            ::waitpid(child.pid, &status, 0);
            auto const exited = Clock::now();
            drain.join();
            ::close(child.out);
            double const ms = std::chrono::duration<double, std::milli>(exited - stopSent).count();
            double const atS = std::chrono::duration<double>(stopSent - exec).count();
            std::fprintf(stderr, "stop at %5.2f s after exec: %7.1f ms\n", atS, ms);
            sumMs += ms;
            ++samples;
            if (ms > maxMs) {
                maxMs = ms;
                maxAtS = atS;
            }
            elapsed += ms / 1000.0;
            fs::remove_all(dir);
        }
        state.SetIterationTime(elapsed);
    }
    state.counters["stops"] = samples;
    state.counters["sigterm_to_exit_mean_ms"] = samples > 0 ? sumMs / samples : 0.0;
    state.counters["sigterm_to_exit_max_ms"] = maxMs;
    state.counters["slowest_stop_at_s"] = maxAtS;
}

void BM_BareProcessExecToExit(benchmark::State& state)
{
    for (auto _ : state) {
        Child child = spawn(QELT_BARE_BIN, "");
        drainAndWait(child);
    }
}

BENCHMARK(BM_StationExecToStarted_4SimulatedPoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StationSigtermToExit_4SimulatedPoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StationIdle_4SimulatedPoints)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_StationStopAcrossFirstTenSeconds_4SimulatedPoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BareProcessExecToExit)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
