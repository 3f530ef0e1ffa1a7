// Sync sessions beside the rest of coordination: two stations in one process, each with its own
// coordination service (real ML-DSA-65 signing and acceptance) and session manager, joined by an
// in-memory wire whose delivery thread plays the receiving station's websocket I/O thread.
//
// BM_SyncFileWhileHeartbeats: one 20 MiB media file pushed from A to B while A sends a heartbeat
// (a signed coordination message like a group allocation) every 100 ms over the same wire. The
// counters give the longest time one delivery held B's I/O thread and the longest time a heartbeat
// waited from sending to being handled: what an allocation of group current limiting would see
// during the transfer (the slave gives up after 10 s without one).
//
// BM_MediaFolderScan: listing a folder of 40 files of 1 MiB each, every file hashed (first scan)
// and served from the hash cache (later scans, same size and mtime).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "mldsa/key_codec.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/device/device_group_config.h"
#include "stl/host_path.h"

namespace {

using namespace qelt::coordination;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int64_t usSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
}

std::string groupKeyPem()
{
    uint8_t seed[32];
    for (int i = 0; i < 32; ++i) {
        seed[i] = static_cast<uint8_t>(40 + i);
    }
    mldsa::PrivateKey key;
    mldsa::privateKeyFromSeed(seed, 32, key);
    return mldsa::writePrivateKeyPem(key);
}

void writeFile(fs::path const& path, std::size_t size, uint32_t seed)
{
    std::vector<char> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (char& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(size));
}

// One direction: messages are handed to the receiver one at a time on the wire's own thread.
class Wire : public CoordinationTransport {
public:
    Wire(std::string own, std::string peer) : m_own(std::move(own)), m_peer(std::move(peer)) {}
    ~Wire() override { stop(); }

    void connect(StationCoordinationService* receiver)
    {
        m_receiver = receiver;
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    void send(stl::String const& address, nlohmann::json const& message) override
    {
        if (std::string(address.c_str()) == m_peer) {
            push(message);
        }
    }
    void broadcast(nlohmann::json const& message) override { push(message); }
    void broadcastToEnergyGroup(uint64_t, nlohmann::json const& message) override { push(message); }
    void broadcastToTopologicalGroup(uint64_t, nlohmann::json const& message) override { push(message); }
    void connectToPeer(stl::String const&, uint16_t) override {}

    std::atomic<int64_t> maxHandleUs{0};
    std::atomic<int64_t> maxHeartbeatWaitUs{0}; // sent to handled
    std::atomic<int64_t> heartbeats{0};

private:
    struct Entry {
        nlohmann::json message;
        Clock::time_point sent;
    };
    void push(nlohmann::json const& message)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back({message, Clock::now()});
        }
        m_changed.notify_all();
    }
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (true) {
            m_changed.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_stop) {
                return;
            }
            Entry entry = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            Clock::time_point const start = Clock::now();
            m_receiver->handleMessage(entry.message, stl::String(m_own.c_str()));
            maxHandleUs.store(std::max(maxHandleUs.load(), usSince(start)));
            if (entry.message.value("type", "") == "HEARTBEAT") {
                maxHeartbeatWaitUs.store(std::max(maxHeartbeatWaitUs.load(), usSince(entry.sent)));
                ++heartbeats;
            }
            lock.lock();
        }
    }

    std::string m_own;
    std::string m_peer;
    StationCoordinationService* m_receiver = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Entry> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

struct Station {
    Station(char const* id, std::string own, std::string peer, std::string media)
        : wire(std::move(own), std::move(peer)), mediaPath(std::move(media))
    {
        service.setTransport(&wire);
        service.setStationId(id);
        qelt::DeviceGroupConfig group;
        group.topological_group_id.set(3);
        service.initialize(group);
        {
            stl::LockGuard<stl::Mutex> lock(service.mutex());
            service.authenticator().loadKeyFromString(stl::String(groupKeyPem().c_str()));
        }
        manager.setTopologicalGroupId(3);
        manager.setStationId(id);
        manager.setCoordinationService(&service);
        manager.setMediaDirectory(stl::String(mediaPath.c_str()));
        service.setSyncSessionManager(&manager);
    }
    ~Station() { service.setSyncSessionManager(nullptr); }

    fs::path folder() const { return fs::path(stl::filesystem::hostPath(mediaPath)); }

    Wire wire;
    std::string mediaPath;
    StationCoordinationService service;
    SyncSessionManager manager;
};

std::string scratchRoot()
{
    logging::getLogger();
    logging::setLevel(spdlog::level::warn);
    std::string pattern = (fs::temp_directory_path() / "sync-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return {};
    }
    ::setenv(stl::filesystem::kHostRootEnv, pattern.c_str(), 1);
    return pattern;
}

void BM_SyncFileWhileHeartbeats(benchmark::State& state)
{
    std::string const root = scratchRoot();
    std::size_t const size = static_cast<std::size_t>(state.range(0)) << 20;
    int64_t handleUs = 0;
    int64_t heartbeatUs = 0;
    int64_t heartbeats = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto a = std::make_unique<Station>("SN-A", "10.0.0.1", "10.0.0.2", "/home/device-manager");
        auto b = std::make_unique<Station>("SN-B", "10.0.0.2", "10.0.0.1", "/home/device-manager-b");
        fs::create_directories(b->folder());
        writeFile(a->folder() / "movie.mp4", size, 1);
        a->wire.connect(&b->service);
        b->wire.connect(&a->service);
        a->manager.fileManager().getFilesForSync(); // hashed before the clock runs, as a rescan
        state.ResumeTiming();

        std::atomic<bool> done{false};
        std::thread heartbeat([&] {
            while (!done.load()) {
                a->service.sendHeartbeat();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        StationSyncResult const r = a->manager.syncToStation("10.0.0.2", {}, true, 600000);
        done.store(true);
        heartbeat.join();
        if (!r.success) {
            state.SkipWithError(r.error.c_str());
        }

        state.PauseTiming();
        handleUs = std::max(handleUs, a->wire.maxHandleUs.load());
        heartbeatUs = std::max(heartbeatUs, a->wire.maxHeartbeatWaitUs.load());
        heartbeats += a->wire.heartbeats.load();
        a->wire.stop();
        b->wire.stop();
        b.reset();
        a.reset();
        fs::remove_all(fs::path(root) / "home");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
    state.counters["max_io_delivery_ms"] = static_cast<double>(handleUs) / 1000.0;
    state.counters["max_heartbeat_wait_ms"] = static_cast<double>(heartbeatUs) / 1000.0;
    state.counters["heartbeats"] = static_cast<double>(heartbeats);
    fs::remove_all(root);
}
BENCHMARK(BM_SyncFileWhileHeartbeats)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_MediaFolderScan(benchmark::State& state)
{
    std::string const root = scratchRoot();
    bool const cached = state.range(0) != 0;
    SyncFileManager files;
    files.setMediaDirectory("/home/device-manager");
    fs::path const folder = fs::path(stl::filesystem::hostPath(std::string("/home/device-manager")));
    for (uint32_t i = 0; i < 40; ++i) {
        writeFile(folder / ("f" + std::to_string(i) + ".jpg"), std::size_t{1} << 20, i);
    }
    for (auto _ : state) {
        if (!cached) {
            state.PauseTiming();
            SyncFileManager fresh; // no cache yet
            fresh.setMediaDirectory("/home/device-manager");
            state.ResumeTiming();
            benchmark::DoNotOptimize(fresh.getFilesForSync());
        } else {
            benchmark::DoNotOptimize(files.getFilesForSync());
        }
    }
    state.SetLabel(cached ? "hashes cached" : "every file hashed");
    fs::remove_all(root);
}
BENCHMARK(BM_MediaFolderScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
