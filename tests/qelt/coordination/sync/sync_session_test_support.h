#pragma once
// Two stations of one topological group in one process for sync session tests: each has its own
// coordination service (real signing and acceptance), its own session manager and media folder
// under QELT_HOST_ROOT, and a wire to the other whose delivery thread plays the receiving
// station's websocket I/O thread.

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "qelt/coordination/coordination_test_support.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/coordination/sync/sync_session_manager.h"
#include "qelt/device/device_group_config.h"
#include "stl/host_path.h"
#include "wait_until.h"

namespace qelt::test {

inline std::vector<uint8_t> patternBytes(std::size_t size, uint32_t seed = 7)
{
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

inline std::string sha256Hex(std::vector<uint8_t> const& bytes)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char d : digest) {
        out += kHex[d >> 4];
        out += kHex[d & 15];
    }
    return out;
}

inline void writeFileBytes(std::filesystem::path const& path, std::vector<uint8_t> const& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> readFileBytes(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What one station sends goes to the other station's service, one message at a time, on a
// delivery thread of its own, with this station's address as the connection's address.
class Wire : public coordination::CoordinationTransport {
public:
    Wire(std::string ownAddress, std::string peerAddress) : m_own(std::move(ownAddress)), m_peer(std::move(peerAddress))
    {
    }
    ~Wire() override { stop(); }

    void connect(coordination::StationCoordinationService* receiver)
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

    // Everything this station sends is lost from now on.
    std::atomic<bool> drop{false};
    // Longest time the receiving side's delivery thread spent in one handleMessage [us].
    std::atomic<int64_t> maxHandleUs{0};
    std::atomic<uint64_t> delivered{0};

private:
    void push(nlohmann::json const& message)
    {
        if (drop.load()) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(message);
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
            nlohmann::json message = std::move(m_queue.front());
            m_queue.pop_front();
            lock.unlock();
            auto const start = std::chrono::steady_clock::now();
            m_receiver->handleMessage(message, stl::String(m_own.c_str()));
            int64_t const us = std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start).count();
            if (us > maxHandleUs.load()) {
                maxHandleUs.store(us);
            }
            ++delivered;
            lock.lock();
        }
    }

    std::string m_own;
    std::string m_peer;
    coordination::StationCoordinationService* m_receiver = nullptr;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<nlohmann::json> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

struct SyncStation {
    SyncStation(std::string id, std::string ownAddress, std::string peerAddress, std::string media)
        : stationId(std::move(id)), address(ownAddress), mediaBoardPath(std::move(media)),
          wire(std::move(ownAddress), std::move(peerAddress))
    {
    }

    std::filesystem::path mediaFolder() const
    {
        return std::filesystem::path(stl::filesystem::hostPath(mediaBoardPath));
    }

    std::string stationId;
    std::string address;
    std::string mediaBoardPath; // a board path, mapped under QELT_HOST_ROOT
    Wire wire;
    coordination::StationCoordinationService service;
    coordination::SyncSessionManager manager;
};

// Station A ("10.0.0.1", the master, which authenticates B) and station B ("10.0.0.2").
class SyncPair {
public:
    explicit SyncPair(uint64_t groupA = 7, uint64_t groupB = 7, uint8_t keyA = 1, uint8_t keyB = 1)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sync-session-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no scratch folder");
        }
        root = pattern;
        ::setenv(stl::filesystem::kHostRootEnv, root.c_str(), 1);
        a = std::make_unique<SyncStation>("SN-A", "10.0.0.1", "10.0.0.2", "/home/device-manager");
        b = std::make_unique<SyncStation>("SN-B", "10.0.0.2", "10.0.0.1", "/home/device-manager-b");
        setUp(*a, groupA, keyA, true);
        setUp(*b, groupB, keyB, false);
        a->wire.connect(&b->service);
        b->wire.connect(&a->service);
    }
    ~SyncPair()
    {
        a->wire.stop();
        b->wire.stop();
        a->service.setSyncSessionManager(nullptr);
        b->service.setSyncSessionManager(nullptr);
        b.reset();
        a.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Both stations announce themselves; true once A has authenticated B.
    bool meet()
    {
        a->service.sendAnnounceTo(stl::String(b->address.c_str()));
        b->service.sendAnnounceTo(stl::String(a->address.c_str()));
        return waitUntil([&] {
            for (coordination::ConnectedStation const& s : a->service.getConnectedStationsVector()) {
                if (s.authenticated) {
                    return true;
                }
            }
            return false;
        });
    }

    std::string root;
    std::unique_ptr<SyncStation> a;
    std::unique_ptr<SyncStation> b;

private:
    static void setUp(SyncStation& s, uint64_t group, uint8_t key, bool master)
    {
        s.service.setTransport(&s.wire);
        s.service.setStationId(stl::String(s.stationId.c_str()));
        DeviceGroupConfig config;
        config.topological_group_id.set(group);
        config.is_master.set(master);
        s.service.initialize(config);
        {
            stl::LockGuard<stl::Mutex> lock(s.service.mutex());
            s.service.authenticator().loadKeyFromString(str(groupKey(key).privatePem));
        }
        s.manager.setTopologicalGroupId(group);
        s.manager.setStationId(stl::String(s.stationId.c_str()));
        s.manager.setCoordinationService(&s.service);
        s.manager.setMediaDirectory(stl::String(s.mediaBoardPath.c_str()));
        s.service.setSyncSessionManager(&s.manager);
        std::filesystem::create_directories(s.mediaFolder());
    }
};

} // namespace qelt::test
