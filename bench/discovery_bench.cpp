// Station discovery: how long after N stations have started every station's table holds all N
// (real stations on the namespaced test bed, N = 2, 10, 25), and how large the discovery packet
// grows with the station's texts against the 3836 bytes of JSON a listener accepts.
//
// Runs as root (network namespaces); each bed case takes a minute or so.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "qelt/coordination/discovery/discovery_packet.h"
#include "qelt/coordination/discovery/qelt_discovery_client.h"
#include "station_testbed.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace discovery = qelt::coordination::discovery;

std::size_t onlineCount(qelt::test::StationTestbed& bed, int index)
{
    qelt::test::CurlResponse const answer = bed.http(index, "GET", "/discovery");
    json const body = json::parse(answer.body, nullptr, false);
    if (!body.is_object() || !body.contains("results") || !body.at("results").is_array()) {
        return 0;
    }
    std::size_t online = 0;
    for (json const& entry : body.at("results")) {
        online += entry.value("online", false) ? 1 : 0;
    }
    return online;
}

// From the moment every station of the bed has started until every table lists all of them.
void BM_TablesComplete(benchmark::State& state)
{
    int const stations = static_cast<int>(state.range(0));
    for (auto _ : state) {
        qelt::test::StationTestbed bed(stations);
        if (!bed.ready()) {
            state.SkipWithError(bed.error().c_str());
            return;
        }
        auto const started = Clock::now();
        std::vector<bool> complete(static_cast<std::size_t>(stations), false);
        int remaining = stations;
        while (remaining > 0 && Clock::now() - started < std::chrono::seconds(120)) {
            for (int i = 0; i < stations; ++i) {
                if (!complete[static_cast<std::size_t>(i)] && onlineCount(bed, i) == static_cast<std::size_t>(stations)) {
                    complete[static_cast<std::size_t>(i)] = true;
                    --remaining;
                }
            }
            bed.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (remaining > 0) {
            state.SkipWithError("tables not complete within 120 s");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    }
}
BENCHMARK(BM_TablesComplete)->Arg(2)->Arg(10)->Arg(25)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Every text of a station document set to `length` characters (the group's peer list holds 16
// host names of that length): the packet size of the default station and how far the texts can
// grow before other stations no longer accept the packet.
json withTexts(json value, std::size_t length)
{
    if (value.is_string()) {
        return std::string(length, 'n');
    }
    if (value.is_structured()) {
        for (auto& child : value) {
            child = withTexts(child, length);
        }
    }
    return value;
}

void BM_PacketSize(benchmark::State& state)
{
    json document = QELTDiscoveryClient::buildDocument();
    // Four usable interfaces, as a board with Ethernet, Wi-Fi, a modem and a service link has.
    json network = json::array();
    for (int i = 0; i < 4; ++i) {
        network.push_back({{"name", "wlan" + std::to_string(i)}, {"ip", "192.168.100.200"},
                           {"netmask", "255.255.255.0"}, {"broadcast", "192.168.100.255"}, {"flags", 69699}});
    }
    document["network"] = network;
    std::size_t const length = static_cast<std::size_t>(state.range(0));
    if (length > 0) {
        json peers = json::array();
        for (int i = 0; i < 16; ++i) {
            peers.push_back("peer");
        }
        document["group"]["static_peers"] = peers;
        document["config"] = withTexts(document["config"], length);
        document["device"] = withTexts(document["device"], length);
        document["group"] = withTexts(document["group"], length);
    }
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::vector<uint8_t> const packet = discovery::encodePacket(discovery::packetText(document));
        bytes = packet.size();
        benchmark::DoNotOptimize(packet.data());
    }
    state.counters["packet_bytes"] = static_cast<double>(bytes);
    state.counters["json_bytes"] = static_cast<double>(bytes - discovery::kMinPacketBytes);
    state.counters["accepted"] = bytes - discovery::kMinPacketBytes <= discovery::kMaxTextBytes ? 1 : 0;
}
BENCHMARK(BM_PacketSize)->Arg(0)->Arg(16)->Arg(32)->Arg(64)->Arg(128);

} // namespace
