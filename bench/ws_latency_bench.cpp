// A vehicle plugged in on a simulated charging point, until the "charge_point_event" push that shows
// it arrives at the loopback websocket clients: p50 and p99 [ms] over every client and plug-in, for
// 1, 10 and 50 clients and 1, 4 and 16 points, beside the publisher's pass (the floor, 100 ms).
// The whole station runs in a child process per case (the root service with its simulated points,
// "auto_scenario" off, the websocket service on a free loopback port, log level "error"); the
// plug-in is the simulator's hand-driven "connect vehicle" step, taken in that process, and the
// vehicle leaves again before the next one. The latency clients run on one I/O thread in the
// station's process and stamp each frame as it arrives; the frames are parsed outside that thread.
//
// BM_PushLatency/points/clients  p50_ms, p99_ms, floor_ms, samples
// BM_RssPerClient                resident memory of the station with 50 clients minus with none,
//                                per client [KiB], 4 points; the clients in a process of their own
// BM_PublisherIdleCpu            processor time of the publisher thread over 10 s as a share of one
//                                core, 4 idle points and one client

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_no_tls_client.hpp>

#include "child_output.h"
#include "log/logger.h"
#include "qelt/config_paths.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/network/qelt_service.h"
#include "qelt/ws/qelt_websocket_service.h"
#include "stl/init.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using WsClient = websocketpp::client<websocketpp::config::asio_client>;
using qelt::cp::simulator::SimAction;
using qelt::cp::simulator::SimActionTypeE;
using qelt::cp::simulator::SimulatorManager;

constexpr int kPlugIns = 40;
constexpr uint32_t kFirstId = 100001;

std::string makeWorkDir(int points)
{
    char tmpl[] = "/tmp/qelt-wslat-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
        std::abort();
    }
    fs::path const dir = tmpl;
    fs::create_directories(dir / "host");
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < points; ++i) {
        list.push_back({{"internal_id", kFirstId + static_cast<uint32_t>(i)},
                        {"manufacturer", "qelt_tech"},
                        {"model", "simulator"},
                        {"current_flow", "ac"},
                        {"name", "Sim " + std::to_string(i)},
                        {"charging_mode", "3-phase"},
                        {"led_zone_index", nullptr},
                        {"auto_scenario", false}});
    }
    nlohmann::json const config = {{"version", "1.0"},
                                   {"charging_points", list},
                                   {"services", {{"websocket", {{"port", 0}}}}}};
    std::ofstream(dir / "config.json") << config.dump(2);
    fs::permissions(dir / "config.json", fs::perms::owner_read | fs::perms::owner_write);
    return dir.string();
}

// Loopback clients on one I/O thread; each text frame is stamped on arrival and parsed later.
class Clients {
public:
    struct Frame {
        int client;
        Clock::time_point at;
        std::string text;
    };

    Clients()
    {
        m_client.clear_access_channels(websocketpp::log::alevel::all);
        m_client.clear_error_channels(websocketpp::log::elevel::all);
        m_client.init_asio();
        m_client.start_perpetual();
        m_thread = std::thread([this] { m_client.run(); });
    }

    ~Clients()
    {
        m_client.stop_perpetual();
        m_client.stop();
        m_thread.join();
    }

    // Opens `count` connections and waits until each is open; false after 20 s.
    bool connect(std::string const& url, int count)
    {
        for (int i = 0; i < count; ++i) {
            int const index = i;
            websocketpp::lib::error_code error;
            WsClient::connection_ptr con = m_client.get_connection(url, error);
            if (error) {
                return false;
            }
            con->set_open_handler([this](websocketpp::connection_hdl) { ++m_open; });
            con->set_message_handler([this, index](websocketpp::connection_hdl, WsClient::message_ptr msg) {
                Clock::time_point const at = Clock::now();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames.push_back({index, at, msg->get_payload()});
            });
            m_client.connect(con);
        }
        auto const deadline = Clock::now() + std::chrono::seconds(20);
        while (m_open.load() < count && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_open.load() >= count;
    }

    std::vector<Frame> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Frame> out;
        out.swap(m_frames);
        return out;
    }

private:
    WsClient m_client;
    std::thread m_thread;
    std::atomic<int> m_open{0};
    std::mutex m_mutex;
    std::vector<Frame> m_frames;
};

// The vehicle state of point `id` in a "charge_point_event" frame, empty when it does not show it.
std::string vehicleStateOf(std::string const& text, uint32_t id)
{
    if (text.find("\"charge_point_event\"") == std::string::npos) {
        return {};
    }
    nlohmann::json const push = nlohmann::json::parse(text, nullptr, false);
    if (!push.is_object() || !push.contains("payload") || !push["payload"].is_array()) {
        return {};
    }
    for (auto const& entry : push["payload"]) {
        if (entry.value("internal_id", 0u) == id && entry.contains("status")) {
            return entry["status"].value("vehicle_state", "");
        }
    }
    return {};
}

bool applyAction(uint32_t id, SimActionTypeE type)
{
    SimAction action;
    action.type = static_cast<uint32_t>(type);
    return SimulatorManager::instance().applyAction(qelt::cp::InternalId(id), action);
}

// Waits until every client saw a push showing point `id` in a state other than `from` after
// `since`; the arrival delays [ms] go to `delays`. False after 5 s.
bool awaitChange(Clients& clients, int count, uint32_t id, std::string const& from, Clock::time_point since,
                 std::vector<double>* delays, std::string* to)
{
    std::set<int> seen;
    auto const deadline = Clock::now() + std::chrono::seconds(5);
    while (static_cast<int>(seen.size()) < count && Clock::now() < deadline) {
        for (auto const& frame : clients.take()) {
            if (seen.count(frame.client) != 0 || frame.at < since) {
                continue;
            }
            std::string const state = vehicleStateOf(frame.text, id);
            if (state.empty() || state == from) {
                continue;
            }
            seen.insert(frame.client);
            if (to != nullptr) {
                *to = state;
            }
            if (delays != nullptr) {
                delays->push_back(std::chrono::duration<double, std::milli>(frame.at - since).count());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return static_cast<int>(seen.size()) == count;
}

// The state every client shows for each point once the first pushes are in; empty when some client
// did not show some point within 20 s.
std::vector<std::string> settledStates(Clients& clients, int count, int points)
{
    std::map<std::pair<int, int>, std::string> states;
    std::size_t const wanted = static_cast<std::size_t>(count) * static_cast<std::size_t>(points);
    auto const deadline = Clock::now() + std::chrono::seconds(20);
    while (states.size() < wanted && Clock::now() < deadline) {
        for (auto const& frame : clients.take()) {
            for (int p = 0; p < points; ++p) {
                std::string const state = vehicleStateOf(frame.text, kFirstId + static_cast<uint32_t>(p));
                if (!state.empty()) {
                    states[{frame.client, p}] = state;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (states.size() < wanted) {
        return {};
    }
    std::vector<std::string> out;
    for (int p = 0; p < points; ++p) {
        out.push_back(states[{0, p}]);
    }
    return out;
}

long residentKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::map<long, std::pair<long long, long long>> threadRunAndSwitches()
{
    std::map<long, std::pair<long long, long long>> out;
    std::error_code error;
    for (auto const& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        long long runNs = 0;
        long long waitNs = 0;
        long long slices = 0;
        if (in >> runNs >> waitNs >> slices) {
            out[std::stol(task.path().filename().string())] = {runNs, slices};
        }
    }
    return out;
}

enum class Measure { Latency, Rss, IdleCpu };

// The clients of the memory case live in a process of their own, so that the station's resident
// memory holds only its side of the connections. Started before the station has any thread; it
// reads the URL, connects, answers '1' (or '0') and holds the connections until its input closes.
struct ClientHelper {
    pid_t pid = -1;
    int toHelper = -1;
    int fromHelper = -1;
};

ClientHelper startClientHelper(int clientCount)
{
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) {
        std::abort();
    }
    ClientHelper helper;
    helper.pid = ::fork();
    if (helper.pid == 0) {
        ::close(down[1]);
        ::close(up[0]);
        std::string url;
        char c = 0;
        while (::read(down[0], &c, 1) == 1 && c != '\n') {
            url += c;
        }
        {
            Clients clients;
            char const answer = clients.connect(url, clientCount) ? '1' : '0';
            ssize_t const written = ::write(up[1], &answer, 1);
            (void)written;
            while (::read(down[0], &c, 1) == 1) {
                clients.take();
            }
        }
        ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    helper.toHelper = down[1];
    helper.fromHelper = up[0];
    return helper;
}

// Runs in the child: starts the station, measures, writes the figures as text to `fd`.
int runCase(int fd, int points, int clientCount, Measure measure)
{
    std::string const dir = makeWorkDir(points);
    if (::chdir(dir.c_str()) != 0) {
        return 1;
    }
    int const devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
    ::setenv("QELT_HOST_ROOT", (dir + "/host").c_str(), 1);
    ::setenv("QELT_MACHINE_SERIAL", "BENCH-0001", 1);
    ::setenv("QELT_WEBSOCKET_PORT", "0", 1);
    ::setenv("QELT_HTTP_PORT", "0", 1);
    ::unsetenv("QELT_ALLOW_REBOOT");
    std::string const config = dir + "/config.json";
    std::string const database = dir + "/database";
    qelt::setConfigPath(config.c_str());
    qelt::setDatabasePath(database.c_str());
    logging::setLevel(logging::LvlE::Error);
    ClientHelper helper;
    if (measure == Measure::Rss) {
        helper = startClientHelper(clientCount);
    }
    std::string result;
    if (stl::init() != 0) {
        result = "error stl init";
    } else {
        qelt::network::QELTService service;
        auto& ws = qelt::ws::QELTWebsocketService::instance();
        if (!service.start()) {
            result = "error station did not start";
        } else {
            auto const deadline = Clock::now() + std::chrono::seconds(20);
            while (!ws.running() && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            std::string const url = "ws://127.0.0.1:" + std::to_string(ws.port());
            std::ostringstream out;
            if (measure == Measure::Latency) {
                Clients clients;
                std::vector<double> delays;
                bool ok = clients.connect(url, clientCount);
                std::vector<std::string> const idle = ok ? settledStates(clients, clientCount, points)
                                                         : std::vector<std::string>();
                ok = !idle.empty();
                for (int n = 0; ok && n < kPlugIns; ++n) {
                    int const p = n % points;
                    uint32_t const id = kFirstId + static_cast<uint32_t>(p);
                    // A random phase against the publisher's pass.
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 100));
                    clients.take();
                    std::string plugged;
                    Clock::time_point const t0 = Clock::now();
                    ok = applyAction(id, SimActionTypeE::ConnectVehicle) &&
                        awaitChange(clients, clientCount, id, idle[static_cast<std::size_t>(p)], t0, &delays, &plugged);
                    Clock::time_point const t1 = Clock::now();
                    ok = ok && applyAction(id, SimActionTypeE::DisconnectVehicle) &&
                        awaitChange(clients, clientCount, id, plugged, t1, nullptr, nullptr);
                }
                if (!ok) {
                    out << "error plug-in not seen by every client";
                } else {
                    std::sort(delays.begin(), delays.end());
                    auto const at = [&](double q) {
                        return delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * static_cast<double>(delays.size())))];
                    };
                    out << at(0.50) << ' ' << at(0.99) << ' ' << delays.size();
                }
            } else if (measure == Measure::Rss) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                long const before = residentKiB();
                std::string const line = url + "\n";
                ssize_t const sent = ::write(helper.toHelper, line.data(), line.size());
                char answer = 0;
                bool const ok = sent > 0 && ::read(helper.fromHelper, &answer, 1) == 1 && answer == '1';
                std::this_thread::sleep_for(std::chrono::seconds(3));
                long const after = residentKiB();
                if (ok) {
                    out << before << ' ' << after;
                } else {
                    out << "error clients did not connect";
                }
            } else {
                Clients clients;
                bool const ok = clients.connect(url, clientCount);
                std::this_thread::sleep_for(std::chrono::seconds(3));
                clients.take();
                // The publisher is the thread woken ten times a second: the one whose number of
                // time slices over the window is closest to 100.
                auto const first = threadRunAndSwitches();
                std::this_thread::sleep_for(std::chrono::seconds(10));
                auto const second = threadRunAndSwitches();
                clients.take();
                long long bestRun = -1;
                long long bestSlices = 0;
                long long bestDistance = 1LL << 60;
                for (auto const& [tid, now] : second) {
                    auto const it = first.find(tid);
                    if (it == first.end() || tid == ::gettid()) {
                        continue;
                    }
                    long long const slices = now.second - it->second.second;
                    long long const distance = std::llabs(slices - 100);
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        bestRun = now.first - it->second.first;
                        bestSlices = slices;
                    }
                }
                if (ok && bestRun >= 0) {
                    out << bestRun << ' ' << bestSlices;
                } else {
                    out << "error no publisher thread found";
                }
            }
            result = out.str();
        }
        service.stop();
    }
    if (helper.pid > 0) {
        ::close(helper.toHelper);
        ::close(helper.fromHelper);
        ::waitpid(helper.pid, nullptr, 0);
    }
    result += "\n";
    ssize_t const written = ::write(fd, result.data(), result.size());
    (void)written;
    std::error_code error;
    fs::remove_all(dir, error);
    return 0;
}

// Forks the child that runs one case and returns its line; bounded to 10 minutes.
std::string inChild(int points, int clientCount, Measure measure)
{
    std::string const text = qelt::bench::outputOfChild([&](int fd) {
        ::alarm(600);
        runCase(fd, points, clientCount, measure);
    });
    return text.empty() ? "error child ended without figures" : text;
}

void BM_PushLatency(benchmark::State& state)
{
    int const points = static_cast<int>(state.range(0));
    int const clientCount = static_cast<int>(state.range(1));
    for (auto _ : state) {
        std::string const line = inChild(points, clientCount, Measure::Latency);
        if (line.rfind("error", 0) == 0) {
            state.SkipWithError(line.c_str());
            break;
        }
        std::istringstream in(line);
        double p50 = 0;
        double p99 = 0;
        double samples = 0;
        in >> p50 >> p99 >> samples;
        state.SetIterationTime(p99 / 1000.0);
        state.counters["p50_ms"] = p50;
        state.counters["p99_ms"] = p99;
        state.counters["floor_ms"] = static_cast<double>(qelt::ws::QELTWebsocketService::kPublishPassSleepMs);
        state.counters["samples"] = samples;
    }
}
BENCHMARK(BM_PushLatency)
    ->ArgsProduct({{1, 4, 16}, {1, 10, 50}})
    ->ArgNames({"points", "clients"})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RssPerClient(benchmark::State& state)
{
    constexpr int kClients = 50;
    for (auto _ : state) {
        std::string const line = inChild(4, kClients, Measure::Rss);
        if (line.rfind("error", 0) == 0) {
            state.SkipWithError(line.c_str());
            break;
        }
        std::istringstream in(line);
        double before = 0;
        double after = 0;
        in >> before >> after;
        state.counters["rss0_kib"] = before;
        state.counters["rss50_kib"] = after;
        state.counters["kib_per_client"] = (after - before) / kClients;
    }
}
BENCHMARK(BM_RssPerClient)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PublisherIdleCpu(benchmark::State& state)
{
    for (auto _ : state) {
        std::string const line = inChild(4, 1, Measure::IdleCpu);
        if (line.rfind("error", 0) == 0) {
            state.SkipWithError(line.c_str());
            break;
        }
        std::istringstream in(line);
        double runNs = 0;
        double slices = 0;
        in >> runNs >> slices;
        state.counters["cpu_pct"] = runNs / 10e9 * 100.0;
        state.counters["wakeups_per_s"] = slices / 10.0;
    }
}
BENCHMARK(BM_PublisherIdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
