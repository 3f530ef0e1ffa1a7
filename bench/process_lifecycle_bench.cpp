// Start and stop of the real station binary with 4 simulated charging points: from exec to
// "QELT service started successfully", and from SIGTERM to the exit; beside the exec-to-exit time
// of a bare process that links the same libraries.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

void BM_BareProcessExecToExit(benchmark::State& state)
{
    for (auto _ : state) {
        Child child = spawn(QELT_BARE_BIN, "");
        drainAndWait(child);
    }
}

BENCHMARK(BM_StationExecToStarted_4SimulatedPoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StationSigtermToExit_4SimulatedPoints)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BareProcessExecToExit)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
