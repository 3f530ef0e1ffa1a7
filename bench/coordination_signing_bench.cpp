// CPU of one station's coordination signatures with 20 peers (all stations share the group key):
// signing its own announce and heartbeat, and accepting (signature check, nonce memory, dispatch)
// the announce and heartbeat of every peer, through the coordination service's own calls. No
// network: the messages go straight to the service.
//
// BM_CoordinationPeriod/20 is one 5 s period of such a station: 2 signatures and 2 x 20 accepted
// messages; its CPU time over 5 s is the share of one core that coordination's signatures take.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "qelt/coordination/station_coordination_service.h"
#include "qelt/device/device_group_config.h"
#include "stl/time.h"

namespace {

using nlohmann::json;
using qelt::coordination::HeartbeatMessage;
using qelt::coordination::StationAnnounceMessage;
using qelt::coordination::StationCoordinationService;

uint64_t nowMs()
{
    return static_cast<uint64_t>(stl::time::getUTCTimestamp().value());
}

std::string peerId(int index)
{
    return "PEER-" + std::to_string(index);
}

std::string peerAddress(int index)
{
    return "10.66.0." + std::to_string(index + 2);
}

StationAnnounceMessage announceOf(std::string const& id)
{
    StationAnnounceMessage message;
    message.station_id = stl::String(id.c_str(), id.size());
    message.serial_number = message.station_id;
    message.energy_group_id = 5;
    message.topological_group_id = 2;
    message.timestamp = nowMs();
    return message;
}

HeartbeatMessage heartbeatOf(std::string const& id)
{
    HeartbeatMessage message;
    message.station_id = stl::String(id.c_str(), id.size());
    message.energy_group_id = 5;
    message.topological_group_id = 2;
    message.timestamp = nowMs();
    return message;
}

// A slave station of energy group 5 with a fresh group key, and `peers` peers already known.
struct Station {
    StationCoordinationService service;

    explicit Station(int peers)
    {
        // A debug line per message would be measured with it.
        logging::getLogger();
        logging::setLevel(spdlog::level::warn);
        {
            stl::LockGuard<stl::Mutex> lock(service.mutex());
            service.authenticator().generateKeyPair();
        }
        service.setStationId("ME");
        qelt::DeviceGroupConfig group;
        group.energy_group_id.set(5);
        group.topological_group_id.set(2);
        group.is_master.set(false);
        service.initialize(group);
        for (int i = 0; i < peers; ++i) {
            service.handleMessage(service.signAndSerializeMessage(announceOf(peerId(i))),
                                  stl::String(peerAddress(i).c_str()));
        }
    }

    // What the peers send in one period, signed with the shared key (each with a fresh nonce).
    std::vector<json> peerMessages(int peers)
    {
        std::vector<json> messages;
        for (int i = 0; i < peers; ++i) {
            messages.push_back(service.signAndSerializeMessage(announceOf(peerId(i))));
            messages.push_back(service.signAndSerializeMessage(heartbeatOf(peerId(i))));
        }
        return messages;
    }
};

// One signature of the station's own heartbeat.
void BM_CoordinationSign(benchmark::State& state)
{
    Station station(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(station.service.signAndSerializeMessage(heartbeatOf("ME")));
    }
}
BENCHMARK(BM_CoordinationSign)->Unit(benchmark::kMicrosecond);

// One peer heartbeat accepted, with state.range(0) peers known.
void BM_CoordinationAccept(benchmark::State& state)
{
    int const peers = static_cast<int>(state.range(0));
    Station station(peers);
    std::vector<json> batch;
    std::size_t next = 0;
    int64_t rejected = 0;
    for (auto _ : state) {
        if (next == batch.size()) {
            state.PauseTiming();
            batch = station.peerMessages(peers);
            next = 0;
            state.ResumeTiming();
        }
        int const peer = static_cast<int>(next / 2);
        if (!station.service.handleMessage(batch[next], stl::String(peerAddress(peer).c_str()))) {
            ++rejected;
        }
        ++next;
    }
    state.counters["rejected"] = static_cast<double>(rejected);
}
BENCHMARK(BM_CoordinationAccept)->Arg(20)->Unit(benchmark::kMicrosecond);

// One period of a station with state.range(0) peers: its announce and heartbeat signed, each
// peer's announce and heartbeat accepted.
void BM_CoordinationPeriod(benchmark::State& state)
{
    int const peers = static_cast<int>(state.range(0));
    Station station(peers);
    int64_t rejected = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<json> const incoming = station.peerMessages(peers);
        state.ResumeTiming();
        benchmark::DoNotOptimize(station.service.signAndSerializeMessage(announceOf("ME")));
        benchmark::DoNotOptimize(station.service.signAndSerializeMessage(heartbeatOf("ME")));
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            if (!station.service.handleMessage(incoming[i], stl::String(peerAddress(static_cast<int>(i / 2)).c_str()))) {
                ++rejected;
            }
        }
    }
    state.counters["rejected"] = static_cast<double>(rejected);
}
BENCHMARK(BM_CoordinationPeriod)->Arg(20)->Unit(benchmark::kMillisecond);

} // namespace
