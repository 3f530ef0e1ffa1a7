// Latency of the charging-point endpoints over loopback while 4 simulated charging points charge:
// the HTTP service in this process on a free port, 8 clients each with its own keep-alive
// connection, the simulator's tick thread on the real clock, a real configuration file and
// station database in a scratch directory.
//
// BM_SettingsWrite8Clients  POST /general/user/cp/config/set on the 4 points in turn: the write
//                           holds the core's main lock while it saves the configuration file.
// BM_Status8Clients         POST /user/cp/status on the 4 points in turn.
// BM_StatusBesideWrites     4 clients read the status while 4 others write settings: what a
//                           status read waits for the writers' saves. Latencies are the readers'.
//
// One iteration is one batch of 8 x kRequestsPerClient requests; p50_us and p99_us are taken over
// every request of every batch (pooled), req_per_s over the batch's wall time.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "log/logger.h"
#include "qelt/config_manager.h"
#include "qelt/config_paths.h"
#include "qelt/cp/general_cp_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_manager.h"
#include "qelt/cp/manufacturer/simulator/simulator_vendor_manager.h"
#include "qelt/current_limiter/current_limit_manager.h"
#include "qelt/http/qelt_http_service_impl.h"
#include "qelt/qelt_database.h"

namespace {

using Impl = qelt::http::QELTHTTPService::QELTHTTPServiceImpl;
using qelt::cp::InternalId;
namespace common = qelt::cp::common;
namespace sim = qelt::cp::simulator;

constexpr int kClients = 8;
constexpr int kRequestsPerClient = 50;
constexpr uint32_t kPoints = 4;

struct Station {
    ~Station()
    {
        if (impl) {
            impl->stop();
            server.join();
        }
        sim::SimulatorManager::instance().stop();
    }

    std::unique_ptr<Impl> impl;
    std::thread server;
    std::vector<InternalId> ids;
};

// Built once: a scratch station with 4 charging simulated points and the HTTP service serving.
void setUp(Station& out)
{
    {
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        std::string dir = (std::filesystem::temp_directory_path() / "qelt-bench-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr || ::chdir(dir.c_str()) != 0) {
            std::abort();
        }
        qelt::setDatabasePath((dir + "/database").c_str());
        qelt::setConfigPath((dir + "/config.json").c_str());
        if (qelt::QELTDatabase::instance().open() != stl::ErrorE::Ok ||
            qelt::ConfigManager::instance().init(dir + "/config.json") != stl::ErrorE::Ok) {
            std::abort();
        }
        qelt::ConfigManager::instance().setSection(
            "services", nlohmann::json{{"http", {{"ip", "127.0.0.1"}, {"port", 0}}}});
        qelt::CurrentLimitManager& limits = qelt::CurrentLimitManager::instance();
        limits.setPhaseCount(3);
        limits.setMainBreakerCurrent(63.0f);
        limits.setChargerBreakerCurrent(63.0f);
        qelt::cp::GeneralCPManager& core = qelt::cp::GeneralCPManager::instance();
        core.registerVendorManager(&sim::SimulatorVendorManager::instance());
        sim::SimulatorManager& simulator = sim::SimulatorManager::instance();
        for (uint32_t i = 0; i < kPoints; ++i) {
            InternalId const id = simulator.addCP(common::CurrentFlowE::AC, stl::String("Bench"), stl::String("cable"),
                                                  stl::String("type2"), stl::String("3-phase"), 0, 0.3f, 0.0f,
                                                  InternalId(100 + i), false, false);
            sim::SimAction plug;
            plug.type = static_cast<uint32_t>(sim::SimActionTypeE::ConnectVehicle);
            simulator.applyAction(id, plug);
            core.authorize(id, stl::String("bench"), common::AuthorizedByE::Remote);
            out.ids.push_back(id);
        }
        simulator.start();
        out.impl = std::make_unique<Impl>();
        Impl* impl = out.impl.get();
        out.server = std::thread([impl] { impl->run(); });
        while (impl->boundPort() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Until every point charges (the simulated vehicles ramp up within a few ticks).
        for (int i = 0; i < 100; ++i) {
            bool all = true;
            for (InternalId id : out.ids) {
                qelt::cp::general::GeneralStatus status;
                core.userGetStatus(id, status);
                all = all && status.charging.get();
            }
            if (all) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

Station& station()
{
    static Station s;
    static std::once_flag once;
    std::call_once(once, [] { setUp(s); });
    return s;
}

enum class Kind { Write, Status };

// One batch: `writers` clients write settings, the others read the status; the latencies [us] of
// the clients of `measured` kind are appended to `samples`.
double runBatch(int writers, Kind measured, std::vector<double>& samples)
{
    Station& s = station();
    uint16_t const port = s.impl->boundPort();
    std::mutex mutex;
    std::vector<std::thread> clients;
    auto const start = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            Kind const kind = c < writers ? Kind::Write : Kind::Status;
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            // As a browser does: a small request is not held back waiting for an acknowledgement.
            client.set_tcp_nodelay(true);
            std::vector<double> own;
            own.reserve(kRequestsPerClient);
            for (int r = 0; r < kRequestsPerClient; ++r) {
                InternalId const id = s.ids[static_cast<std::size_t>(c + r) % s.ids.size()];
                nlohmann::json body = {{"internal_id", id.value()}};
                char const* path = "/user/cp/status";
                if (kind == Kind::Write) {
                    body["name"] = "Bench " + std::to_string(r);
                    body["charging_power_limit"] = 11000;
                    path = "/general/user/cp/config/set";
                }
                auto const t0 = std::chrono::steady_clock::now();
                httplib::Result const result = client.Post(path, body.dump(), "application/json");
                auto const t1 = std::chrono::steady_clock::now();
                if (!result || result->status != 200) {
                    std::abort();
                }
                if (kind == measured) {
                    own.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                }
            }
            std::lock_guard<std::mutex> lock(mutex);
            samples.insert(samples.end(), own.begin(), own.end());
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty()) {
        return 0.0;
    }
    std::size_t const index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

void runMix(benchmark::State& state, int writers, Kind measured)
{
    std::vector<double> samples;
    double seconds = 0.0;
    for (auto _ : state) {
        double const batch = runBatch(writers, measured, samples);
        seconds += batch;
        state.SetIterationTime(batch);
    }
    state.counters["p50_us"] = percentile(samples, 0.50);
    state.counters["p99_us"] = percentile(samples, 0.99);
    state.counters["req_per_s"] =
        seconds > 0.0 ? static_cast<double>(state.iterations()) * kClients * kRequestsPerClient / seconds : 0.0;
}

void BM_SettingsWrite8Clients(benchmark::State& state)
{
    runMix(state, kClients, Kind::Write);
}
BENCHMARK(BM_SettingsWrite8Clients)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_Status8Clients(benchmark::State& state)
{
    runMix(state, 0, Kind::Status);
}
BENCHMARK(BM_Status8Clients)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_StatusBesideWrites(benchmark::State& state)
{
    runMix(state, kClients / 2, Kind::Status);
}
BENCHMARK(BM_StatusBesideWrites)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
