// The cloud client with its link up and nothing to do: what it costs, and how soon it still acts.
//
// BM_CloudClientIdle, against the test cloud (Node, tests/peers/test_cloud.js) over loopback TLS,
// the station identified and idle (phase KeepAliveOnly, worker state Idle). Counters:
//   wakeups_per_s          context switches per second of every thread the client started (the
//                          "Cloud-Stream" worker and the websocket service thread), over 10 s
//   cpu_pct                the CPU time of those threads over the same 10 s [% of one core]
//   queued_to_socket_us    a frame queued on the connection (WSConnection::send) until the cloud
//                          read it [us]: median (_p50) and 99th percentile (_p99) of 200, each
//                          queued 20 ms after the last, on a client that has gone back to sleep
//   frame_to_handler_us    a command frame ("help") written by the cloud until its handler began
//                          in the worker [us]: median and 99th percentile of 200
//   round_trip_us          the same command until its answer reached the cloud [us], median
// Both sides read CLOCK_MONOTONIC, so the cloud's times and the station's compare directly. The
// figures include Node's own reading and reporting, the same for every build. Needs node and
// tests/peers/node_modules.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include "log/logger.h"
#include "qelt/cloud/qelt_cloud_stream_client.h"
#include "qelt/cloud/test_cloud_peer.h"
#include "qelt/cloud/ws_chunked_sender.h"
#include "qelt/config_manager.h"
#include "qelt/qelt_device.h"
#include "support/station_scratch.h"
#include "support/thread_wakeups.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// The time [us] at which the worker logged the start of the "help" handler.
class HandlerStartSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::atomic<int64_t> lastUs{0};

protected:
    void sink_it_(spdlog::details::log_msg const& msg) override
    {
        static constexpr char kLine[] = "Processing help";
        if (msg.payload.size() == sizeof(kLine) - 1 && std::equal(kLine, kLine + sizeof(kLine) - 1, msg.payload.data())) {
            lastUs.store(nowUs());
        }
    }
    void flush_() override {}
};

class BenchClient : public qelt::CloudStreamClient {
public:
    ~BenchClient() override { stop(); }
    qelt::ws::WSConnection& connection() { return m_transport.connection(); }
};

// CPU time of one thread of this process so far [clock ticks]; -1 once it has ended.
long long cpuTicks(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t const close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    // After the name: state (field 3) ... utime (14), stime (15).
    std::vector<std::string> fields;
    std::size_t at = close + 2;
    while (at < text.size() && fields.size() < 13) {
        std::size_t const blank = text.find(' ', at);
        fields.push_back(text.substr(at, blank - at));
        at = blank == std::string::npos ? text.size() : blank + 1;
    }
    if (fields.size() < 13) {
        return -1;
    }
    return std::stoll(fields[11]) + std::stoll(fields[12]);
}

std::string threadName(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

double percentile(std::vector<int64_t> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    std::size_t const index = std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())));
    return static_cast<double>(values[index]);
}

void BM_CloudClientIdle(benchmark::State& state)
{
    using qelt::test::TestCloud;
    std::string const reason = TestCloud::unavailableReason();
    if (!reason.empty()) {
        state.SkipWithError(reason.c_str());
        return;
    }
    auto sink = std::make_shared<HandlerStartSink>();
    auto& logger = logging::getLogger();
    for (auto& other : logger->sinks()) {
        other->set_level(spdlog::level::warn);
    }
    logger->sinks().push_back(sink); // before any thread of the client runs
    logger->set_level(spdlog::level::debug);

    qelt::test::ScratchStation station(false);
    station.initConfig();
    setenv("QELT_MACHINE_SERIAL", qelt::test::kStationSerial.c_str(), 1);
    qelt::DeviceManager::instance().infoLoad();
    qelt::test::CloudCerts certs;
    TestCloud cloud;
    int const port = certs.ok() ? cloud.start(certs.serverOptions()) : 0;
    if (port == 0) {
        state.SkipWithError("the test cloud did not start");
        return;
    }
    cloud.commandDone({{"cmd", "report"}, {"payload", false}});
    cloud.commandDone({{"cmd", "autoAnswer"}, {"rules", qelt::test::acceptingRules()}});
    *qelt::ConfigManager::instance().edit("cloud_stream") = certs.stationSection(port);

    std::set<pid_t> const before = qelt::test::threadIds();
    BenchClient client;
    if (!client.start(qelt::DeviceManager::instance()) || !qelt::test::waitUntil([&] {
            return client.phase() == qelt::CloudStreamClient::ConnectionPhaseE::KeepAliveOnly &&
                client.workerState() == qelt::CloudStreamClient::WorkerStateE::Idle;
        })) {
        state.SkipWithError("the client did not identify");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::set<pid_t> const threads = qelt::test::newThreads(before);

    for (auto _ : state) {
        // Idle cost: the keep-alive falls due 20 s after the identification, after this window.
        constexpr auto kWindow = std::chrono::seconds(10);
        long long cpuBefore = 0;
        for (pid_t tid : threads) {
            cpuBefore += std::max(cpuTicks(tid), 0LL);
        }
        std::map<pid_t, long long> const each = qelt::test::wakeupsOfEachThread(kWindow);
        long long cpuAfter = 0;
        for (pid_t tid : threads) {
            cpuAfter += std::max(cpuTicks(tid), 0LL);
        }
        long long wakeups = 0;
        for (pid_t tid : threads) {
            auto const found = each.find(tid);
            long long const n = found != each.end() ? found->second : 0;
            wakeups += n;
            std::cerr << "  thread " << tid << " (" << threadName(tid) << "): " << n << " switches in 10 s\n";
        }
        double const seconds = std::chrono::duration<double>(kWindow).count();
        state.counters["wakeups_per_s"] = static_cast<double>(wakeups) / seconds;
        state.counters["cpu_pct"] = 100.0 * static_cast<double>(cpuAfter - cpuBefore) /
                                    static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;

        constexpr int kSamples = 200;
        std::vector<int64_t> queued;
        for (int i = 0; i < kSamples; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint32_t const streamId = 900000 + static_cast<uint32_t>(i);
            qelt::ws::WSChunkedSender sender;
            sender.prepareJSON(streamId, {{"sample", i}}, qelt::ws::flags::Response, qelt::ws::kPriorityJson, true);
            std::vector<uint8_t> const frame = sender.getNextChunk();
            int64_t const sentUs = nowUs();
            if (client.connection().send(frame.data(), frame.size(), qelt::ws::kPriorityJson) != stl::ErrorE::Ok) {
                state.SkipWithError("send failed");
                return;
            }
            auto const seen = cloud.next([streamId](nlohmann::json const& e) {
                return e.value("event", "") == "frame" && e.value("streamId", 0u) == streamId;
            });
            if (!seen) {
                state.SkipWithError("a frame did not arrive");
                return;
            }
            queued.push_back(seen->value("atUs", int64_t{0}) - sentUs);
        }
        state.counters["queued_to_socket_us_p50"] = percentile(queued, 0.5);
        state.counters["queued_to_socket_us_p99"] = percentile(queued, 0.99);

        std::vector<int64_t> toHandler;
        std::vector<int64_t> roundTrip;
        for (int i = 0; i < kSamples; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            uint32_t const streamId = 800000 + static_cast<uint32_t>(i);
            int64_t const previous = sink->lastUs.load();
            std::optional<nlohmann::json> done;
            int const id = 100000 + i;
            cloud.command({{"cmd", "send"}, {"streamId", streamId}, {"flags", 1}, {"json", {{"cmd", "help"}}}, {"id", id}});
            done = cloud.next([id](nlohmann::json const& e) { return e.value("event", "") == "done" && e.value("id", 0) == id; });
            auto const answer = cloud.next([streamId](nlohmann::json const& e) {
                return e.value("event", "") == "frame" && e.value("streamId", 0u) == streamId;
            });
            if (!done || !answer || !qelt::test::waitUntil([&] { return sink->lastUs.load() != previous; })) {
                state.SkipWithError("a command was not answered");
                return;
            }
            int64_t const writtenUs = done->value("atUs", int64_t{0});
            toHandler.push_back(sink->lastUs.load() - writtenUs);
            roundTrip.push_back(answer->value("atUs", int64_t{0}) - writtenUs);
        }
        state.counters["frame_to_handler_us_p50"] = percentile(toHandler, 0.5);
        state.counters["frame_to_handler_us_p99"] = percentile(toHandler, 0.99);
        state.counters["round_trip_us_p50"] = percentile(roundTrip, 0.5);
    }
    client.stop();
    logger->set_level(spdlog::level::info);
}
BENCHMARK(BM_CloudClientIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
